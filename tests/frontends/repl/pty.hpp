// A pseudo-terminal pair of a given size for tests of raw mode and the raw reader.
#pragma once

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace mirvak::frontends::repl::testing {

// Owns both descriptors of a pseudo-terminal: the constructor opens them with the given window
// size or throws, and the destructor closes them, so copying is deleted to prevent a double close.
class Pty {
 public:
  Pty(std::uint16_t rows, std::uint16_t columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] int slave() const { return slave_; }
  void close_master() {
    if (master_ >= 0) ::close(master_);
    // The -1 makes a repeated call, or the destructor's own, do nothing, so a test can close the
    // master early.
    master_ = -1;
  }
  [[nodiscard]] termios mode() const {
    termios mode{};
    ::tcgetattr(slave_, &mode);
    return mode;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace mirvak::frontends::repl::testing
