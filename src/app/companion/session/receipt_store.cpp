// Loading and appending receipt facts, one JSON line each.
#include "app/companion/session/receipt_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"

namespace mirvak::app::companion::session {

namespace {

bool blank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

FileCompanionReceiptStore::FileCompanionReceiptStore(const std::filesystem::path& session_folder)
    : path_(session_folder / kReceiptsFileName) {}

std::expected<std::vector<CompanionReceiptFact>, std::string> FileCompanionReceiptStore::load() const {
  std::vector<CompanionReceiptFact> facts;
  std::error_code ec;
  (void)std::filesystem::status(path_, ec);
  if (ec) return facts;

  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path_.string() + ": " + std::strerror(errno));
  std::string text;
  std::size_t number = 1;  // the line being read
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      number += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      return std::unexpected("read " + path_.string() + " line " + std::to_string(number) + ": " +
                             std::strerror(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::string_view rest = text;
  for (number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (blank(line)) continue;
    auto fact = kernel::json::from_json<CompanionReceiptFact>(line);
    if (!fact) {
      return std::unexpected("parse " + path_.string() + " line " + std::to_string(number) + ": " +
                             fact.error().message);
    }
    facts.push_back(std::move(*fact));
  }
  return facts;
}

std::expected<void, std::string> FileCompanionReceiptStore::append(const CompanionReceiptFact& fact) {
  std::lock_guard lock(append_mu_);
  const auto parent = path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected("mkdir " + parent.string() + ": " + ec.message());

  adapters::detail::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected("open " + path_.string() + ": " + std::strerror(errno));
  auto text = kernel::json::to_json(fact);
  if (!text) return std::unexpected(text.error().message);
  text->push_back('\n');
  // A write cut short (a full disk) is cut back, so no torn line is left to stop the next load.
  if (auto appended = adapters::detail::append_or_cut_back(fd.get(), *text); !appended) {
    return std::unexpected("append " + path_.string() + ": " + appended.error().text);
  }
  return {};
}

}  // namespace mirvak::app::companion::session
