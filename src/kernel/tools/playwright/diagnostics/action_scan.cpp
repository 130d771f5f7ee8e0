// The browser actions that failed in a trace, and the errors the browser raised.
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/trace_archive.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Reads trace events line by line and condenses them into small, deduplicated JSON records for a
// failure report. For actions, a "before" event is held by its call id until the matching "after"
// shows whether it succeeded; failures become records, and "error" events give weaker frontier
// records used only when no failed action was found. A separate walk collects console and page
// errors. Text taken from the trace is filtered or shortened before it enters a record, and both
// walks stop once their record limit is reached.
constexpr std::array<std::string_view, 6> kFrontierSecretWords{"password", "secret",        "token",
                                                               "cookie",   "authorization", "bearer"};

bool action_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool action_is_alnum(char c) { return action_is_letter(c) || (c >= '0' && c <= '9'); }

// A missing or non-numeric time gives the fallback, so an "after" event without endTime takes the
// start time and yields a duration of 0.
double action_time(const Json& event, std::string_view key, double fallback) {
  const Json* m = json_member(event, key);
  return m != nullptr && m->is_number() ? m->get<double>() : fallback;
}

// An event without a message is searched as empty text and so counts as "error".
std::string action_failure_kind(const Json& event) {
  const std::string lower = ascii_lowered(trace_message(event).value_or(""));
  return lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos ? "timeout"
                                                                                                    : "error";
}

// Joins the two halves of a call: name, parameters and stack come from `before`, the end time from
// `after`. Returns nothing when no acceptable name can be found, and the caller then ignores the
// call altogether.
std::optional<Json> action_record(const Json& before, const Json& after, std::string_view workspace,
                                  std::string_view working_directory) {
  const std::string* method = json_string(before, "method");
  if (method == nullptr) return std::nullopt;
  std::string name = *method;
  // A step carries its action in the title, of which only the first line is used: "click\nmore
  // text" gives "click".
  if (ascii_iequals(name, "step")) {
    const std::string* title = json_string(before, "title");
    if (title == nullptr) return std::nullopt;
    name = title->substr(0, title->find('\n'));
  }
  if (name.empty() || name.size() > 40) return std::nullopt;
  // Only plain letters pass, so a title such as "Fill the form" or "page.goto" is rejected because
  // of its spaces or dot.
  for (char c : name) {
    if (!action_is_letter(c)) return std::nullopt;
  }
  const double start = action_time(before, "startTime", 0.0);
  const double end = action_time(after, "endTime", start);
  const double span = end - start;
  // Negative, infinite and NaN spans become 0. The cap at 1e18 keeps the value inside the range of
  // uint64_t, since converting a larger double would be undefined.
  const std::uint64_t duration = std::isfinite(span) && span > 0 ? static_cast<std::uint64_t>(std::min(span, 1e18)) : 0;
  Json record{{"action", ascii_lowered(name)}, {"duration_ms", duration}};
  if (const Json* params = json_object(before, "params")) {
    if (const std::string* selector = json_string(*params, "selector");
        selector != nullptr && !selector->empty() && selector->size() <= 128) {
      // Only simple selectors such as "#save-button" are kept. One holding spaces, quotes,
      // brackets or "=" is left out, while the record itself is still returned.
      bool ok = true;
      for (char c : *selector) {
        if (!action_is_alnum(c) && c != '#' && c != '-' && c != '.' && c != ':' && c != '_') ok = false;
      }
      if (ok) record["selector"] = *selector;
    }
  }
  if (auto location = trace_stack_location(before, workspace, working_directory)) record["location"] = *location;
  return record;
}

