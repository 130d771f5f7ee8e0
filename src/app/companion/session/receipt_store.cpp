// Loading and appending receipt facts, one JSON line each.
#include "app/companion/session/receipt_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"

namespace mirvak::app::companion::session {

namespace {

bool reads_as_fact(std::string_view line) { return kernel::json::from_json<CompanionReceiptFact>(line).has_value(); }

}  // namespace

FileCompanionReceiptStore::FileCompanionReceiptStore(const std::filesystem::path& session_folder)
    : path_(session_folder / kReceiptsFileName) {}

std::expected<std::vector<CompanionReceiptFact>, app::Error> FileCompanionReceiptStore::load() const {
  std::vector<CompanionReceiptFact> facts;
  auto opened = adapters::detail::open_read(path_);
  if (!opened) {
    if (opened.error().missing()) return facts;
    return fail_with(ErrorCode::Io, "open " + path_.string() + ": " + opened.error().text);
  }
  const int fd = opened->get();
  std::string text;
  std::size_t number = 1;  // the line being read
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      number += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      return fail_with(ErrorCode::Io,
                       "read " + path_.string() + " line " + std::to_string(number) + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }

  // A last line without its line end that does not read is an append a crash cut short: left out,
  // as the other JSON Lines stores do, and set aside by the next append. One that no receipt's write
  // begins like is no write cut short but a damaged line.
  const auto lines = adapters::detail::split_store_lines_keeping_junk(text, reads_as_fact);
  for (const auto& line : lines.lines) {
    auto fact = kernel::json::from_json<CompanionReceiptFact>(line.text);
    if (!fact) {
      return fail_with(ErrorCode::InvalidRecord, "parse " + path_.string() + " line " + std::to_string(line.number) +
                                                     ": " + fact.error().message);
    }
    facts.push_back(std::move(*fact));
  }
  return facts;
}

std::expected<void, app::Error> FileCompanionReceiptStore::append(const CompanionReceiptFact& fact) {
  std::lock_guard lock(append_mu_);
  const auto parent = path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail_with(ErrorCode::Io, "mkdir " + parent.string() + ": " + ec.message());

  auto text = kernel::json::to_json(fact);
  if (!text) return fail_with(ErrorCode::Failed, text.error().message);
  text->push_back('\n');
  // A new file's folder is synced before the first line goes in, a crash's unterminated leftover is set
  // aside first, and a write cut short (a full disk) is cut back, so no torn line stops the next load.
  if (auto appended = adapters::detail::append_store_line(path_, *text, reads_as_fact); !appended) {
    const auto& failure = appended.error();
    return fail_with(ErrorCode::Io,
                     (failure.step == "open" ? "open " : "append ") + path_.string() + ": " + failure.text);
  }
  return {};
}

}  // namespace mirvak::app::companion::session
