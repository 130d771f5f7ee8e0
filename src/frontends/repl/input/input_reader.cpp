// Choosing and starting the REPL's reader.
#include "frontends/repl/input/input_reader.hpp"

#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/input/command.hpp"
#include "frontends/repl/input/hint.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr std::size_t kLineBufferCapacity = 256;
constexpr std::size_t kReadBlock = 4096;
// What is read of the input left at the end: more than anyone types ahead.
constexpr std::size_t kUnreadLimit = 64 * 1024;

// What a "/new" leaves unread: the bytes the line reader had already taken from a descriptor past
// that line. They belong to the next session, whose reader of the same descriptor starts with them.
std::mutex carried_mu;
std::map<int, std::string>& carried_input() {
  static std::map<int, std::string> carried;
  return carried;
}

void carry(int input_fd, std::string_view rest) {
  if (rest.empty()) return;
  std::lock_guard lock(carried_mu);
  carried_input()[input_fd].append(rest);
}

std::string take_carried(int input_fd) {
  std::lock_guard lock(carried_mu);
  auto node = carried_input().extract(input_fd);
  return node ? std::move(node.mapped()) : std::string();
}

// Sends one decoded line; false when the reader should end. `rest` is what was read after it.
bool dispatch_line(std::string_view bytes, std::string_view rest, int input_fd, const PromptSender& prompt,
                   SharedTerminal& terminal, const ReaderNotices& notices) {
  auto line = decode_line(bytes);
  if (!line) return true;
  auto parsed = command::parse(*line);
  switch (parsed.kind) {
    case command::Command::Kind::Help:
      if (notices.say) {
        notices.say(kHelpText);
      } else {
        (void)terminal.write_lines(kHelpText);
      }
      return true;
    case command::Command::Kind::New:
      // Kept before the control line goes: the next session cannot start until this reader ends.
      carry(input_fd, rest);
      acknowledge_closing(notices, CloseKey::new_session);
      (void)prompt.blocking_send(std::string(kNewSessionControl));
      return false;
    case command::Command::Kind::Exit:
      acknowledge_closing(notices, CloseKey::exit);
      return false;
    case command::Command::Kind::Input:
      return prompt.blocking_send(std::move(parsed.text)).has_value();
  }
  return true;
}

ReaderNotices notices_of(const InputReaderParts& parts) {
  return parts.notices.say ? parts.notices : reader_notices(parts.sink);
}

}  // namespace

// Where the readers' help and closing notices go: the sink's rows, beside an answer that streams.
ReaderNotices reader_notices(const std::shared_ptr<ReplTerminalSink>& sink) {
  if (!sink) return {};
  return ReaderNotices{[sink]() -> std::optional<std::string> {
                         if (sink->workflow_in_progress()) return "the workflow run";
                         if (sink->turn_in_progress()) return "the running turn";
                         if (sink->side_answer_due()) return "the side answer";
                         return std::nullopt;
                       },
                       [sink](std::string_view text) { (void)sink->print_local(text); },
                       [sink] { return sink->lines_queued(); },
                       {}};
}

bool dumb_terminal(const char* term) { return term != nullptr && std::string_view(term) == "dumb"; }

bool wants_raw_chrome(bool is_tty, bool dumb, std::optional<TerminalSize> size) {
  return is_tty && !dumb && size && size->columns >= kMinRawColumns && size->rows >= kMinRawRows;
}

void RuntimeRawInputSpawner::spawn_raw(InputReaderParts parts) {
  start_raw_input_loop(pool_, input_fd_, std::move(parts));
}

void RuntimeRawInputSpawner::spawn_canonical(InputReaderParts parts) {
  auto notices = notices_of(parts);
  spawn_canonical_reader(pool_, input_fd_, std::move(parts.prompt), std::move(parts.terminal), std::move(notices),
                         std::move(parts.link));
}

std::optional<RawModeGuard> start_input_reader(bool is_tty, bool dumb, std::optional<TerminalSize> size,
                                               InputReaderParts parts, RawInputSpawner& spawner, TerminalFds fds) {
  // A terminal that cannot move its cursor gets what a pipe gets: lines.
  if (!is_tty || dumb) {
    spawner.spawn_canonical(std::move(parts));
    return std::nullopt;
  }
  const TerminalSize known = size.value_or(TerminalSize{kDefaultRows, kDefaultColumns});
  if (known.rows < kMinRawRows || known.columns < kMinRawColumns) {
    (void)parts.terminal->write_line("(terminal too small, raw mode disabled)");
    spawner.spawn_canonical(std::move(parts));
    return std::nullopt;
  }
  if (auto dir = raw_mode_marker_dir()) recover_stale(*dir);
  auto guard = RawModeGuard::enable(fds);
  if (!guard) {
    // Not reported: the line reader still works.
    if (parts.sink) parts.sink->set_raw_chrome_enabled(false);
    (void)parts.terminal->write_line(hint::kPlaceholder);
    spawner.spawn_canonical(std::move(parts));
    return std::nullopt;
  }
  // From here every write is a chrome draw, the first of which makes room for the chrome.
  parts.terminal->with_lock([](SharedTerminal::Locked& terminal) { terminal.set_chrome_active(true); });
  if (parts.sink) parts.sink->set_raw_chrome_enabled(true);
  spawner.spawn_raw(std::move(parts));
  return std::move(*guard);
}

