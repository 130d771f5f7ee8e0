// Message filling and numbered line reading for the workflow journal checks.
#include "app/workflow_run/journal_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/json/document.hpp"

namespace mirvak::app::workflow_run {

// Fills message patterns and reads a journal into numbered lines. Filling is one pass from left to
// right that does not rescan inserted text, so a value containing "{}" stays as it is. Surplus
// values are dropped and surplus places stay: "{} of {}" with only "a" gives "a of {}".
std::string fill_text_list(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t next = 0;
  for (auto value : values) {
    auto at = pattern.find("{}", next);
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(next, at - next));
    out.append(value);
    next = at + 2;
  }
  out.append(pattern.substr(next));
  return out;
}

std::expected<std::vector<NumberedLine>, Error> read_numbered_journal_lines(const std::filesystem::path& journal) {
  std::string text;
  {
    auto fd = adapters::detail::open_read(journal);
    if (!fd) {
      if (fd.error().missing()) return std::vector<NumberedLine>{};
      return fail_with(ErrorCode::Io, std::move(fd.error().text));
    }
    if (!adapters::detail::read_all(fd->get(), text)) {
      return fail_with(ErrorCode::Io, adapters::detail::last_os_text());
    }
  }
  // The callback tells the splitter whether a line is whole JSON.
  auto split = adapters::detail::split_store_lines(
      text, [](std::string_view line) { return kernel::json::parse(line).has_value(); });
  std::vector<NumberedLine> out;
  out.reserve(split.lines.size());
  for (const auto& line : split.lines) out.push_back({line.number - 1, std::string(line.text)});
  return out;
}

}  // namespace mirvak::app::workflow_run
