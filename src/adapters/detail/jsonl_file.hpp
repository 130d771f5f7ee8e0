// JSON Lines files that survive a crash mid-append: reading sets an incomplete last line aside,
// and a writer settles such a tail before it appends, so a new line is never glued onto it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/detail/posix_file.hpp"

namespace mirvak::adapters::detail {

/// One non-blank line of a JSON Lines text.
struct NumberedLine {
  std::uint64_t number = 0;   ///< physical line number, from 1, blank lines counted
  std::uint64_t ordinal = 0;  ///< position among the non-blank lines, from 1
  std::string_view text;
};

/// The lines of a store's text. A last line without its line end that `reads` refuses is a write
/// that a crash cut short: it is not a committed record, so it is left out of `lines` and
/// returned as `torn`. Any other line, complete or not, is kept for the caller to read.
struct StoreLines {
  std::vector<NumberedLine> lines;
  std::string_view torn;
};
[[nodiscard]] StoreLines split_store_lines(std::string_view text, const std::function<bool(std::string_view)>& reads);

/// The text without a torn last line (as `split_store_lines` tells one): the part a reader checks as
/// UTF-8. A write cut short inside a multi-byte character is torn like any other, not a damaged file.
[[nodiscard]] std::string_view committed_store_text(std::string_view text,
                                                    const std::function<bool(std::string_view)>& reads);

/// Reads the open file `fd` to its end `piece` bytes at a time, handing `whole_lines` each run of
/// whole lines (through its last line end) as it comes, so a long store is never held whole. Returns
/// what follows the last line end (a last line without its own, or nothing); errno when a read fails.
[[nodiscard]] std::expected<std::string, int> read_whole_lines(int fd, std::size_t piece,
                                                               const std::function<void(std::string_view)>& whole_lines);

/// Prints the notice about a torn last line on standard error.
void notice_torn_tail(const std::filesystem::path& path, std::size_t bytes);

/// What `read_whole_lines` left after the last line end, as a reader takes it: the last line (blank
/// or not) when it is a whole record without its line end, or nothing when it is empty or a torn
/// write that `reads` refuses, even one cut inside a character (its notice printed).
[[nodiscard]] std::string_view unterminated_last_line(const std::filesystem::path& path, std::string_view rest,
                                                      const std::function<bool(std::string_view)>& reads);

/// Before an append to the open file `fd` (at `path`): when the file does not end with a line
/// end, its last line is either a whole record without the line end (`reads` accepts it, or it
/// is blank), which is completed with "\n", or a torn write, which is copied to the private side
/// file "<name>.torn" beside it and cut off the file, with a notice. Returns the operating
/// system's error text on failure.
[[nodiscard]] std::expected<void, std::string> settle_tail(int fd, const std::filesystem::path& path,
                                                           const std::function<bool(std::string_view)>& reads);

/// Creates the store file at `path` when it is missing, and its folder private (0700) when that is
/// missing: the file private (0600), made exclusively with no final link followed, then synced with
/// its folder. Returns whether it was made (false: something already stood at `path`); the error is
/// the operating system's text.
[[nodiscard]] std::expected<bool, std::string> create_store_file(const std::filesystem::path& path);

/// The whole text of the store at `path`, no final link followed; the error is the operating
/// system's text.
[[nodiscard]] std::expected<std::string, std::string> read_store_text(const std::filesystem::path& path);

/// Appends `line` (its "\n" included) to the store at `path`, no final link followed: a new store is
/// a private file whose folder is synced, a torn tail is settled first (`reads`), and a write or sync
/// that fails is cut back. A failure names its step ("open", "settle", "write", "sync" or "close")
/// beside the operating system's text.
[[nodiscard]] std::expected<void, AppendFailure> append_store_line(const std::filesystem::path& path,
                                                                   std::string_view line,
                                                                   const std::function<bool(std::string_view)>& reads);

/// The text of a failed `append_store_line`: the operating system's text, after the step ("write: ",
/// "sync: ") when the line itself failed.
[[nodiscard]] std::string store_append_text(const AppendFailure& failure);

}  // namespace mirvak::adapters::detail
