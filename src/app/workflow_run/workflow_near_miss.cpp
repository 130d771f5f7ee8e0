/*
 * Turns a line that opens with a workflow marker but parses as a plain entry into a text telling
 * the user how a request is written. A line that parse_entry rejects, or reads as another kind,
 * gives nullopt at once. Otherwise the first word alone decides: it is tested for wrong case, then
 * for the workflow marker, then for markers that act only inside a request.
 */
#include "app/workflow_run/workflow_near_miss.hpp"

#include "kernel/engine/workflow/workflow_entry.hpp"
#include "kernel/text/whitespace.hpp"

#include <cctype>
#include <string>

namespace mirvak::app::workflow_run {
namespace {

constexpr std::string_view kRequestForm = "@workflow:<id> @task:<task-id> <request>";

std::string_view first_word(std::string_view line) {
  const std::string_view t = kernel::text::trim(line);
  const auto end = t.find_first_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? t : t.substr(0, end);
}

}  // namespace

std::optional<std::string> workflow_request_near_miss(std::string_view line) {
  const auto entry = kernel::engine::parse_entry(line);
  if (!entry || entry->kind != kernel::engine::WorkflowEntry::Kind::Plain) return std::nullopt;
  const std::string_view word = first_word(line);
  std::string folded(word);
  // The step through unsigned char matters: std::tolower is undefined for a negative char, which a
  // UTF-8 byte can be.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (folded.starts_with("@workflow") && !word.starts_with("@workflow")) {
    // Markers are read as typed: "@Workflow:" would otherwise run as a plain turn with every tool.
    return "\"" + std::string(word) + "\" names no workflow: markers are lower case; a workflow request starts with " +
           std::string(kRequestForm) + "; the line was not sent";
  }
  if (word.starts_with("@workflow")) {
    return "\"" + std::string(word) + "\" names no workflow: a workflow request starts with " +
           std::string(kRequestForm) + ", no blank after the colon; the line was not sent";
  }
  if (word == "@restart-workflow" || word.starts_with("@repair-stage:") || word.starts_with("@task:")) {
    // Cuts just after the first colon so that the value is not echoed: "@task:42" gives "@task:",
    // while "@restart-workflow" has no colon and stays whole.
    const std::string marker(word.substr(0, word.find(':') == std::string_view::npos ? word.size() : word.find(':') + 1));
    return marker + " acts only in a workflow request, which starts with " + std::string(kRequestForm) +
           "; the line was not sent";
  }
  return std::nullopt;
}

}  // namespace mirvak::app::workflow_run