void start_raw_input_loop(const kernel::async::BlockingHandle& pool, int input_fd, InputReaderParts parts) {
  parts.terminal->with_lock([&](SharedTerminal::Locked& terminal) {
    // The sink may already have stored a newer info bar; the first text only fills a blank one.
    if (terminal.info_bar().empty()) terminal.info_bar() = parts.first_info_bar;
    terminal.prompt() = PromptRow{std::string(hint::kPlaceholder), 0, false};
    (void)terminal.write(current_chrome_text(terminal));
  });
  auto context = std::make_shared<std::unique_ptr<RawInputContext>>(std::make_unique<RawInputContext>(
      ReplRenderer(parts.terminal), std::move(parts.prompt), std::move(parts.status), std::move(parts.first_info_bar)));
  (*context)->interrupt = std::move(parts.interrupt);
  (*context)->link = std::move(parts.link);
  (*context)->notices = notices_of(parts);
  (void)pool.submit([input_fd, context] { run_raw_input_reader(input_fd, std::move(*context)); });
}

void run_canonical_reader(int input_fd, PromptSender prompt, SharedTerminal& terminal, const ReaderNotices& notices,
                          int wake_fd) {
  std::string line;
  line.reserve(kLineBufferCapacity);
  std::string block = take_carried(input_fd);
  std::size_t filled = block.size();
  if (block.size() < kReadBlock) block.resize(kReadBlock);
  pollfd watched[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    if (filled == 0) {
      if (wake_fd >= 0) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // The session is over: what is still unread is not its to take.
        if (watched[1].revents != 0) return;
        if (watched[0].revents == 0) continue;
      }
      const ssize_t count = ::read(input_fd, block.data(), kReadBlock);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      filled = static_cast<std::size_t>(count);
    }
    std::string_view rest(block.data(), filled);
    filled = 0;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      line.append(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      if (!dispatch_line(line, rest, input_fd, prompt, terminal, notices)) return;
      line.clear();
    }
  }
  // A last line without a line end still counts.
  if (!line.empty()) (void)dispatch_line(line, {}, input_fd, prompt, terminal, notices);
}

void spawn_canonical_reader(const kernel::async::BlockingHandle& pool, int input_fd, PromptSender prompt,
                            std::shared_ptr<SharedTerminal> terminal, ReaderNotices notices,
                            std::optional<RawReaderLink> link) {
  // The pool takes copyable work; the link is not.
  auto held = std::make_shared<std::optional<RawReaderLink>>(std::move(link));
  (void)pool.submit([input_fd, prompt = std::move(prompt), terminal = std::move(terminal),
                     notices = std::move(notices), held]() mutable {
    run_canonical_reader(input_fd, std::move(prompt), *terminal, notices, *held ? (*held)->wake_fd() : -1);
    // Dropping the link tells the session the reader has returned.
    held->reset();
  });
}

std::vector<std::string> take_unread_typed_lines(int input_fd) {
  std::vector<std::string> lines;
  if (::isatty(input_fd) != 1) return lines;
  termios before{};
  if (::tcgetattr(input_fd, &before) != 0) return lines;
  // Without the line discipline's wait a line still being typed is read too, and nothing blocks.
  termios now = before;
  now.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  now.c_cc[VMIN] = 0;
  now.c_cc[VTIME] = 0;
  if (::tcsetattr(input_fd, TCSANOW, &now) != 0) return lines;
  std::string bytes;
  char block[kReadBlock];
  while (bytes.size() < kUnreadLimit) {
    const ssize_t count = ::read(input_fd, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes.append(block, static_cast<std::size_t>(count));
  }
  (void)::tcsetattr(input_fd, TCSANOW, &before);
  std::string current;
  bool in_escape = false;
  const auto end_line = [&] {
    if (!kernel::text::is_blank(current)) lines.push_back(current);
    current.clear();
  };
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_escape) {
      // A key's sequence (an arrow, a function key) ends at its final byte.
      if (byte >= 0x40 && byte <= 0x7e && byte != '[' && byte != 'O') in_escape = false;
      continue;
    }
    if (byte == 0x1b) {
      in_escape = true;
    } else if (byte == '\n' || byte == '\r') {
      end_line();
    } else if (byte == '\t' || byte >= 0x20) {
      if (byte != 0x7f) current.push_back(c);
    }
  }
  end_line();
  return lines;
}

}  // namespace mirvak::frontends::repl
