// Reads the state letter from /proc/<pid>/stat.
#include "support/process_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <thread>

#include "support/file_state.hpp"

namespace mirvak::test_support {

std::string read_proc_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      // Drops what was read before the failure, so callers never see half a text.
      if (n < 0) text.clear();
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool pid_alive(pid_t pid) {
  const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain some, as in "12 (a) b) S 1";
  // only the last one ends it, and the state letter is two places on. An unreadable file gives an
  // empty text and so counts as not alive.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Signal 0 only tests the id. A zombie still has its id, so this is false where `pid_alive` is
// false too.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_alive(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<pid_t> pid_written_within(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = file_text(file);
    // Waits for the line end because a read may catch the writer midway: "12" could be the start
    // of "1234". A full line without a number ends the wait at once.
    if (text.find('\n') != std::string::npos) {
      try {
        return static_cast<pid_t>(std::stol(text));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mirvak::test_support
