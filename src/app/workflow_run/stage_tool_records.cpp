// Reading a child's tool calls back and judging them.
#include "app/workflow_run/stage_tool_records.hpp"

#include <limits>
#include <set>
#include <sstream>

#include "adapters/detail/posix_file.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::app::workflow_run {

namespace wf = kernel::model::workflow;
using wf::GateVerdict;

// Reads the whole journal into memory, then parses it line by line and keeps only the tool calls.
// A failure travels inside the returned value, and `judge_tool_records` turns it into a failed
// verdict, so an unreadable journal cannot pass a gate.
StageToolRecords read_stage_tool_journal(const std::filesystem::path& child_folder) {
  const auto path = child_folder / "journal.jsonl";
  auto fd = adapters::detail::open_read(path);
  if (!fd) return fail_with(ErrorCode::Io, "read stage Tool journal '" + path.string() + "': " + fd.error().text);
  std::string text;
  if (!adapters::detail::read_all(fd->get(), text)) {
    return fail_with(ErrorCode::Io, "read stage Tool journal '" + path.string() + "': read failed");
  }
  std::istringstream in(std::move(text));
  std::vector<StageToolRecord> records;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted before they are skipped, so the number in an error is the line's
    // real position in the file.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto entry = kernel::json::from_json_direct<kernel::model::JournalEntryFull>(line);
    if (!entry) {
      // A crash can leave the last line torn; the journal's own loader sets it aside the same way.
      if (in.peek() == std::char_traits<char>::eof()) break;
      // More text follows the bad line, so it is not a torn tail. Even one blank line after it
      // leads here. Failing the whole read keeps a gap from hiding a call that a gate depends on.
      return fail_with(ErrorCode::InvalidRecord, "parse stage Tool journal '" + path.string() + "' line " +
                                                     std::to_string(number) + ": " + entry.error().message);
    }
    if (const auto* call = std::get_if<kernel::model::AssistantToolCalls>(&entry->payload)) {
      records.push_back(StageToolRecord{call->name, call->result, call->args});
    }
  }
  return records;
}

// The counters are listed by name here and again in `read_child_progress`; a counter added to the
// metrics must be added in both places or it is silently left out.
void add_stage_metrics(wf::StageMetrics& into, const wf::StageMetrics& more) {
  into.turns = kernel::util::saturating_add(into.turns, more.turns);
  into.tool_calls = kernel::util::saturating_add(into.tool_calls, more.tool_calls);
  into.tool_errors = kernel::util::saturating_add(into.tool_errors, more.tool_errors);
  into.llm_errors = kernel::util::saturating_add(into.llm_errors, more.llm_errors);
  into.action_rejections = kernel::util::saturating_add(into.action_rejections, more.action_rejections);
  into.action_boundary_episodes =
      kernel::util::saturating_add(into.action_boundary_episodes, more.action_boundary_episodes);
}

// `cursor` is the number of entries already counted. With 5 entries, cursor 3 sums indexes 3 and
// 4, cursor 5 sums nothing and cursor 6 fails. `entries` is the journal's full length, so passing
// it back as the next cursor counts only what was appended since.
std::expected<ChildProgress, Error> read_child_progress(const std::filesystem::path& child_folder,
                                                        const std::string& child_id, std::uint64_t cursor) {
  auto loaded = adapters::FsWal::load_entries(child_folder);
  if (!loaded) return fail_with(ErrorCode::Io, loaded.error().to_string());
  ChildProgress progress;
  progress.entries = loaded->size();
  // Without this check a cursor past the end would skip the loop and look like a child that made
  // no progress.
  if (cursor > progress.entries) {
    return fail_with(ErrorCode::ChildCursorPastJournal, "Workflow child '" + child_id + "' durable cursor " +
                                                            std::to_string(cursor) + " exceeds " +
                                                            std::to_string(progress.entries) + " entries");
  }
  for (std::size_t i = static_cast<std::size_t>(cursor); i < loaded->size(); ++i) {
    const auto& entry = (*loaded)[i];
    const auto& delta = entry.stats_delta;
    if (!delta) continue;
    // The closing summary repeats the whole run's counters; the entries before it already hold them.
    if (const auto* meta = std::get_if<kernel::model::JournalMetaFull>(&entry.payload);
        meta != nullptr && kernel::model::journal_meta_tag(*meta) == "session_end") {
      continue;
    }
    auto& m = progress.metrics;
    m.turns = kernel::util::saturating_add(m.turns, delta->turns);
    m.tool_calls = kernel::util::saturating_add(m.tool_calls, delta->tool_calls);
    m.tool_errors = kernel::util::saturating_add(m.tool_errors, delta->tool_errors);
    m.llm_errors = kernel::util::saturating_add(m.llm_errors, delta->llm_errors);
    m.action_rejections = kernel::util::saturating_add(m.action_rejections, delta->action_rejections);
    m.action_boundary_episodes =
        kernel::util::saturating_add(m.action_boundary_episodes, delta->action_boundary_episodes);
  }
  return progress;
}

