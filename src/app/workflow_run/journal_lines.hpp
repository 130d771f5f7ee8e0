// Small pieces the workflow journal checks share: message filling and numbered line reading.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

/// Replaces each "{}" of `pattern` with the next value, in order.
[[nodiscard]] std::string fill_text_list(std::string_view pattern, std::initializer_list<std::string_view> values);

/// A value as it stands in a filled text: a text as it is, a whole number in decimal.
[[nodiscard]] inline std::string_view fill_piece(std::string_view text) { return text; }
[[nodiscard]] inline std::string fill_piece(std::uint64_t number) { return std::to_string(number); }

template <class... A>
[[nodiscard]] std::string fill_text(std::string_view pattern, const A&... values) {
  // A number's text lives until the end of this statement, past the call that reads it.
  return fill_text_list(pattern, {std::string_view(fill_piece(values))...});
}

/// One non-blank journal line; `index` counts physical lines from 0 (messages print index + 1).
struct NumberedLine {
  std::uint64_t index = 0;
  std::string text;
};

/// The journal's non-blank lines. A missing journal has none; a last line that a crash cut short (it
/// does not end the file with a line end and is not JSON) is set aside with a notice, as every
/// journal reader does. The error is `Io` with the operating system's cause alone.
[[nodiscard]] std::expected<std::vector<NumberedLine>, Error> read_numbered_journal_lines(
    const std::filesystem::path& journal);

}  // namespace mirvak::app::workflow_run
