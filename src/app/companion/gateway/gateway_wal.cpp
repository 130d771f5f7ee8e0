// Private JSON Lines log of the mobile gateway.
#include "app/companion/gateway/gateway_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/util/private_fs.hpp"

namespace mirvak::app::companion::gateway {

namespace detail = adapters::detail;

namespace {

constexpr mode_t kGatewayLogMode = 0600;

bool reads_as_gateway_fact(std::string_view line) { return wire::read_gateway_fact(line).has_value(); }

}  // namespace

std::expected<FileMirvakGatewayWal, Error> FileMirvakGatewayWal::open(std::filesystem::path path) {
  const auto fail = [&](const std::string& cause) {
    return fail_with(ErrorCode::Io, "create gateway log " + path.string() + ": " + cause);
  };
  if (path.has_parent_path()) {
    // The log's folder holds nothing else, and nobody else has reason to look into it.
    if (auto made = kernel::util::create_dir_private_if_missing(path.parent_path()); !made) {
      return fail(made.error().code ? made.error().code.message() : made.error().cause);
    }
  }
  detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kGatewayLogMode));
  if (!fd.valid()) {
    if (errno != EEXIST) return fail(detail::last_os_text());
    // An existing log must be a plain file: a link could point the appends anywhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(detail::last_os_text());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  } else {
    // The mode is set again in case the file-creation mask took bits away from the owner.
    if (::fchmod(fd.get(), kGatewayLogMode) != 0 || !detail::sync_fd(fd.get())) return fail(detail::last_os_text());
    fd.reset();
    if (path.has_parent_path() && !detail::sync_directory(path.parent_path())) return fail(detail::last_os_text());
  }
  return FileMirvakGatewayWal(std::move(path));
}

std::expected<std::vector<wire::MirvakGatewayFact>, Error> FileMirvakGatewayWal::load() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    detail::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() || !detail::read_all(fd.get(), text)) {
      return fail_with(ErrorCode::Io, "read gateway log " + path_.string() + ": " + detail::last_os_text());
    }
  }
  auto lines = detail::split_store_lines(text, reads_as_gateway_fact);
  if (!lines.torn.empty()) detail::notice_torn_tail(path_, lines.torn.size());
  std::vector<wire::MirvakGatewayFact> facts;
  facts.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    auto fact = wire::read_gateway_fact(line.text);
    if (!fact) {
      return fail_with(fact.error().code(), "gateway log " + path_.string() + " line " + std::to_string(line.number) +
                                                ": " + fact.error().message());
    }
    facts.push_back(std::move(*fact));
  }
  return facts;
}

std::expected<void, Error> FileMirvakGatewayWal::append(const wire::MirvakGatewayFact& fact) const {
  const auto fail = [&](const std::string& cause, ErrorCode code = ErrorCode::Io) {
    return fail_with(code, "append gateway log " + path_.string() + ": " + cause);
  };
  auto line = wire::write_gateway_fact(fact);
  if (!line) return fail(line.error().message(), line.error().code());
  line->push_back('\n');
  std::lock_guard lock(mutex_);
  if (auto appended = detail::append_store_line(path_, *line, reads_as_gateway_fact); !appended) {
    return fail(appended.error());
  }
  return {};
}

}  // namespace mirvak::app::companion::gateway
