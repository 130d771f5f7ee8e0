// An output stream whose lines go to a function: how text written for a stream (a workflow's
// report) reaches the REPL's transcript instead of the terminal underneath it.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace mirvak::frontends::repl {

/// Thread safety: one writer at a time.
class LineStream final : public std::ostream {
 public:
  using LineWriter = std::function<void(std::string_view)>;
  /// `write` gets each line without its line end; a flush hands over an unfinished line too.
  explicit LineStream(LineWriter write);

 private:
  class Buffer final : public std::streambuf {
   public:
    explicit Buffer(LineWriter write) : write_(std::move(write)) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void take_lines();
    LineWriter write_;
    std::string pending_;
  };
  Buffer buffer_;
};

}  // namespace mirvak::frontends::repl
