// Private JSON Lines log of companion interactions.
#include "app/companion/interaction/interaction_wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/util/private_fs.hpp"

namespace mirvak::app::companion::interaction {

namespace detail = adapters::detail;

namespace {

constexpr mode_t kPrivateFile = 0600;

bool reads_as_fact(std::string_view line) { return wire::read_interaction_fact(line).has_value(); }

}  // namespace

std::expected<InteractionWal, app::Error> InteractionWal::open(std::filesystem::path path) {
  const auto fail = [&](const std::string& cause) {
    return fail_with(ErrorCode::Io, "create interaction log " + path.string() + ": " + cause);
  };
  if (path.has_parent_path()) {
    // The log's folder holds nothing else, and nobody else has reason to look into it.
    if (auto made = kernel::util::create_dir_private_if_missing(path.parent_path()); !made) {
      return fail(made.error().code ? made.error().code.message() : made.error().cause);
    }
  }
  detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
  if (!fd.valid()) {
    if (errno != EEXIST) return fail(detail::last_os_text());
  } else {
    // The mode is set again in case the file-creation mask took bits away from the owner.
    if (::fchmod(fd.get(), kPrivateFile) != 0 || !detail::sync_fd(fd.get())) return fail(detail::last_os_text());
    fd.reset();
    if (path.has_parent_path() && !detail::sync_directory(path.parent_path())) return fail(detail::last_os_text());
  }
  return InteractionWal(std::move(path));
}

std::expected<std::vector<wire::InteractionFact>, app::Error> InteractionWal::load() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    detail::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
      return fail_with(ErrorCode::Io, "read interaction log " + path_.string() + ": " + detail::last_os_text());
    if (!detail::read_all(fd.get(), text)) {
      return fail_with(ErrorCode::Io, "read interaction log " + path_.string() + ": " + detail::last_os_text());
    }
  }
  auto lines = detail::split_store_lines(text, reads_as_fact);
  if (!lines.torn.empty()) detail::notice_torn_tail(path_, lines.torn.size());
  std::vector<wire::InteractionFact> facts;
  facts.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    auto fact = wire::read_interaction_fact(line.text);
    if (!fact) {
      return fail_with(fact.error().code(), "interaction log " + path_.string() + " line " +
                                                std::to_string(line.number) + ": " + fact.error().message());
    }
    facts.push_back(std::move(*fact));
  }
  return facts;
}

std::expected<void, app::Error> InteractionWal::append(const wire::InteractionFact& fact) const {
  const auto fail = [&](const std::string& cause, ErrorCode code = ErrorCode::Io) {
    return fail_with(code, "append interaction log " + path_.string() + ": " + cause);
  };
  auto line = wire::write_interaction_fact(fact);
  if (!line) return fail(line.error().message(), line.error().code());
  line->push_back('\n');
  std::lock_guard lock(mutex_);
  if (auto appended = detail::append_store_line(path_, *line, reads_as_fact); !appended) return fail(appended.error());
  return {};
}

}  // namespace mirvak::app::companion::interaction
