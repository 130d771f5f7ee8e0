// Crash-tolerant JSON Lines helpers.
#include "adapters/detail/jsonl_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapters/detail/posix_file.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::adapters::detail {

namespace {

// Reading splits a store's text into numbered lines and sets apart a last line that has no line
// end and is no complete record; appending opens the file, settles such a tail, then writes and
// syncs. Either way the tail is judged in two stages: JsonShape scans its bytes for closed
// brackets and strings, and only a line that passes is handed to the caller's `reads`. The
// splitting functions return views into the text they were given, so that text must outlive the
// result.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blocks of a torn line read at a time; a line longer than this is followed, not held.
constexpr std::size_t kTailBlock = 1 << 16;

// Reads [from, to) of `fd` into `out`; false with errno set on failure ("short read" as EIO).
bool read_range(int fd, off_t from, off_t to, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(to - from));
  while (from < to) {
    const auto want = static_cast<std::size_t>(to - from);
    ssize_t n = 0;
    // The string grows by `want` bytes without being zeroed first, and the size returned keeps
    // only the bytes that arrived. A short read therefore goes on where it stopped, and an
    // interrupted one leaves `out` and `from` as they were.
    out.resize_and_overwrite(out.size() + want, [&](char* data, std::size_t size) {
      n = ::pread(fd, data + size - want, want, from);
      return size - want + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file ends before `to`. pread reports that without setting errno, so one is set here for
    // callers that turn errno into text.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    from += n;
  }
  return true;
}

// `line` without a last "\r".
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// All state lives in the members, so a line may be cut into pieces anywhere, even between a
// backslash and the byte it escapes. Only depth is counted, not the kind of bracket: `{"a":[1`
// ends at depth 2 and is open, while `[}` counts as closed and is left for `reads` to refuse.
void JsonShape::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && !broken_) {
    if (in_string_) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
      // string.
      if (escaped_) {
        escaped_ = false;
        ++p;
        continue;
      }
      while (p < end && *p != '"' && *p != '\\') ++p;
      if (p == end) break;
      if (*p == '"') in_string_ = false;
      else escaped_ = true;
      ++p;
      continue;
    }
    const char c = *p++;
    if (!started_) {
      if (is_json_space(c)) continue;
      if (static_cast<unsigned char>(c) >= 0x80) {
        non_ascii_ = true;  // Unicode white space, or junk; either way no record starts after it
        continue;
      }
      if ((c == '{' || c == '[') && !non_ascii_) {
        started_ = true;
        depth_ = 1;
      } else {
        // A bare number, string or word is valid JSON but no record, and nothing fed later clears
        // this flag.
        broken_ = true;
      }
      continue;
    }
    if (depth_ == 0) {
      // A second value on the same line, as in `{} {}`, breaks the shape too.
      if (!is_json_space(c)) broken_ = true;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
}

bool may_be_torn_write(std::string_view line) {
  const auto first = std::find_if_not(line.begin(), line.end(), is_json_space);
  if (first == line.end()) return false;
  // Tested before the shape, because JsonShape calls a leading NUL broken and would report junk
  // instead of a lost write.
  if (*first == '\0') return true;
  JsonShape shape;
  shape.feed(line);
  return shape.is_open_value();
}

bool is_whole_last_line(std::string_view line, const std::function<bool(std::string_view)>& reads) {
  if (kernel::text::is_blank(line)) return true;
  JsonShape shape;
  shape.feed(line);
  // The shape comes first, so `reads` is not asked to parse a line whose brackets or strings are
  // still open.
  return shape.may_be_whole() && reads(line);
}

StoreLines split_store_lines(std::string_view text, const std::function<bool(std::string_view)>& reads) {
  StoreLines out;
  const bool unterminated = !text.empty() && text.back() != '\n';
  auto lines = kernel::text::split_lines(text);
  out.lines.reserve(lines.size());
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (kernel::text::is_blank(line)) continue;
    // Only the last line of an unterminated text can be torn. A damaged line that has its line end
    // stays in `lines`, where the caller's own parsing meets it.
    if (unterminated && i + 1 == lines.size() && !is_whole_last_line(line, reads)) {
      out.torn = line;
      break;
    }
    // For "{}\n\n{}\n" the two records get numbers 1 and 3 but ordinals 1 and 2.
    out.lines.push_back({i + 1, ++ordinal, line});
  }
  return out;
}

StoreLines split_store_lines_keeping_junk(std::string_view text, const std::function<bool(std::string_view)>& reads) {
  StoreLines out = split_store_lines(text, reads);
  if (out.torn.empty() || may_be_torn_write(out.torn)) return out;
  // `torn` is a view into `text`, so the pointer difference is its offset. In "{}\n\njunk" two
  // line ends come before it, which gives number 3, and with one line already kept its ordinal is
  // 2.
  const auto before = text.substr(0, static_cast<std::size_t>(out.torn.data() - text.data()));
  const auto number = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  out.lines.push_back({number, out.lines.size() + 1, out.torn});
  out.torn = {};
  return out;
}

