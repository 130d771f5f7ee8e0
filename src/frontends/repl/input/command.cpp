// Local commands and line decoding.
#include "frontends/repl/input/command.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {

// Turns the bytes of an entered line into a local command or prompt text: decode_line strips the
// line end and repairs the encoding, then parse sorts the result. The help text also lists
// commands such as /goal and /side, which parse returns as ordinary input with their slash kept.
const std::string_view kHelpText =
    "Available commands:\n"
    "  /help              show this help\n"
    "  /new               start a fresh session\n"
    "  /goal              show the durable goal\n"
    "  /goal <objective>  create or update the goal\n"
    "  /goal pause|resume|clear\n"
    "  /steer <text>      steer the exact active main turn\n"
    "  /side [question]   open or select the isolated side chat\n"
    "  /main              select the main conversation\n"
    "  /side close        close the side chat\n"
    "  /exit              exit the REPL";

namespace command {

Command parse(std::string_view line) {
  const std::string_view trimmed = kernel::text::trim(line);
  Command input{Command::Kind::Input, std::string(trimmed)};
  std::string_view rest;
  if (trimmed.starts_with("/")) {
    rest = trimmed.substr(1);
  } else if (trimmed.starts_with("\xEF\xBC\x8F")) {  // U+FF0F FULLWIDTH SOLIDUS
    // U+FF0F takes three bytes in UTF-8.
    rest = trimmed.substr(3);
  } else {
    return input;
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    const auto scalar = kernel::text::decode_utf8(rest, end);
    // Invalid bytes never end the word; they are stepped over and stay part of it.
    if (scalar.valid && kernel::text::is_unicode_whitespace(scalar.code_point)) break;
    end += scalar.length;
  }
  const std::string_view word = rest.substr(0, end);
  // Text after the word is ignored, so "/exit now" still exits, while "/exits" and "/Exit" are
  // input.
  if (word == "help") return {Command::Kind::Help, {}};
  if (word == "new") return {Command::Kind::New, {}};
  if (word == "exit") return {Command::Kind::Exit, {}};
  return input;
}

}  // namespace command

std::optional<std::string> decode_line(std::string_view bytes) {
  // Tested before the single characters, since removing just "\n" would leave the "\r" behind.
  if (bytes.ends_with("\r\n"))
    bytes.remove_suffix(2);
  else if (bytes.ends_with('\n') || bytes.ends_with('\r'))
    bytes.remove_suffix(1);
  // A line of spaces is not empty here and still yields a value.
  if (bytes.empty()) return std::nullopt;
  return kernel::text::utf8_lossy(bytes);
}

}  // namespace mirvak::frontends::repl