// Finds the newest call of the tool, checks its status, then looks for later calls that make it
// stale. The first check that fails decides the verdict's text.
GateVerdict judge_tool_records(const StageToolRecords& records, const std::string& tool, const std::string& status,
                               const std::vector<std::string>& invalidated_by) {
  if (!records) return GateVerdict::fail("tool_result: " + records.error().message());
  const auto& list = *records;
  // The list's size stands for "not found", which also covers an empty list.
  std::size_t matched = list.size();
  // Searching from the end makes the latest call decide: an earlier success does not count once
  // the same tool has run again with another status.
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].tool == tool) {
      matched = i;
      break;
    }
  }
  if (matched == list.size()) {
    return GateVerdict::fail("tool_result: required Tool '" + tool + "' was not observed in the current stage");
  }
  const auto& record = list[matched];
  if (!record.result) {
    return GateVerdict::fail("tool_result: Tool '" + tool + "' was observed without a recorded result");
  }
  auto parsed = kernel::json::parse_value(*record.result);
  if (!parsed) {
    return GateVerdict::fail("tool_result: Tool '" + tool + "' returned non-JSON evidence: " + parsed.error().message);
  }
  // The order matters: `status` is indexed only once the value is known to be an object that holds
  // it as a string.
  if (!parsed->is_object() || !parsed->contains("status") || !(*parsed)["status"].is_string()) {
    return GateVerdict::fail("tool_result: Tool '" + tool + "' result has no top-level string status");
  }
  const std::string actual = (*parsed)["status"].get<std::string>();
  if (actual != status) {
    // The suffix only enriches the message; without a usable diagnostic it stays empty and the
    // gate fails all the same.
    std::string suffix;
    const auto found = parsed->find("primary_diagnostic");
    if (found != parsed->end() && found->is_object()) {
      nlohmann::json picked = nlohmann::json::object();
      for (const char* key : {"code", "phase", "location", "message", "repair_scope", "cause"}) {
        if (found->contains(key)) picked[key] = (*found)[key];
      }
      auto text = kernel::json::value_text(picked);
      if (text) suffix = "; primary_diagnostic=" + std::string(kernel::text::truncate_scalars(*text, 2048));
    }
    return GateVerdict::fail("tool_result: Tool '" + tool + "' latest status is '" + actual + "' (expected '" + status +
                             "')" + suffix);
  }
  const std::set<std::string, std::less<>> invalidating(invalidated_by.begin(), invalidated_by.end());
  // Only calls after the match count, by tool name and whatever they returned. With "edit"
  // invalidating, edit then check passes, while check then edit fails. Listing `tool` itself has
  // no effect, since no later call of it exists.
  for (std::size_t i = matched + 1; i < list.size(); ++i) {
    if (invalidating.contains(list[i].tool)) {
      return GateVerdict::fail("tool_result: Tool '" + tool + "' reached status '" + status +
                               "' before invalidating Tool '" + list[i].tool + "'; rerun '" + tool +
                               "' against the current project state");
    }
  }
  return GateVerdict::pass();
}

namespace {

// Only an explicit boolean false excludes a call. A missing result, unreadable JSON or an absent
// or non-boolean flag counts as dispatched, so doubtful calls stay among the observed paths.
bool dispatched(const StageToolRecord& record) {
  if (!record.result) return true;
  auto parsed = kernel::json::parse_value(*record.result);
  if (!parsed || !parsed->is_object()) return true;
  const auto facts = parsed->find("confirmed_facts");
  if (facts == parsed->end() || !facts->is_object()) return true;
  const auto flag = facts->find("dispatched");
  return !(flag != facts->end() && flag->is_boolean() && !flag->get<bool>());
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A "path" argument, or the path a scoped call names through its scope and relative part.
std::optional<std::string> file_target(const nlohmann::json& args) {
  // A string "path" wins even when scope and relative are given too.
  if (auto path = string_arg(args, "path")) return path;
  auto scope = string_arg(args, "scope");
  auto relative = string_arg(args, "relative");
  if (!scope || !relative) return std::nullopt;
  std::string base = *scope;
  if (base.ends_with("/**")) base.resize(base.size() - 3);
  if (base.empty() || base == "**") return *relative;
  return base + "/" + *relative;
}

}  // namespace

// Sets supply the order and drop duplicates. A path can appear in both lists, and tools not named
// here contribute nothing.
ObservedPaths observed_paths(const std::vector<StageToolRecord>& records) {
  std::set<std::string> reads, writes;
  for (const auto& record : records) {
    if (!dispatched(record)) continue;
    const auto& args = record.arguments;
    if (record.tool == "write_file" || record.tool == "edit") {
      if (auto target = file_target(args)) writes.insert(*target);
    } else if (record.tool == "read_file") {
      if (auto target = file_target(args)) reads.insert(*target);
    } else if (record.tool == "glob") {
      // With both arguments present only the path is recorded; the pattern, kept as written and
      // not expanded, is the fallback.
      if (auto path = string_arg(args, "path")) {
        reads.insert(*path);
      } else if (auto pattern = string_arg(args, "pattern")) {
        reads.insert(*pattern);
      }
    } else if (record.tool == "grep" || record.tool == "list_dir") {
      // A missing or non-string path is recorded as ".", so the call still leaves a read behind.
      reads.insert(string_arg(args, "path").value_or("."));
    }
  }
  return ObservedPaths{{reads.begin(), reads.end()}, {writes.begin(), writes.end()}};
}

}  // namespace mirvak::app::workflow_run