std::string_view committed_store_text(std::string_view text, const std::function<bool(std::string_view)>& reads) {
  if (text.empty() || text.back() == '\n') return text;
  const std::size_t lf = text.rfind('\n');
  const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
  if (is_whole_last_line(without_cr(text.substr(start)), reads)) return text;
  // What remains is empty or ends with a line end: "{}\n[1" gives "{}\n".
  return text.substr(0, start);
}

std::string_view unterminated_last_line(const LastLine& rest, const std::function<bool(std::string_view)>& reads) {
  if (rest.size == 0 || !rest.text) return {};
  const std::string_view line = *rest.text;
  // The shape needs no second test, since `read_whole_lines` leaves `text` unset when it fails.
  // The view returned points into `rest`, which must outlive it.
  if (kernel::text::is_blank(line) || reads(line)) return line;
  return {};
}

std::expected<LastLine, int> read_whole_lines(int fd, std::size_t piece,
                                              const std::function<void(std::string_view)>& whole_lines) {
  // A read of zero bytes returns 0, which the loop would take for the end of the file.
  piece = std::max<std::size_t>(piece, 1);
  std::string buffer;  // the unfinished last line of the previous piece, then the next piece
  buffer.reserve(2 * piece);
  // Counted from 0 and used for the positioned rereads below, so `fd` must stand at the start of
  // the file on entry.
  off_t position = 0;  // of the file, after what was read
  // A line longer than a piece is let go as it is read: where it starts, then its shape.
  off_t let_go = -1;  // -1 while no line is being let go
  JsonShape shape;
  std::string line;
  for (;;) {
    const std::size_t kept = buffer.size();
    const ssize_t n = read_appending(fd, buffer, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    position += n;
    const std::string_view fresh = std::string_view(buffer).substr(kept);
    const auto* first = static_cast<const char*>(std::memchr(fresh.data(), '\n', fresh.size()));
    if (first == nullptr) {
      // Only the fresh bytes are fed; those kept from earlier pieces already went through `shape`.
      shape.feed(fresh);
      if (let_go >= 0) {
        buffer.clear();
      } else if (buffer.size() > piece) {
        // The buffer holds the line from its first byte. With a piece of 8, "{}\n[1,2," leaves 5
        // bytes; 8 more without a line end make 13 at position 16, so the line starts at 3.
        let_go = position - static_cast<off_t>(buffer.size());
        buffer.clear();
      }
      continue;
    }
    std::string_view whole = buffer;
    if (let_go >= 0) {
      // The long line ends here: it is read again, whole, and handed over on its own.
      const off_t end = position - static_cast<off_t>(fresh.size()) + (first - fresh.data()) + 1;
      // `end` lies just past the line end, so the line is handed over with it. The reread uses
      // pread and leaves the descriptor's own offset alone, so the next piece follows on.
      if (!read_range(fd, let_go, end, line)) return std::unexpected(errno);
      whole_lines(line);
      line = std::string();
      let_go = -1;
      whole = fresh.substr(static_cast<std::size_t>(first - fresh.data()) + 1);
    }
    const std::size_t last_lf = whole.rfind('\n');
    if (last_lf != std::string_view::npos) whole_lines(whole.substr(0, last_lf + 1));
    const std::string_view rest = last_lf == std::string_view::npos ? whole : whole.substr(last_lf + 1);
    // The shape starts over with the unfinished line, and later pieces without a line end add to
    // it.
    shape = JsonShape();
    shape.feed(rest);
    // `rest` points into the buffer, so its offset is worked out before the erase and the view is
    // not used afterwards.
    buffer.erase(0, static_cast<std::size_t>(rest.data() - buffer.data()));
  }
  LastLine out;
  out.size = let_go >= 0 ? static_cast<std::uint64_t>(position - let_go) : buffer.size();
  // A size above zero without text tells the caller that the last line was torn.
  if (out.size == 0 || !shape.may_be_whole()) return out;
  if (let_go >= 0) {
    if (!read_range(fd, let_go, position, line)) return std::unexpected(errno);
    out.text = std::move(line);
  } else {
    out.text = std::move(buffer);
  }
  return out;
}

void notice_torn_tail(const std::filesystem::path& path, std::uint64_t bytes) {
  kernel::ports::write_stderr_notice("[mirvak] " + path.string() + ": set aside an incomplete last line (" +
                                     std::to_string(bytes) + " bytes) left by an interrupted write\n");
}

std::expected<void, std::string> settle_tail(int fd, const std::filesystem::path& path,
                                             const std::function<bool(std::string_view)>& reads) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_text());
  // Every offset below comes from this one size, so nothing else may change the file until the
  // function returns.
  const off_t size = st.st_size;
  if (size == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return std::unexpected(last_os_text());
  if (last == '\n') return {};

  // The start of the last line, read backwards a block at a time.
  std::string block;
  off_t start = 0;
  // For 150000 bytes without a line end the ranges start at 84464, 18928 and 0, and `start` stays
  // 0.
  for (off_t end = size; end > 0;) {
    const off_t from = end > static_cast<off_t>(kTailBlock) ? end - static_cast<off_t>(kTailBlock) : 0;
    if (!read_range(fd, from, end, block)) return std::unexpected(last_os_text());
    if (const void* lf = ::memrchr(block.data(), '\n', block.size()); lf != nullptr) {
      start = from + (static_cast<const char*>(lf) - block.data()) + 1;
      break;
    }
    end = from;
  }
  // Its shape, then, only when it may be a record, the line itself.
  JsonShape shape;
  // A second walk, forwards this time, because the shape depends on the order of the bytes.
  for (off_t at = start; at < size; at += static_cast<off_t>(kTailBlock)) {
    if (!read_range(fd, at, std::min(size, at + static_cast<off_t>(kTailBlock)), block)) {
      return std::unexpected(last_os_text());
    }
    shape.feed(block);
  }
  bool whole = false;
  if (shape.may_be_whole()) {
    std::string line;
    if (!read_range(fd, start, size, line)) return std::unexpected(last_os_text());
    whole = is_whole_last_line(without_cr(line), reads);
  }
  if (whole) {
    if (::pwrite(fd, "\n", 1, size) != 1) return std::unexpected(last_os_text());
    if (!sync_fd(fd)) return std::unexpected(last_os_text());
    return {};
  }

  std::filesystem::path side = path;
  side += ".torn";
  // Made with its folder synced: the tail is cut from the log below, and must not vanish with a side
  // file whose directory entry never reached the disk.
  auto opened = open_append(side);
  if (!opened) return std::unexpected(opened.error());
  Fd out = std::move(*opened);
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(last_os_text());
  for (off_t at = start; at < size; at += static_cast<off_t>(kTailBlock)) {
    if (!read_range(fd, at, std::min(size, at + static_cast<off_t>(kTailBlock)), block) ||
        !write_all(out.get(), block)) {
      return std::unexpected(last_os_text());
    }
  }
  // The copy is synced before the cut, so a crash in between leaves the line in both files rather
  // than in neither. The line end keeps this tail apart from the next one appended to the side
  // file.
  if (!write_all(out.get(), "\n") || !sync_fd(out.get())) return std::unexpected(last_os_text());
  // `start` follows the last line end, so the log is now empty or ends with one.
  if (::ftruncate(fd, start) != 0) return std::unexpected(last_os_text());
  if (!sync_fd(fd)) return std::unexpected(last_os_text());
  notice_torn_tail(path, static_cast<std::uint64_t>(size - start));
  return {};
}

