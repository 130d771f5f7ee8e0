// Private JSON Lines log of the mobile gateway.
#include "app/companion/gateway/gateway_wal.hpp"

#include <sys/stat.h>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"

namespace mirvak::app::companion::gateway {

namespace detail = adapters::detail;

namespace {

// Keeps gateway facts in a text file, one encoded fact per line, and reads them back in order.
// open makes sure the path is a plain file before an object exists; append and load then share
// that path and one lock, so a read does not meet a half-written line from this object. This
// predicate tells the store helpers whether a line is a readable fact.
bool reads_as_gateway_fact(std::string_view line) { return wire::read_gateway_fact(line).has_value(); }

}  // namespace

std::expected<FileMirvakGatewayWal, Error> FileMirvakGatewayWal::open(std::filesystem::path path) {
  const auto fail = [&](const std::string& cause) {
    return fail_with(ErrorCode::Io, "create gateway log " + path.string() + ": " + cause);
  };
  // A false value means the file was already there, and only then is its type checked. The check
  // uses lstat because stat would follow a link and report its target.
  auto made = detail::create_store_file(path);
  if (!made) return fail(made.error());
  if (!*made) {
    // An existing log must be a plain file: a link could point the appends anywhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(detail::last_os_text());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  }
  return FileMirvakGatewayWal(std::move(path));
}

std::expected<std::vector<wire::MirvakGatewayFact>, Error> FileMirvakGatewayWal::load() const {
  std::expected<std::string, std::string> text;
  {
    // The lock covers only the read; the parsing below works on a private copy of the text and
    // does not hold up append.
    std::lock_guard lock(mutex_);
    text = detail::read_store_text(path_);
  }
  if (!text) return fail_with(ErrorCode::Io, "read gateway log " + path_.string() + ": " + text.error());
  auto lines = detail::split_store_lines(*text, reads_as_gateway_fact);
  std::vector<wire::MirvakGatewayFact> facts;
  facts.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    // The predicate above gave only a yes or no, so each line is parsed again here for its fact.
    // One bad line fails the whole load rather than leaving a gap in the history.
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
    return fail(detail::store_append_text(appended.error()));
  }
  return {};
}

}  // namespace mirvak::app::companion::gateway
