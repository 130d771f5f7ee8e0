// Message journal on POSIX files.
#include "adapters/fs_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::last_os_text;
using kernel::model::Message;
using kernel::ports::JournalStoreError;

// Keeps messages as JSON lines in a file that is opened anew for each append or load. Appending
// serializes the message first, then settles the end of the file and writes the line; loading
// reads the whole text, checks its encoding and parses the lines in file order. Both paths hand
// the same predicate to the shared line helpers, so an unfinished tail is judged by one test:
// whether it parses as a message. Failures come back as error values.
bool reads_as_message(std::string_view line) { return kernel::json::from_json<Message>(line).has_value(); }

}  // namespace

std::expected<std::unique_ptr<FsJournal>, JournalStoreError> FsJournal::open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(JournalStoreError::io("mkdir " + folder.string() + ": " + ec.message()));
  // Creating a folder that already exists succeeds and leaves its mode alone, so the mode is set
  // separately.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(JournalStoreError::io("protect " + folder.string() + ": " + last_os_text()));
  }
  return std::unique_ptr<FsJournal>(new FsJournal(folder / "journal.jsonl"));
}

boost::asio::awaitable<std::expected<void, JournalStoreError>> FsJournal::append(Message message) {
  auto text = kernel::json::to_json(message);
  if (!text) {
    // Only a text that is not UTF-8 can fail; refuse the line rather than store altered bytes.
    co_return std::unexpected(JournalStoreError::io("serialize message: " + text.error().message));
  }
  *text += '\n';
  auto opened = detail::open_append(path_);
  if (!opened) co_return std::unexpected(JournalStoreError::io("open " + path_.string() + ": " + opened.error()));
  detail::Fd fd = std::move(*opened);
  // Done on the open descriptor before any text is written, so a file that existed with wider bits
  // is narrowed before it takes the new line.
  if (::fchmod(fd.get(), 0600) != 0) {
    co_return std::unexpected(JournalStoreError::io("protect " + path_.string() + ": " + last_os_text()));
  }
  // Has to come before the write: a last line without its line end would otherwise run together
  // with the new one.
  if (auto settled = detail::settle_tail(fd.get(), path_, reads_as_message); !settled) {
    co_return std::unexpected(JournalStoreError::io("write: " + settled.error()));
  }
  if (auto appended = detail::append_or_cut_back(fd.get(), *text); !appended) {
    co_return std::unexpected(JournalStoreError::io(std::string(appended.error().step) + ": " + appended.error().text));
  }
  co_return std::expected<void, JournalStoreError>{};
}

boost::asio::awaitable<std::expected<std::vector<Message>, JournalStoreError>> FsJournal::load() {
  std::string text;
  {
    auto fd = detail::open_read(path_);
    if (!fd) {
      // Only a missing file counts as an empty journal; every other open failure is reported, so
      // an unreadable journal is not taken for an empty one.
      if (fd.error().missing()) co_return std::vector<Message>{};
      co_return std::unexpected(JournalStoreError::io(std::move(fd.error().text)));
    }
    if (!detail::read_all(fd->get(), text)) co_return std::unexpected(JournalStoreError::io(last_os_text()));
  }
  if (!kernel::text::is_valid_utf8(detail::committed_store_text(text, reads_as_message))) {
    co_return std::unexpected(JournalStoreError::io("stream did not contain valid UTF-8"));
  }
  auto lines = detail::split_store_lines(text, reads_as_message);
  std::vector<Message> out;
  out.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    auto message = kernel::json::from_json<Message>(line.text);
    if (!message) {
      // One unreadable line fails the whole load, with its number in the error; no partial list is
      // returned.
      co_return std::unexpected(JournalStoreError::malformed_line(line.number, message.error().message));
    }
    out.push_back(std::move(*message));
  }
  co_return out;
}

boost::asio::awaitable<bool> FsJournal::exists() {
  struct stat st {};
  co_return ::stat(path_.c_str(), &st) == 0;
}

}  // namespace mirvak::adapters