std::expected<bool, std::string> create_store_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    // A store's folder holds nothing else, and nobody else has reason to look into it.
    if (auto made = kernel::util::create_dir_private_if_missing(path.parent_path()); !made) {
      return std::unexpected(made.error().code ? made.error().code.message() : made.error().cause);
    }
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    // Whatever already stands at the path, a symbolic link included, is left untouched and is no
    // error.
    if (errno != EEXIST) return std::unexpected(last_os_text());
    return false;
  }
  // The mode is set again in case the file-creation mask took bits away from the owner.
  if (::fchmod(fd.get(), 0600) != 0 || !sync_fd(fd.get())) return std::unexpected(last_os_text());
  fd.reset();
  // Syncing the file does not cover its name, which is an entry in the folder.
  if (path.has_parent_path() && !sync_directory(path.parent_path())) return std::unexpected(last_os_text());
  return true;
}

std::expected<std::string, std::string> read_store_text(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  std::string text;
  if (!read_all(fd->get(), text)) return std::unexpected(last_os_text());
  return text;
}

std::expected<void, AppendFailure> append_store_line(const std::filesystem::path& path, std::string_view line,
                                                     const std::function<bool(std::string_view)>& reads) {
  auto opened = open_append(path);
  if (!opened) return std::unexpected(AppendFailure{"open", std::move(opened.error())});
  Fd fd = std::move(*opened);
  // This must come before the append, or the new line would be glued onto an unfinished one.
  if (auto settled = settle_tail(fd.get(), path, reads); !settled) {
    return std::unexpected(AppendFailure{"settle", std::move(settled.error())});
  }
  if (auto appended = append_or_cut_back(fd.get(), line); !appended) return appended;
  // Released first, so that the result of close can be checked and the destructor does not close
  // the descriptor again.
  if (::close(fd.release()) != 0) return std::unexpected(AppendFailure{"close", last_os_text()});
  return {};
}

std::string store_append_text(const AppendFailure& failure) {
  if (failure.step == "write" || failure.step == "sync") return std::string(failure.step) + ": " + failure.text;
  return failure.text;
}

}  // namespace mirvak::adapters::detail
