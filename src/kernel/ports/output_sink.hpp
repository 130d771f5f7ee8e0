// The output port: how the engine shows a session to a user (streamed assistant text, event
// views and a few lifecycle calls).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/event_view.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::ports {

/// The error of every sink operation: "closed" or "io: {}".
struct SinkError {
  enum class Kind : std::uint8_t { Closed, Io };
  Kind kind = Kind::Io;
  std::string message;  ///< `Io` only

  [[nodiscard]] static SinkError closed() { return {Kind::Closed, {}}; }
  [[nodiscard]] static SinkError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
  [[nodiscard]] std::string to_string() const {
    return kind == Kind::Closed ? std::string("closed") : "io: " + message;
  }
  friend bool operator==(const SinkError&, const SinkError&) = default;
};

using SinkResult = std::expected<void, SinkError>;

/// Thread safety: every operation may be called from several tasks at once; an implementation
/// guards its own state. The engine ignores the result of `write_event`.
class OutputSink {
 public:
  virtual ~OutputSink() = default;

  /// Shows one piece of streamed assistant text as it arrives.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> write_assistant(std::string text) = 0;
  /// Shows one event view.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> write_event(model::EventView view) = 0;
  /// One piece of the model's answer as the model streams it, in its place among the events; the
  /// answer's visible text still comes whole through `write_assistant` once the reply is complete.
  /// Default: succeeds and does nothing.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> write_assistant_delta(std::string text);
  /// A text reply of the session's runtime (a goal, side-chat or selection line, a side answer): a
  /// whole message of its own, never part of the model's answer. Default: `write_assistant`.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> write_reply(std::string text);
  /// The session's goal or side chat changed outside a turn's end. Default: succeeds and does
  /// nothing.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> refresh_interaction_state(const engine::Session& session);
  /// Brings out what the sink still holds. Default: succeeds and does nothing.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> flush();
  /// The session's state changed (a turn ended); `dropped_messages` counts the messages dropped
  /// from the context. Default: succeeds and does nothing.
  [[nodiscard]] virtual boost::asio::awaitable<SinkResult> refresh_derived_state(const engine::Session& session,
                                                                                 std::uint32_t dropped_messages);
  /// The session's output has ended. Default: does nothing.
  virtual void close() {}
  /// The writes until `end_batch` show one batch of events: the sink may hold them and bring them
  /// out together. Default: does nothing.
  virtual void begin_batch() {}
  /// Brings out what was held since `begin_batch`, with the first failure among those writes.
  /// Default: succeeds and does nothing.
  virtual SinkResult end_batch() { return {}; }
};

}  // namespace mirvak::kernel::ports
