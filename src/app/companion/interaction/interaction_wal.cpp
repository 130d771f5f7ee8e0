// Private JSON Lines log of companion interactions.
#include "app/companion/interaction/interaction_wal.hpp"

#include "adapters/detail/jsonl_file.hpp"

namespace mirvak::app::companion::interaction {

namespace detail = adapters::detail;

namespace {

// Stores interaction facts as one line of JSON each and reads them back in file order. Opening
// creates the file; after that, every load and append works from the path under one mutex, so a
// load never sees half of an append made through the same object. The check here tells the store
// helpers whether a line parses, and reading and appending both pass it.
bool reads_as_fact(std::string_view line) { return wire::read_interaction_fact(line).has_value(); }

}  // namespace

std::expected<InteractionWal, app::Error> InteractionWal::open(std::filesystem::path path) {
  const auto fail = [&](const std::string& cause) {
    return fail_with(ErrorCode::Io, "create interaction log " + path.string() + ": " + cause);
  };
  if (auto made = detail::create_store_file(path); !made) return fail(made.error());
  return InteractionWal(std::move(path));
}

std::expected<std::vector<wire::InteractionFact>, app::Error> InteractionWal::load() const {
  std::expected<std::string, std::string> text;
  {
    // Held just for the read; parsing works on the text in memory, so appends need not wait for
    // it.
    std::lock_guard lock(mutex_);
    text = detail::read_store_text(path_);
  }
  if (!text) return fail_with(ErrorCode::Io, "read interaction log " + path_.string() + ": " + text.error());
  auto lines = detail::split_store_lines(*text, reads_as_fact);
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
  // A fact that cannot be serialised keeps its own error code instead of Io, and the file has not
  // been touched yet.
  if (!line) return fail(line.error().message(), line.error().code());
  line->push_back('\n');
  std::lock_guard lock(mutex_);
  if (auto appended = detail::append_store_line(path_, *line, reads_as_fact); !appended) {
    return fail(detail::store_append_text(appended.error()));
  }
  return {};
}

}  // namespace mirvak::app::companion::interaction
