// Raw mode and its marker file.
#include "frontends/repl/terminal/raw_mode_guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "kernel/json/writer.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/private_fs.hpp"

namespace mirvak::frontends::repl {
namespace {

// A variable that is unset and one set to nothing both come back as an empty string, so callers
// need only one test.
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A clock set before 1970 gives a negative count, which the cast would wrap to a huge number; it
// becomes 0 instead.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Missing folders are created private: the marker folder may sit in the home folder, which
// keeps the sessions.
std::expected<void, std::string> create_folders(const std::filesystem::path& dir) {
  // The path grows by one part per round, so for "/run/x/mirvak" it checks "/", "/run", "/run/x"
  // and then the whole path, and each parent exists before its child is made.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) continue;
    // EEXIST counts as success: another process may have made the folder between the stat and the
    // mkdir.
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected("create " + dir.string() + ": " + std::strerror(errno));
  }
  // The loop accepts whatever stat finds, a plain file too, so the last part still has to be
  // checked for being a folder.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected("create " + dir.string() + ": not a directory");
  }
  return {};
}

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// The active guard's terminal, for `restore_terminal_now`.
struct ActiveTerminal {
  int input = -1;
  int output = -1;
  termios saved{};
  std::filesystem::path marker;
};
std::mutex active_mu;
// Callers hold `active_mu` while they use the returned reference. The value is set by
// `RawModeGuard::enable` and emptied once the terminal has been given back.
std::optional<ActiveTerminal>& active_terminal() {
  static std::optional<ActiveTerminal> active;
  return active;
}

// Bracketed paste off, the saved modes back, the marker gone; failures are ignored.
void restore(const ActiveTerminal& terminal) {
  (void)kernel::util::write_all(terminal.output, kPasteOff);
  (void)::tcsetattr(terminal.input, TCSANOW, &terminal.saved);
  std::error_code ec;
  std::filesystem::remove(terminal.marker, ec);
}

// Clearing ICRNL lets Enter arrive as "\r", clearing IXON lets Ctrl-S and Ctrl-Q through as bytes,
// and clearing ISIG does the same for Ctrl-C.
void make_raw(termios& mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  mode.c_cflag |= CS8;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // VMIN 1 with VTIME 0 makes a blocking read wait for at least one byte, with no timeout.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // c_oflag is left alone: OPOST keeps turning "\n" into "\r\n".
}

}  // namespace

std::expected<std::filesystem::path, std::string> raw_mode_marker_dir() {
  if (const auto runtime = env_value("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return std::filesystem::path(runtime) / "mirvak";
  }
  if (const auto home = env_value("HOME"); !home.empty()) {
    return std::filesystem::path(home) / ".mirvak" / "run";
  }
  return std::unexpected(std::string("no XDG_RUNTIME_DIR or HOME for raw-mode marker directory"));
}

std::string raw_mode_marker_json(std::uint32_t pid, std::uint64_t started_at_ms) {
  // The nonce takes 8 + 16 = 24 digits and the closing zero, which fits in 32. A pid of 4660 and a
  // start of 255 give "00001234" followed by "00000000000000ff".
  char nonce[32];
  std::snprintf(nonce, sizeof nonce, "%08x%016llx", static_cast<unsigned>(pid),
                static_cast<unsigned long long>(started_at_ms));
  kernel::json::Writer writer;
  writer.begin_object();
  writer.key("pid");
  writer.uint(pid);
  writer.key("tty_dev");
  writer.string("");
  writer.key("started_at_ms");
  writer.uint(started_at_ms);
  writer.key("nonce");
  writer.string(nonce);
  writer.end_object();
  return writer.take();
}

void recover_stale(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
  }
}

// The terminal check, the folder lookup and the reading of the current modes come before the first
// change, so a failure in one of them leaves the terminal as it was.
std::expected<RawModeGuard, std::string> RawModeGuard::enable(TerminalFds fds) {
  if (::isatty(fds.output) != 1) {
    return std::unexpected(std::string("NO_FLICKER raw mode requires a TTY; stdout is not a terminal"));
  }
  auto dir = raw_mode_marker_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));

  termios saved{};
  if (::tcgetattr(fds.input, &saved) != 0) {
    return std::unexpected(std::string("enable raw mode: ") + std::strerror(errno));
  }
  termios raw = saved;
  make_raw(raw);
  if (::tcsetattr(fds.input, TCSANOW, &raw) != 0) {
    return std::unexpected(std::string("enable raw mode: ") + std::strerror(errno));
  }
  // This local `restore` hides the function of the same name and puts back the modes only: until
  // the marker is written there is neither a marker to delete nor bracketed paste to turn off.
  const auto restore = [&] { (void)::tcsetattr(fds.input, TCSANOW, &saved); };

  if (auto created = create_folders(*dir); !created) {
    restore();
    return std::unexpected(std::move(created.error()));
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::filesystem::path marker = *dir / (std::to_string(pid) + ".json");
  if (auto written = kernel::util::write_private_file_atomic(marker, raw_mode_marker_json(pid, now_ms())); !written) {
    restore();
    return std::unexpected(written.error().to_string());
  }
  {
    std::lock_guard lock(active_mu);
    // The registration holds copies of all that a restore needs, so `restore_terminal_now` works
    // without reaching the guard object, wherever that has been moved.
    active_terminal() = ActiveTerminal{fds.input, fds.output, saved, marker};
  }
  (void)kernel::util::write_all(fds.output, kPasteOn);
  return RawModeGuard(fds, saved, std::move(marker));
}

bool restore_terminal_now() {
  // The lock is held through both the restore and the reset, so a destructor running at the same
  // time waits and then finds nothing registered.
  std::lock_guard lock(active_mu);
  auto& active = active_terminal();
  if (!active) return false;
  restore(*active);
  active.reset();
  return true;
}

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept
    : input_fd_(other.input_fd_),
      output_fd_(other.output_fd_),
      saved_(other.saved_),
      marker_(std::move(other.marker_)),
      active_(other.active_) {
  // Only one of the two objects may give the terminal back, so the moved-from guard's destructor
  // returns at once. The registration needs no change, as it does not point at the guard.
  other.active_ = false;
}

RawModeGuard::~RawModeGuard() {
  if (!active_) return;
  std::lock_guard lock(active_mu);
  auto& active = active_terminal();
  // Restored already when the process was told to end at once.
  if (!active) return;
  // The marker path tells whether the registration belongs to this guard.
  if (active->marker == marker_) {
    restore(*active);
    active.reset();
    return;
  }
  // Another guard took over the registration: this one still gives back its own terminal.
  restore(ActiveTerminal{input_fd_, output_fd_, saved_, marker_});
}

}  // namespace mirvak::frontends::repl
