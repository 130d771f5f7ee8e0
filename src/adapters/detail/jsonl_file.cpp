// Crash-tolerant JSON Lines helpers.
#include "adapters/detail/jsonl_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "adapters/detail/posix_file.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::adapters::detail {

StoreLines split_store_lines(std::string_view text, const std::function<bool(std::string_view)>& reads) {
  StoreLines out;
  const bool unterminated = !text.empty() && text.back() != '\n';
  auto lines = kernel::text::split_lines(text);
  out.lines.reserve(lines.size());
  std::uint64_t ordinal = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (kernel::text::is_blank(line)) continue;
    if (unterminated && i + 1 == lines.size() && !reads(line)) {
      out.torn = line;
      break;
    }
    out.lines.push_back({i + 1, ++ordinal, line});
  }
  return out;
}

std::string_view committed_store_text(std::string_view text, const std::function<bool(std::string_view)>& reads) {
  if (text.empty() || text.back() == '\n') return text;
  const std::size_t lf = text.rfind('\n');
  const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
  const std::string_view last = text.substr(start);
  if (kernel::text::is_blank(last) || reads(last)) return text;
  return text.substr(0, start);
}

std::string_view unterminated_last_line(const std::filesystem::path& path, std::string_view rest,
                                        const std::function<bool(std::string_view)>& reads) {
  if (rest.empty() || kernel::text::is_blank(rest) || reads(rest)) return rest;
  notice_torn_tail(path, rest.size());
  return {};
}

std::expected<std::string, int> read_whole_lines(int fd, std::size_t piece,
                                                const std::function<void(std::string_view)>& whole_lines) {
  std::string buffer;  // the unfinished last line of the previous piece, then the next piece
  buffer.reserve(piece + 4096);
  for (;;) {
    const ssize_t n = read_appending(fd, buffer, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    const std::size_t last_lf = std::string_view(buffer).rfind('\n');
    if (last_lf == std::string_view::npos) continue;
    whole_lines(std::string_view(buffer).substr(0, last_lf + 1));
    buffer.erase(0, last_lf + 1);
  }
  return buffer;
}

void notice_torn_tail(const std::filesystem::path& path, std::size_t bytes) {
  kernel::ports::write_stderr_notice("[mirvak] " + path.string() + ": set aside an incomplete last line (" +
                                     std::to_string(bytes) + " bytes) left by an interrupted write\n");
}

std::expected<void, std::string> settle_tail(int fd, const std::filesystem::path& path,
                                             const std::function<bool(std::string_view)>& reads) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_text());
  const off_t size = st.st_size;
  if (size == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return std::unexpected(last_os_text());
  if (last == '\n') return {};

  // Find the start of the last line, reading backwards in blocks.
  off_t start = 0;
  std::string tail;
  {
    char block[4096];
    off_t end = size;
    bool found = false;
    while (end > 0 && !found) {
      off_t from = end > static_cast<off_t>(sizeof block) ? end - static_cast<off_t>(sizeof block) : 0;
      auto want = static_cast<std::size_t>(end - from);
      ssize_t n = ::pread(fd, block, want, from);
      if (n != static_cast<ssize_t>(want)) return std::unexpected(n < 0 ? last_os_text() : "short read");
      std::string_view chunk(block, want);
      std::size_t nl = chunk.rfind('\n');
      if (nl != std::string_view::npos) {
        start = from + static_cast<off_t>(nl) + 1;
        tail.insert(0, chunk.substr(nl + 1));
        found = true;
      } else {
        tail.insert(0, chunk);
      }
      end = from;
    }
  }
  std::string_view line = tail;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (kernel::text::is_blank(line) || reads(line)) {
    if (::pwrite(fd, "\n", 1, size) != 1) return std::unexpected(last_os_text());
    if (!sync_fd(fd)) return std::unexpected(last_os_text());
    return {};
  }

  std::filesystem::path side = path;
  side += ".torn";
  // Made with its folder synced: the tail is cut from the log below, and must not vanish with a side
  // file whose directory entry never reached the disk.
  auto opened = open_append(side, O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  Fd out = std::move(*opened);
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(last_os_text());
  tail += '\n';
  if (!write_all(out.get(), tail) || !sync_fd(out.get())) return std::unexpected(last_os_text());
  if (::ftruncate(fd, start) != 0) return std::unexpected(last_os_text());
  if (!sync_fd(fd)) return std::unexpected(last_os_text());
  notice_torn_tail(path, tail.size() - 1);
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
    if (errno != EEXIST) return std::unexpected(last_os_text());
    return false;
  }
  // The mode is set again in case the file-creation mask took bits away from the owner.
  if (::fchmod(fd.get(), 0600) != 0 || !sync_fd(fd.get())) return std::unexpected(last_os_text());
  fd.reset();
  if (path.has_parent_path() && !sync_directory(path.parent_path())) return std::unexpected(last_os_text());
  return true;
}

std::expected<std::string, std::string> read_store_text(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text;
  if (!fd.valid() || !read_all(fd.get(), text)) return std::unexpected(last_os_text());
  return text;
}

std::expected<void, AppendFailure> append_store_line(const std::filesystem::path& path, std::string_view line,
                                                     const std::function<bool(std::string_view)>& reads) {
  auto opened = open_append(path, O_NOFOLLOW);
  if (!opened) return std::unexpected(AppendFailure{"open", std::move(opened.error())});
  Fd fd = std::move(*opened);
  if (auto settled = settle_tail(fd.get(), path, reads); !settled) {
    return std::unexpected(AppendFailure{"settle", std::move(settled.error())});
  }
  if (auto appended = append_or_cut_back(fd.get(), line); !appended) return appended;
  if (::close(fd.release()) != 0) return std::unexpected(AppendFailure{"close", last_os_text()});
  return {};
}

std::string store_append_text(const AppendFailure& failure) {
  if (failure.step == "write" || failure.step == "sync") return std::string(failure.step) + ": " + failure.text;
  return failure.text;
}

}  // namespace mirvak::adapters::detail
