// JSON Lines files that survive a crash mid-append: reading sets an incomplete last line aside,
// and a writer settles such a tail before it appends, so a new line is never glued onto it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

/// Follows the bytes of one line as they come, to tell without holding them whether they may be a
/// record: blank, or one JSON object or array whose brackets close with nothing but white space after
/// it. A record's write cut short never is (an open bracket or string), nor is junk such as a run of
/// NUL bytes, so a long torn line is told apart in one pass and never read whole.
class JsonShape {
 public:
  void feed(std::string_view bytes);
  [[nodiscard]] bool may_be_whole() const { return !broken_ && !in_string_ && depth_ == 0; }
  /// Whether the bytes are the start of an object or array that is not closed yet.
  [[nodiscard]] bool is_open_value() const { return started_ && !broken_ && (in_string_ || depth_ > 0); }

 private:
  std::uint64_t depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool non_ascii_ = false;  // before the value: a byte that may belong to Unicode white space
  bool broken_ = false;
};

/// Whether an unterminated last line may be a record's write that a crash cut short: the start of a
/// JSON object or array not closed yet, or the zeros a write lost with the disk's cache leaves. Text
/// that no record starts with, or a closed value, is no torn write but a damaged line.
[[nodiscard]] bool may_be_torn_write(std::string_view line);

/// Whether an unterminated last line is a whole record: blank, or of a record's shape and read by
/// `reads`. Otherwise it is a write a crash cut short.
[[nodiscard]] bool is_whole_last_line(std::string_view line, const std::function<bool(std::string_view)>& reads);

/// The lines of a store's text. A last line without its line end that is no whole record
/// (`is_whole_last_line`) is a write that a crash cut short: it is not a committed record, so it is
/// left out of `lines` and returned as `torn`. Any other line, complete or not, is kept for the
/// caller to read.
struct StoreLines {
  std::vector<NumberedLine> lines;
  std::string_view torn;
};
[[nodiscard]] StoreLines split_store_lines(std::string_view text, const std::function<bool(std::string_view)>& reads);

/// `split_store_lines`, with a last line that may be no torn write (`may_be_torn_write`: junk without a
/// line end) kept among `lines` for the caller to read as the damaged line it is.
[[nodiscard]] StoreLines split_store_lines_keeping_junk(std::string_view text,
                                                        const std::function<bool(std::string_view)>& reads);

/// The text without a torn last line (as `split_store_lines` tells one): the part a reader checks as
/// UTF-8. A write cut short inside a multi-byte character is torn like any other, not a damaged file.
[[nodiscard]] std::string_view committed_store_text(std::string_view text,
                                                    const std::function<bool(std::string_view)>& reads);

/// What follows the last line end of a file: a last line without its own, or nothing.
struct LastLine {
  std::uint64_t size = 0;
  /// Its bytes, held only when they may be a record (`JsonShape`): a long torn write is not.
  std::optional<std::string> text;
};

/// Reads the open regular file `fd` to its end `piece` bytes at a time, handing `whole_lines` each
/// run of whole lines (through its last line end) as it comes, so a long store is never held whole.
/// A line longer than a piece is followed without being held and read again once its end is found;
/// at the end of the file, only a last line that may be a record is held. Returns that last line;
/// errno when a read fails.
[[nodiscard]] std::expected<LastLine, int> read_whole_lines(int fd, std::size_t piece,
                                                            const std::function<void(std::string_view)>& whole_lines);

/// Prints the notice about a torn last line set aside on standard error.
void notice_torn_tail(const std::filesystem::path& path, std::uint64_t bytes);

/// What `read_whole_lines` left after the last line end, as a reader takes it: the last line (blank
/// or not) when it is a whole record without its line end, or nothing when it is empty or a torn
/// write, even one cut inside a character. Nothing is moved, so nothing is told: the writer that
/// sets the line aside says so (`settle_tail`).
[[nodiscard]] std::string_view unterminated_last_line(const LastLine& rest,
                                                      const std::function<bool(std::string_view)>& reads);

/// Before an append to the open file `fd` (at `path`): when the file does not end with a line
/// end, its last line is either a whole record without the line end (`is_whole_last_line`), which
/// is completed with "\n", or a torn write, which is copied to the private side file "<name>.torn"
/// beside it and cut off the file, with a notice. A torn line is handled a block at a time, in one
/// pass over it. Returns the operating system's error text on failure.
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
