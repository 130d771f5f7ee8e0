// The standard-output sink.
#include "kernel/ports/stdout_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/ports/terminal_text.hpp"

namespace mirvak::kernel::ports {
namespace {

// Writes assistant text, events and replies to one C stream, as JSON lines or as sanitised and
// styled rows. The awaitable methods only forward to the _now methods, which take out_mutex_
// first, then the stream's lock, then the projector's mutex where they use it; keep that order to
// avoid a deadlock. Bytes pass through write_raw, which collects them in held_ while a batch is
// open and otherwise hands them to stdio. This text is the error given once the row projector has
// thrown.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Holds the C stream's own lock for a whole call, so rows written through the same FILE by
// other code are not interleaved with ours.
class StreamLock {
 public:
  // The stream's lock is recursive, so the stdio calls made by the same thread while this object
  // lives do not block on it.
  explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  // A copy would unlock the stream a second time.
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

// Takes errno as an argument so that clearerr cannot disturb it. Zero means no cause was recorded,
// and the text is then "write failed".
SinkError stream_error(std::FILE* stream, int saved_errno) {
  clearerr(stream);  // a later call tries again
  return SinkError::io(saved_errno != 0 ? std::strerror(saved_errno) : "write failed");
}

// Length of the trailing bytes of `text` that begin a UTF-8 sequence the text does not finish.
std::size_t incomplete_tail(std::string_view text) {
  // The longest UTF-8 sequence has four bytes, so an unfinished one has at most three.
  const std::size_t limit = text.size() < 3 ? text.size() : 3;
  for (std::size_t back = 1; back <= limit; ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation: keep looking for the lead
    std::size_t need = 0;
    // ASCII bytes and bytes that cannot lead a sequence leave need at 0, so nothing is held back
    // for them.
    if (byte >= 0xC2 && byte <= 0xDF)
      need = 2;
    else if (byte >= 0xE0 && byte <= 0xEF)
      need = 3;
    else if (byte >= 0xF0 && byte <= 0xF4)
      need = 4;
    // For a text ending in E2 82, the lead is found at back 2 and needs 3 bytes, so 2 are held.
    // With E2 82 AC the lead is at back 3, the sequence is complete and the result is 0.
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

TerminalInfo TerminalInfo::process_stdout() {
  // setvbuf is only defined before other operations on the stream, so the first call belongs
  // before anything is printed.
  static std::once_flag once;
  // Rows must reach a pipe as soon as they are written; stdio buffers a redirected stream fully.
  std::call_once(once, [] { std::setvbuf(stdout, nullptr, _IOLBF, 0); });
  TerminalInfo info;
  info.stream = stdout;
  info.is_terminal = isatty(STDOUT_FILENO) == 1;
  info.getenv = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, which getenv requires.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return info;
}

bool decide_styling(std::uint8_t color, const TerminalInfo& terminal) {
  // An explicit mode wins over the environment. In automatic mode the order decides: NO_COLOR
  // beats CLICOLOR_FORCE, which in turn beats both TERM=dumb and a stream that is not a terminal.
  if (color == kColorAlways) return true;
  if (color != kColorAuto) return false;
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    // With no lookup function set, every variable counts as absent and only is_terminal decides.
    return terminal.getenv ? terminal.getenv(name) : std::nullopt;
  };
  if (const auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) return false;
  if (const auto force = env("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (const auto term = env("TERM"); term && *term == "dumb") return false;
  return terminal.is_terminal;
}

StdoutSink::StdoutSink() : StdoutSink(Settings{}) {}

StdoutSink::StdoutSink(Settings settings, TerminalInfo terminal) : settings_(settings), terminal_(std::move(terminal)) {
  // Decided once, so later environment changes have no effect. It reads the member because the
  // parameter has been moved from.
  styled_ = decide_styling(settings_.color, terminal_);
}

boost::asio::awaitable<SinkResult> StdoutSink::write_assistant(std::string text) {
  // The text is taken by value because an awaitable starts only when awaited, when a borrowed text
  // might be gone.
  co_return write_assistant_now(text);
}

boost::asio::awaitable<SinkResult> StdoutSink::write_event(model::EventView view) { co_return write_event_now(view); }

boost::asio::awaitable<SinkResult> StdoutSink::write_reply(std::string text) { co_return write_reply_now(text); }

boost::asio::awaitable<SinkResult> StdoutSink::flush() { co_return flush_now(); }

void StdoutSink::begin_batch() {
  std::lock_guard out(out_mutex_);
  // From here on output only collects in held_, until end_batch or flush sends it.
  holding_ = true;
}

SinkResult StdoutSink::end_batch() {
  std::lock_guard out(out_mutex_);
  // Cleared before the release, so later writes go straight out even if the release fails.
  holding_ = false;
  if (held_.empty()) return {};
  StreamLock stream(terminal_.stream);
  return release_held();
}

SinkResult StdoutSink::release_held() {
  if (held_.empty()) return {};
  // Emptied before writing, so a failed batch is not sent again and no part of it is repeated.
  const std::string bytes = std::exchange(held_, {});
  errno = 0;
  // Bytes already in the stdio buffer must go out first, or the direct write below would overtake
  // them.
  if (std::fflush(terminal_.stream) != 0) return std::unexpected(stream_error(terminal_.stream, errno));
  // Past the stream's buffer: a line-buffered stream would split the batch at its line ends again.
  const int fd = fileno(terminal_.stream);
  // A stream without a descriptor, such as a memory stream, can only be written through stdio.
  if (fd < 0) {
    if (auto written = put(bytes); !written) return written;
    if (std::fflush(terminal_.stream) != 0) return std::unexpected(stream_error(terminal_.stream, errno));
    return {};
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // write may accept only part of the bytes, so the loop goes on with the rest and retries after
    // an interrupting signal.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SinkError::io(std::strerror(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SinkResult StdoutSink::write_raw(std::string_view bytes) {
  if (holding_) {
    held_.append(bytes);
    return {};
  }
  return put(bytes);
}

SinkResult StdoutSink::put(std::string_view bytes) {
  if (bytes.empty()) return {};
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), terminal_.stream);
  if (written != bytes.size() || std::ferror(terminal_.stream)) {
    return std::unexpected(stream_error(terminal_.stream, errno));
  }
  return {};
}

// Sends the held-back bytes on, finished or not, so that they keep their place ahead of the row
// that follows.
SinkResult StdoutSink::drain_assistant_tail() {
  if (assistant_tail_.empty()) return {};
  const std::string tail = std::exchange(assistant_tail_, {});
  return write_raw(sanitize_terminal_text(tail, /*keep_line_feeds=*/true));
}

SinkResult StdoutSink::write_assistant_now(std::string_view text) {
  std::lock_guard out(out_mutex_);
  // JSON output carries events only, so assistant text is dropped here and replies are dropped in
  // write_reply_now.
  if (settings_.json) return {};
  StreamLock stream(terminal_.stream);
  // Model text is outside text too; a sequence split between two pieces waits for its end so
  // it is not mistaken for an invalid byte.
  std::string pending = std::exchange(assistant_tail_, {});
  pending.append(text);
  const std::size_t hold = incomplete_tail(pending);
  // If "E2 82" and then "AC 21" arrive, the first call holds both bytes and writes nothing, and
  // the second writes the euro sign and "!".
  assistant_tail_ = pending.substr(pending.size() - hold);
  pending.resize(pending.size() - hold);
  return write_raw(sanitize_terminal_text(pending, /*keep_line_feeds=*/true));
}

SinkResult StdoutSink::write_rows(const std::vector<std::string>& rows) {
  for (const auto& row : rows) {
    // Sanitising must come before styling, which adds escape sequences of its own.
    std::string line = style_display_line(sanitize_terminal_text(row, /*keep_line_feeds=*/true), styled_);
    line += '\n';
    if (auto written = write_raw(line); !written) return written;
  }
  return {};
}

SinkResult StdoutSink::write_event_now(const model::EventView& view) {
  std::lock_guard out(out_mutex_);
  StreamLock stream(terminal_.stream);
  if (settings_.json) {
    std::string line = view.to_json_text();
    line += '\n';
    return write_raw(line);
  }
  std::vector<std::string> rows;
  {
    std::lock_guard lock(projector_mutex_);
    if (projector_poisoned_) return std::unexpected(SinkError::io(kPoisoned));
    try {
      rows = projector_.push(view, settings_.detail);
    } catch (...) {
      // A throw may leave the projector half changed, so later events and flushes in row mode are
      // refused from then on.
      projector_poisoned_ = true;
      return std::unexpected(SinkError::io(kPoisoned));
    }
  }
  if (auto drained = drain_assistant_tail(); !drained) return drained;
  return write_rows(rows);
}

SinkResult StdoutSink::write_reply_now(std::string_view text) {
  std::lock_guard out(out_mutex_);
  if (settings_.json) return {};
  StreamLock stream(terminal_.stream);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A reply of nothing but line breaks prints no row and leaves the held assistant bytes in place.
  if (text.empty()) return {};
  if (auto drained = drain_assistant_tail(); !drained) return drained;
  return write_rows({std::string(text)});
}

SinkResult StdoutSink::flush_now() {
  std::lock_guard out(out_mutex_);
  StreamLock stream(terminal_.stream);
  if (!settings_.json) {
    std::vector<std::string> rows;
    {
      std::lock_guard lock(projector_mutex_);
      if (projector_poisoned_) return std::unexpected(SinkError::io(kPoisoned));
      try {
        rows = projector_.flush();
      } catch (...) {
        projector_poisoned_ = true;
        return std::unexpected(SinkError::io(kPoisoned));
      }
    }
    if (auto drained = drain_assistant_tail(); !drained) return drained;
    if (auto written = write_rows(rows); !written) return written;
  }
  // Sends an open batch in both output modes but leaves holding_ set, so later writes collect
  // again until end_batch.
  if (auto released = release_held(); !released) return released;
  errno = 0;
  if (std::fflush(terminal_.stream) != 0) return std::unexpected(stream_error(terminal_.stream, errno));
  return {};
}

}  // namespace mirvak::kernel::ports
