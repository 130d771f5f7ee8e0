// The standard-output sink: streamed assistant text and transcript rows, or one JSON line per
// event view.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/ports/display_projection.hpp"
#include "kernel/ports/output_sink.hpp"

namespace mirvak::kernel::ports {

/// Where a `StdoutSink` writes and what it knows about it; tests give their own.
struct TerminalInfo {
  std::FILE* stream = nullptr;
  /// Whether `stream` is a terminal.
  bool is_terminal = false;
  /// Reads an environment variable (NO_COLOR, CLICOLOR_FORCE, TERM).
  std::function<std::optional<std::string>(std::string_view)> getenv;

  /// The process's standard output, made line-buffered so rows reach a pipe at once.
  [[nodiscard]] static TerminalInfo process_stdout();
};

/// Whether rows are styled: colour mode 1 always, 2 or more never; in mode 0 (auto) NO_COLOR
/// (non-empty) turns colour off, CLICOLOR_FORCE (non-empty, not "0") on, TERM=dumb off, and
/// otherwise only a terminal gets colour.
[[nodiscard]] bool decide_styling(std::uint8_t color, const TerminalInfo& terminal);

/// Thread safety: operations may run from several tasks at once. Two locks are taken in a fixed
/// order: the output stream for the whole call, then the projector's only around its push or
/// flush.
class StdoutSink final : public OutputSink {
 public:
  struct Settings {
    std::uint8_t detail = 1;  ///< 0..3
    std::uint8_t color = 0;   ///< 0 auto, 1 always, 2 never
    bool json = false;
  };

  /// The defaults on the process's standard output.
  StdoutSink();
  explicit StdoutSink(Settings settings, TerminalInfo terminal = TerminalInfo::process_stdout());

  [[nodiscard]] boost::asio::awaitable<SinkResult> write_assistant(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<SinkResult> write_event(model::EventView view) override;
  /// A row of its own among the event rows; nothing in JSON mode.
  [[nodiscard]] boost::asio::awaitable<SinkResult> write_reply(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<SinkResult> flush() override;
  /// Holds the batch's text and writes it at its end in one go, rather than a line at a time.
  void begin_batch() override;
  SinkResult end_batch() override;

  [[nodiscard]] const Settings& settings() const { return settings_; }

  // The synchronous bodies of the operations above.
  [[nodiscard]] SinkResult write_assistant_now(std::string_view text);
  [[nodiscard]] SinkResult write_event_now(const model::EventView& view);
  [[nodiscard]] SinkResult write_reply_now(std::string_view text);
  [[nodiscard]] SinkResult flush_now();

 private:
  SinkResult write_rows(const std::vector<std::string>& rows);
  SinkResult write_raw(std::string_view bytes);  // held inside a batch
  SinkResult put(std::string_view bytes);        // straight to the stream
  SinkResult release_held();
  SinkResult drain_assistant_tail();

  Settings settings_;
  TerminalInfo terminal_;
  bool styled_ = false;

  std::mutex out_mutex_;  // the output stream, for a whole call
  bool holding_ = false;  // inside a batch: text goes to held_
  std::string held_;
  std::string assistant_tail_;  // an incomplete UTF-8 sequence held back from the last text
  std::mutex projector_mutex_;  // taken inside out_mutex_
  DisplayProjector projector_;
  bool projector_poisoned_ = false;
};

}  // namespace mirvak::kernel::ports
