// Loading and appending receipt facts, one JSON line each.
#include "app/companion/session/receipt_store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/json/json.hpp"

namespace mirvak::app::companion::session {

namespace {

bool blank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FileCompanionReceiptStore::FileCompanionReceiptStore(const std::filesystem::path& session_folder)
    : path_(session_folder / kReceiptsFileName) {}

std::expected<std::vector<CompanionReceiptFact>, std::string> FileCompanionReceiptStore::load() const {
  std::vector<CompanionReceiptFact> facts;
  std::error_code ec;
  std::filesystem::symlink_status(path_, ec);
  if (ec) return facts;

  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected("open " + path_.string() + ": " + std::strerror(errno));
  std::string line;
  std::size_t number = 0;
  while (true) {
    ++number;
    if (!std::getline(in, line)) {
      if (in.bad()) return std::unexpected("read " + path_.string() + " line " + std::to_string(number) + ": " + std::strerror(errno));
      break;
    }
    if (blank(line)) continue;
    auto fact = kernel::json::from_json<CompanionReceiptFact>(line);
    if (!fact) return std::unexpected("parse " + path_.string() + " line " + std::to_string(number) + ": " + fact.error().message);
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

  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path_.string() + ": " + std::strerror(errno));
  auto text = kernel::json::to_json(fact);
  if (!text) {
    ::close(fd);
    return std::unexpected(text.error().message);
  }
  text->push_back('\n');
  const bool ok = write_all(fd, *text) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) return std::unexpected("append " + path_.string() + ": " + std::strerror(saved));
  return {};
}

}  // namespace mirvak::app::companion::session