/// "locator(…)" up to its matching parenthesis, quotes respected.
std::optional<std::string_view> action_locator_frontier(std::string_view message) {
  // Scanning starts at start + 7, the index of the opening parenthesis itself, so depth becomes 1
  // on the first step. For "locator('a)b').first()" the parenthesis inside the quotes is skipped
  // and the result is "locator('a)b')". An unclosed call gives nothing.
  const auto start = message.find("locator(");
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = start + 7; i < message.size(); ++i) {
    const char c = message[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return message.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// Salvages an action from the error text alone. It needs both a "locator.<name>" call and a
// "locator(...)" expression in the message, and gives up when either is absent, too long or holds
// unexpected characters.
std::optional<Json> action_frontier_record(const Json& event, std::string_view workspace,
                                           std::string_view working_directory) {
  const auto message = trace_message(event);
  if (!message) return std::nullopt;
  const auto at = message->find("locator.");
  if (at == std::string::npos) return std::nullopt;
  // "locator." is 8 characters long, so for "locator.click: Timeout" the scan covers "click" and
  // length is 5.
  std::size_t end = at + 8;
  while (end < message->size() && action_is_alnum((*message)[end])) ++end;
  const std::size_t length = end - (at + 8);
  if (length == 0 || length > 40) return std::nullopt;
  const auto frontier = action_locator_frontier(*message);
  if (!frontier || frontier->size() > 192) return std::nullopt;
  // One character outside letters, digits and this short list rejects the whole record; the
  // locator is never trimmed to fit.
  for (char c : *frontier) {
    if (!action_is_alnum(c) && std::string_view(" \"#'()-.:=[]_").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  // The words match anywhere in the lower-cased locator, so "#accessToken" drops the record just
  // as "token" would.
  const std::string lower = ascii_lowered(*frontier);
  for (const auto word : kFrontierSecretWords) {
    if (lower.find(word) != std::string::npos) return std::nullopt;
  }
  const auto location = trace_stack_location(event, workspace, working_directory);
  return Json{{"evidence_kind", "terminal_error_frontier"},
              {"action", ascii_lowered(message->substr(at + 8, length))},
              {"locator_frontier", std::string(*frontier)},
              {"location", location ? Json(*location) : Json(nullptr)},
              {"failure", action_failure_kind(event)}};
}

/// Appends `record` unless an equal one is held; equal means the same compact text.
bool action_append_distinct(Json& list, std::set<std::string>& seen, Json record) {
  // Object keys are kept sorted, so equal records give equal text whatever order their members
  // were added in. Any difference, even in duration_ms alone, makes a record distinct.
  if (!seen.insert(record.dump()).second) return false;
  list.push_back(std::move(record));
  return true;
}

}  // namespace

// The calls map and last_success belong to one trace entry, while the result lists and their seen
// sets span the whole walk.
Json action_diagnostics_from_attachments(std::string_view workspace, std::string_view working_directory,
                                         const std::set<std::string>& attachment_paths) {
  Json failed = Json::array();
  Json frontiers = Json::array();
  std::set<std::string> failed_seen;
  std::set<std::string> frontier_seen;
  std::map<std::string, Json> calls;
  Json last_success = nullptr;
  TraceWalkVisitor visitor;
  // Call ids are matched within one entry only. Without this reset, an "after" could pair with a
  // "before" from another trace, or a failure could cite a success from a different one.
  visitor.on_entry = [&] {
    calls.clear();
    last_success = nullptr;
  };
  visitor.on_line = [&](std::string_view line) {
    auto event = parse_trace_event(line);
    if (!event) return TraceLineStep::proceed;
    const std::string* type = json_string(*event, "type");
    if (type == nullptr) return TraceLineStep::proceed;
    const std::string* call_id = json_string(*event, "callId");
    if (*type == "before" && call_id != nullptr) {
      // The id is copied first because call_id points into the event that the next line moves
      // away. A repeated id replaces the earlier "before".
      const std::string id = *call_id;
      calls.insert_or_assign(id, std::move(*event));
    } else if (*type == "after" && call_id != nullptr) {
      // An "after" whose "before" was not seen in this entry has no name or start time to report,
      // so it is skipped.
      const auto before = calls.find(*call_id);
      if (before == calls.end()) return TraceLineStep::proceed;
      auto record = action_record(before->second, *event, workspace, working_directory);
      if (!record) return TraceLineStep::proceed;
      // The mere presence of an "error" member marks failure, even if its value is null. A success
      // is only remembered, to be attached to the next failure as its last_successful_action.
      if (json_member(*event, "error") == nullptr) {
        last_success = std::move(*record);
        return TraceLineStep::proceed;
      }
      (*record)["failure"] = action_failure_kind(*event);
      (*record)["last_successful_action"] = last_success;
      action_append_distinct(failed, failed_seen, std::move(*record));
      // Only failed actions end the walk. Full frontiers merely stop growing, because a failed
      // action found later would still replace them in the result.
      if (failed.size() >= kFailedActionLimit) return TraceLineStep::stop;
    } else if (*type == "error" && frontiers.size() < kFailedActionLimit) {
      if (auto record = action_frontier_record(*event, workspace, working_directory)) {
        action_append_distinct(frontiers, frontier_seen, std::move(*record));
      }
    }
    return TraceLineStep::proceed;
  };
  walk_trace_lines(workspace, working_directory, attachment_paths, ".trace", visitor);
  // The two kinds are never mixed: one failed action is enough to discard every frontier record.
  return failed.empty() ? frontiers : failed;
}

// Collects console messages of level "error" and uncaught page errors in the order the trace gives
// them. The seen set spans all attachments, so an error repeated in several traces with the same
// position is listed once.
Json browser_diagnostics_from_attachments(std::string_view workspace, std::string_view working_directory,
                                          const std::set<std::string>& attachment_paths) {
  Json records = Json::array();
  std::set<std::string> seen;
  TraceWalkVisitor visitor;
  visitor.on_line = [&](std::string_view line) {
    const auto event = parse_trace_event(line);
    if (!event) return TraceLineStep::proceed;
    const std::string* type = json_string(*event, "type");
    const std::string* method = json_string(*event, "method");
    std::string kind;
    std::optional<std::string> message;
    if (type != nullptr && *type == "console") {
      const std::string* level = json_string(*event, "messageType");
      if (level == nullptr || *level != "error") return TraceLineStep::proceed;
      kind = "console_error";
      if (const std::string* text = json_string(*event, "text")) message = *text;
    } else if ((type != nullptr && (ascii_iequals(*type, "pageerror") || ascii_iequals(*type, "page-error"))) ||
               (method != nullptr && ascii_iequals(*method, "pageerror"))) {
      kind = "page_error";
      message = trace_message(*event);
    } else {
      return TraceLineStep::proceed;
    }
    // A record needs a message; a console error without string text is dropped, whereas a missing
    // location only leaves null fields.
    if (!message) return TraceLineStep::proceed;
    // The position may sit on the event itself or inside its params; the event's own is preferred.
    const Json* location = json_object(*event, "location");
    if (location == nullptr) {
      if (const Json* params = json_object(*event, "params")) location = json_object(*params, "location");
    }
    // Negative, fractional or absent numbers become null.
    const auto number = [&](std::string_view key) -> Json {
      const Json* m = location != nullptr ? json_member(*location, key) : nullptr;
      const auto value = m != nullptr ? json_unsigned(*m) : std::nullopt;
      return value ? Json(*value) : Json(nullptr);
    };
    const std::string* url = location != nullptr ? json_string(*location, "url") : nullptr;
    Json record{{"kind", kind},
                {"message", truncate(*message, 1200)},
                {"url", url != nullptr ? Json(sanitize_url(*url)) : Json(nullptr)},
                {"line", number("lineNumber")},
                {"column", number("columnNumber")}};
    action_append_distinct(records, seen, std::move(record));
    return records.size() >= kBrowserRecordLimit ? TraceLineStep::stop : TraceLineStep::proceed;
  };
  walk_trace_lines(workspace, working_directory, attachment_paths, ".trace", visitor);
  return records;
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
