// The bridge link as `companion serve` reports it: one "[mirvak]" line each time its state changes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mirvak::app::companion::transport {

/// States: connecting, connected, paired with a phone, bridge unreachable. A state reported again
/// prints nothing: a bridge that stays down for an hour is one line, not one per retry. Without a
/// sink nothing is printed. Thread safety: one owner (the runtime loop).
class LinkStatus {
 public:
  explicit LinkStatus(std::function<void(std::string_view)> sink = {}) : sink_(std::move(sink)) {}

  [[nodiscard]] bool reporting() const { return static_cast<bool>(sink_); }

  /// A connection attempt; silent while the previous attempt's failure stands.
  void connecting();
  void connected();
  /// The phone with this key fingerprint is paired (newly or restored); an empty fingerprint is a
  /// group restored without a pinned phone.
  void paired(std::string_view fingerprint);
  void unreachable(std::string_view reason, std::chrono::milliseconds retry);

 private:
  enum class State { Idle, Connecting, Connected, Paired, Unreachable };
  void change(State state, std::string detail, std::string line);

  std::function<void(std::string_view)> sink_;
  State state_ = State::Idle;
  std::string detail_;
};

}  // namespace mirvak::app::companion::transport
