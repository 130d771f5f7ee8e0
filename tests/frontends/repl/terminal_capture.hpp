// A SharedTerminal that writes into a temporary file with a window size the test sets, so tests
// see the exact bytes a terminal would get.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "frontends/repl/terminal/shared_terminal.hpp"

namespace mirvak::frontends::repl::testing {

class TerminalCapture {
 public:
  explicit TerminalCapture(std::optional<TerminalSize> size = TerminalSize{24, 80})
      : file_(std::tmpfile()), size_(std::make_shared<std::optional<TerminalSize>>(size)) {
    terminal_ = std::make_shared<SharedTerminal>(::fileno(file_), [size = size_] { return *size; });
  }
  ~TerminalCapture() { std::fclose(file_); }
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;

  [[nodiscard]] const std::shared_ptr<SharedTerminal>& terminal() const { return terminal_; }
  void resize(std::optional<TerminalSize> size) { *size_ = size; }

  /// Everything written since the last call.
  [[nodiscard]] std::string take() {
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(offset_));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset_ += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<std::optional<TerminalSize>> size_;
  std::shared_ptr<SharedTerminal> terminal_;
  std::size_t offset_ = 0;
};

/// The escape byte, for readable expectations.
inline const std::string kEsc = "\x1b";

}  // namespace mirvak::frontends::repl::testing
