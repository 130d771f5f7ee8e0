// The first scenario of the crash harness: a headless run with write_file, bash (whose output is long
// enough to be stored as a content blob) and task_create, then the REPL resuming that session with
// task_update. After each kill a later start opens the workspace's
// session through the REPL ("status?", answered by the model) and the harness checks:
//   - every write to a journal or event log that the killed program completed is still there, in order
//     ("lost");
//   - every journal line reads as an entry, the event log verifies, no private file is half-written or
//     open to group or others, no workspace file is half-written ("corrupt");
//   - every tool call the journal records as completed has its effect in the workspace ("lost");
//   - the task list equals the one the journal's completed task calls make ("task lists");
//   - the REPL resumed the session, or refused it with its notice because a tool call's outcome is
//     unknown, or found no session because the kill came before the journal; it answered either way;
//   - no temporary is left in the workspace or in any session folder; the folder of a session killed
//     before its journal is gone ("temporaries").
// The later start comes at once: whatever a kill leaves must not wait for time to pass before it is
// cleared. A folder the kill left without a journal, which the product keeps for two minutes since a
// child session may be creating it, is counted as the later start leaves it, then made old: it must go
// at the next sweep.
// Every third kill has a second writer: a `mirvak run` of another workspace in the same home, started
// while the killed program runs, which must end well with its own session whole.
// Besides the kills, each run of the scenario checks once:
//   - two writers: a REPL started while a run streams into its session leaves that session to the run
//     and starts its own; both records stay whole and the later start works;
//   - damaged stores of a whole session: a junk line in the middle of the event log leaves the session
//     as it is, with a notice naming the log and line, and a new session starts; a last line torn
//     inside a multi-byte character, in the journal or the event log, is set aside and the session
//     resumed.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "adapters/fs_content_blob.hpp"
#include "crash/harness.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/task.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::crash {
namespace {

using test_support::Reply;

constexpr const char* kNotes = "notes/out.txt";
constexpr const char* kNotesText = "hello\n";
constexpr const char* kShellFile = "two.txt";
constexpr const char* kShellText = "two\n";
constexpr const char* kTaskSubject = "Check the notes";
constexpr const char* kReopened = "Reopened.";

enum class Part { run, resume };

std::vector<Reply> script_of(Part part) {
  using mirvak::test_support::streamed_text_answer;
  using mirvak::test_support::streamed_tool_call;
  if (part == Part::run) {
    return {
        streamed_tool_call("write_file", nlohmann::json{{"path", kNotes}, {"content", kNotesText}}.dump(), "call_1"),
        streamed_tool_call("bash", nlohmann::json{{"command", "echo two > two.txt; seq 1 6000"}}.dump(), "call_2"),
        streamed_tool_call("task_create", nlohmann::json{{"subject", kTaskSubject}, {"activeForm", "Checking"}}.dump(),
                           "call_3"),
        streamed_text_answer("Done.")};
  }
  return {
      streamed_tool_call("task_update", nlohmann::json{{"taskId", "t-1"}, {"status", "completed"}}.dump(), "call_4"),
      streamed_text_answer("Finished.")};
}

Launch part_launch(Part part, std::optional<KillPoint> kill_at, fs::path kill_log) {
  if (part == Part::run) return {{"run", "write the notes, check them and plan"}, "", kill_at, std::move(kill_log)};
  return {{}, "finish the plan\n", kill_at, std::move(kill_log)};
}

// The marker files of a whole session, with its id and workspace as "{session}" and "{workspace}".
using Markers = std::map<std::string, std::string>;

void check_private_files(const fs::path& folder, const fs::path& ws, const Markers& markers, Findings& f) {
  for (const auto& [name, pattern] : markers) {
    const std::string expected = replace_all(replace_all(pattern, "{session}", folder.filename().string()),
                                             "{workspace}", fs::canonical(ws).string());
    if (fs::exists(folder / name) && read_file(folder / name) != expected) {
      f.add(f.corrupt, "corrupt: " + name + " is half-written");
    }
  }
  if (fs::exists(folder / "tasks.json")) {
    auto list =
        mirvak::kernel::json::from_json<mirvak::kernel::model::TaskStoreSchema>(read_file(folder / "tasks.json"));
    if (!list) f.add(f.corrupt, "corrupt: tasks.json: " + list.error().message);
  }
  const fs::path blobs = folder / "content-blobs";
  if (fs::is_directory(blobs)) {
    auto store = mirvak::adapters::FsContentBlobStore::open(blobs, 67108864, 65536);
    for (const auto& e : fs::directory_iterator(blobs)) {
      const std::string id = e.path().filename().string();
      if (id.starts_with(".pending-") || !store) continue;
      if (auto ref = store->stat(id); !ref) f.add(f.corrupt, "corrupt: blob " + id + ": " + ref.error().to_string());
    }
  }
}

// The tool calls the journal records as completed: the terminal records ("call_id", "name", "args" and an
// execution receipt), in journal order.
struct CompletedCall {
  std::string name;
  nlohmann::json args;
};

std::vector<CompletedCall> completed_calls(const fs::path& folder) {
  std::vector<CompletedCall> calls;
  for (const auto& line : split_lines(read_file(folder / "journal.jsonl"))) {
    const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object()) continue;
    const auto payload = entry.value("payload", nlohmann::json::object());
    if (!payload.is_object() || !payload.contains("call_id")) continue;
    const auto name = payload.value("name", nlohmann::json());
    const auto execution = payload.value("execution", nlohmann::json());
    if (!name.is_string() || !execution.is_object() || execution.value("outcome", nlohmann::json()) != "completed")
      continue;
    calls.push_back({name.get<std::string>(), payload.value("args", nlohmann::json::object())});
  }
  return calls;
}

void check_effects(const fs::path& folder, const fs::path& ws, Findings& f) {
  // A workspace file is written whole or not at all, whatever the journal says.
  if (fs::exists(ws / kNotes) && read_file(ws / kNotes) != kNotesText) {
    f.add(f.corrupt, std::string("corrupt: ") + kNotes + " is half-written");
  }
  for (const auto& call : completed_calls(folder)) {
    if (call.name == "write_file" && read_file(ws / kNotes) != kNotesText)
      f.add(f.lost, "lost: the effect of write_file");
    if (call.name == "bash" && read_file(ws / kShellFile) != kShellText) f.add(f.lost, "lost: the effect of bash");
  }
}

// The task list the journal's completed task calls make, by the rules the script needs: a create adds
// the next id unless the subject is taken, an update sets the status of a task that is not completed.
std::vector<std::string> journal_tasks(const fs::path& folder) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> tasks;  // id, subject, status
  for (const auto& call : completed_calls(folder)) {
    if (call.name == "task_create") {
      const std::string subject = call.args.value("subject", "");
      bool taken = false;
      for (const auto& t : tasks) taken = taken || t.second.first == subject;
      if (!taken) tasks.push_back({"t-" + std::to_string(tasks.size() + 1), {subject, "pending"}});
    } else if (call.name == "task_update") {
      for (auto& t : tasks) {
        if (t.first == call.args.value("taskId", "") && t.second.second != "completed") {
          t.second.second = call.args.value("status", t.second.second);
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.first + " " + t.second.first + " " + t.second.second);
  return out;
}

std::vector<std::string> stored_tasks(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder / "tasks.json")) return out;
  auto list = mirvak::kernel::json::from_json<mirvak::kernel::model::TaskStoreSchema>(read_file(folder / "tasks.json"));
  if (!list) return {"unreadable"};
  for (const auto& t : list->tasks) out.push_back(t.id + " " + t.subject + " " + t.status);
  return out;
}

void check_task_list(const fs::path& folder, Findings& f) {
  if (!fs::exists(folder / "journal.jsonl")) return;
  const auto expected = journal_tasks(folder);
  const auto stored = stored_tasks(folder);
  if (stored == expected) return;
  std::string text = "task list of " + folder.filename().string() + ":";
  for (const auto& t : stored) text += " [" + t + "]";
  text += " while the journal gives";
  for (const auto& t : expected) text += " [" + t + "]";
  f.add(f.task_lists, text);
}

// The session of the second writer: of another workspace, and its own.
bool is_beside(const fs::path& folder) { return read_file(folder / "workspace").ends_with("/ws-beside"); }

enum class Reopening { resumed, refused, without_session };

std::optional<Reopening> reopen(const Place& place, const std::set<fs::path>& killed_folders, Findings& f) {
  bool had_journal = false;
  std::string id;
  for (const auto& folder : killed_folders) {
    if (is_beside(folder)) continue;
    if (fs::exists(folder / "journal.jsonl")) {
      had_journal = true;
      id = folder.filename().string();
    }
  }
  const Outcome r = launch(place, {{}, "status?\n", std::nullopt, {}, /*capture=*/true},
                           {mirvak::test_support::streamed_text_answer(kReopened)});
  if (r.exit_code != 0 || r.out.find(kReopened) == std::string::npos) {
    f.add(f.unexpected, "reopening ended with " + std::to_string(r.exit_code) + ": " + r.err);
    return std::nullopt;
  }
  const bool resumed = r.err.find("[mirvak] resumed latest session, ") != std::string::npos;
  const auto notice = r.err.find("[mirvak] latest session " + id + " cannot continue: ");
  if (resumed && had_journal) return Reopening::resumed;
  if (notice != std::string::npos && had_journal) {
    const std::string rest = r.err.substr(notice);
    if (rest.find(" cannot continue: tool outcome unknown for ") != std::string::npos &&
        rest.find("; starting a new session\n") != std::string::npos) {
      return Reopening::refused;
    }
  }
  if (!had_journal && !resumed && notice == std::string::npos) return Reopening::without_session;
  f.add(f.unexpected, "reopening: " + r.err);
  return std::nullopt;
}

const char* label(Reopening r) {
  static const char* const kNames[] = {"resumed", "refused", "without a session"};
  return kNames[static_cast<int>(r)];
}

// The user texts of a session's journal, in order.
std::vector<std::string> user_texts(const fs::path& folder) {
  std::vector<std::string> texts;
  for (const auto& line : split_lines(read_file(folder / "journal.jsonl"))) {
    const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object()) continue;
    const auto payload = entry.value("payload", nlohmann::json::object());
    if (payload.is_object() && payload.value("role", "") == "user" && payload["content"].is_string()) {
      texts.push_back(payload["content"].get<std::string>());
    }
  }
  return texts;
}

const char* const kRunBeside = "stream while a REPL starts";
// The run a second writer makes beside a killed program.
constexpr const char* kBeside = "write beside";
constexpr const char* kBesideAnswer = "Written beside.";

// A REPL started while a run streams into its session; empty when it went the one allowed way.
std::string two_writers() {
  test_support::TempDir dir;
  const Place place = place_in(dir.path());
  std::atomic<bool> released{false};
  Outcome beside;
  Launch run{{"run", kRunBeside}, "", std::nullopt, {}, /*capture=*/true};
  run.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>&) {
    // Until the run's first piece of its answer is in its log: it is streaming and holds its session.
    bool streaming = false;
    while (alive() && !streaming) {
      for (const auto& folder : session_folders(place)) {
        streaming = streaming || read_file(folder / "log.jsonl").find("The run ") != std::string::npos;
      }
      if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Launch repl{{}, "hello\n", std::nullopt, {}, /*capture=*/true};
    repl.io_name = "beside-";
    if (streaming) beside = launch(place, repl, {mirvak::test_support::streamed_text_answer("The REPL answers.")});
    released = true;
  };
  const Outcome ran =
      launch(place, run,
             {Reply::stream(test_support::SseStream()
                                .role()
                                .text("The run ")
                                .hold_until([&released] { return released.load(); })
                                .text("ends.")
                                .finish("stop")
                                .done())});
  if (ran.exit_code != 0 || ran.out.find("The run ends.") == std::string::npos) {
    return "the run beside a REPL ended with " + std::to_string(ran.exit_code) + ": " + ran.err;
  }
  if (beside.exit_code != 0 || beside.err.find(" is unavailable: contended") == std::string::npos ||
      beside.err.find("resumed latest session") != std::string::npos) {
    return "the REPL beside a run ended with " + std::to_string(beside.exit_code) + ": " + beside.err;
  }
  Findings f;
  const auto folders = session_folders(place);
  if (folders.size() != 2) return "two writers left " + std::to_string(folders.size()) + " sessions";
  for (const auto& folder : folders) {
    check_stores(folder, f);
    const auto texts = user_texts(folder);
    if (texts != std::vector<std::string>{kRunBeside} && texts != std::vector<std::string>{"hello"}) {
      f.add(f.corrupt, "two writers: the journal of " + folder.filename().string() + " holds " +
                           std::to_string(texts.size()) + " user texts");
    }
  }
  const Outcome later = launch(place, {{}, "status?\n", std::nullopt, {}, /*capture=*/true},
                               {mirvak::test_support::streamed_text_answer(kReopened)});
  if (later.exit_code != 0) f.add(f.unexpected, "the start after two writers ended with " + later.err);
  std::string problems;
  for (const auto& p : f.problems) problems += p + "; ";
  return problems;
}

// A store of a whole session damaged as a disk, a hand or a cut write leaves it, and how the later
// start must take it.
struct Damage {
  const char* name;
  const char* file;
  std::function<std::string(const std::string&)> damage;
  std::vector<std::string> expected;  // texts the later start's standard error must hold
  bool resumed;
};

std::vector<Damage> damages() {
  // The last line written again and cut inside a character: a torn write of a line holding one.
  auto torn_inside_a_character = [](const std::string& text) {
    const auto lines = split_lines(text);
    return text + lines.back().substr(0, lines.back().size() / 2) + "\xE2\x9C";
  };
  return {
      {"a junk middle line in the event log", "log.jsonl",
       [](const std::string& text) {
         const auto first = text.find('\n') + 1;
         return text.substr(0, first) + "this line is not an envelope\n" + text.substr(first);
       },
       {"log.jsonl: chain broken at line 2: malformed envelope: ", "; starting a new session\n"}, false},
      {"a journal line torn inside a character", "journal.jsonl", torn_inside_a_character,
       {"journal.jsonl: set aside an incomplete last line", "resumed latest session"}, true},
      {"an event log line torn inside a character", "log.jsonl", torn_inside_a_character,
       {"log.jsonl: set aside an incomplete last line", "resumed latest session"}, true},
  };
}

class SessionScenario final : public Scenario {
 public:
  std::string name() const override { return "session"; }
  // write_file replaces its file through a linked temporary; the command output is stored as a blob.
  std::set<std::string> aimed_kinds() const override { return {"linked", "blob"}; }

  // The cases run once beside the kills; empty when every one went its allowed way.
  std::string once() {
    std::string problems;
    if (auto beside = two_writers(); !beside.empty()) problems += "two writers: " + beside + "\n";
    for (const auto& d : damages()) {
      test_support::TempDir dir;
      const Place place = place_in(dir.path());
      launch(place, part_launch(Part::run, std::nullopt, {}), script_of(Part::run));
      launch(place, part_launch(Part::resume, std::nullopt, {}), script_of(Part::resume));
      const auto folders = session_folders(place);
      if (folders.size() != 1) {
        problems += std::string(d.name) + ": the whole session did not succeed\n";
        continue;
      }
      const fs::path file = *folders.begin() / d.file;
      const std::string damaged = d.damage(read_file(file));
      std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
      const Outcome r = launch(place, {{}, "status?\n", std::nullopt, {}, /*capture=*/true},
                               {mirvak::test_support::streamed_text_answer(kReopened)});
      bool went = r.exit_code == 0 && r.out.find(kReopened) != std::string::npos;
      for (const auto& text : d.expected) went = went && r.err.find(text) != std::string::npos;
      went = went && (session_folders(place).size() == 1) == d.resumed;
      if (!d.resumed) went = went && read_file(file) == damaged;
      if (!went) problems += std::string(d.name) + ": the later start ended with " + std::to_string(r.exit_code) +
                             ": " + r.err + "\n";
    }
    return problems;
  }

  std::optional<std::vector<PartPoints>> measure(std::string& why) override {
    test_support::TempDir dir;
    const Place place = place_in(dir.path());
    const Outcome run = launch(place, part_launch(Part::run, KillPoint{}, place.root / "run.log"), script_of(Part::run));
    const Outcome resume =
        launch(place, part_launch(Part::resume, KillPoint{}, place.root / "resume.log"), script_of(Part::resume));
    const auto run_log = parse_kill_log(read_file(place.root / "run.log"));
    const auto resume_log = parse_kill_log(read_file(place.root / "resume.log"));
    const auto folders = session_folders(place);
    if (run.exit_code != 0 || resume.exit_code != 0 || !run_log.points || !resume_log.points || folders.size() != 1) {
      why = "the whole session did not succeed (exit " + std::to_string(run.exit_code) + ", " +
            std::to_string(resume.exit_code) + ")";
      return std::nullopt;
    }
    const fs::path folder = *folders.begin();
    for (const char* name : {"workspace", "model", "session_kind", "contract.log"}) {
      if (!fs::exists(folder / name)) continue;
      markers_[name] = replace_all(replace_all(read_file(folder / name), folder.filename().string(), "{session}"),
                                   fs::canonical(place.workspace).string(), "{workspace}");
    }
    if (journal_tasks(folder) != std::vector<std::string>{std::string("t-1 ") + kTaskSubject + " completed"}) {
      why = "the whole session did not complete its task";
      return std::nullopt;
    }
    if (auto problems = once(); !problems.empty()) {
      why = problems;
      return std::nullopt;
    }
    return std::vector<PartPoints>{part_points(run_log), part_points(resume_log)};
  }

  KillRun run_kill(std::size_t part, KillPoint at, const fs::path& keep) override {
    test_support::TempDir dir;
    const Place place = place_in(dir.path());
    KillRun out;
    KillLog log;
    if (part == 1) {
      const fs::path whole_log = place.root / "whole.log";
      const Outcome whole = launch(place, part_launch(Part::run, KillPoint{}, whole_log), script_of(Part::run));
      if (whole.exit_code != 0) {
        out.findings.add(out.findings.unexpected, "the first part did not succeed before a kill in the second");
        return out;
      }
      log = parse_kill_log(read_file(whole_log));
    }
    const Part killed_part = part == 0 ? Part::run : Part::resume;
    const fs::path kill_log = place.root / "kill.log";
    Launch how = part_launch(killed_part, at, kill_log);
    how.capture = true;
    // Every third kill, another mirvak writes a session of its own in the same home (another workspace)
    // while the killed one runs: neither may take or sweep the other's session.
    out.second_writer = at.at % 3 == 0;
    Outcome beside;
    if (out.second_writer) {
      how.drive = [&](const std::function<bool()>&, const std::function<void(int)>&) {
        Place other = place;
        other.workspace = place.root / "ws-beside";
        fs::create_directories(other.workspace);
        Launch run{{"run", kBeside}, "", std::nullopt, {}, /*capture=*/true};
        run.io_name = "beside-";
        run.project_config = true;
        beside = launch(other, run, {mirvak::test_support::streamed_text_answer(kBesideAnswer)});
      };
    }
    const Outcome killed = launch(place, how, script_of(killed_part));
    note_ending(out, killed);
    if (out.second_writer && (beside.exit_code != 0 || beside.out.find(kBesideAnswer) == std::string::npos)) {
      out.findings.add(out.findings.unexpected,
                       "the run beside ended with " + std::to_string(beside.exit_code) + ": " + beside.err);
    }
    log = merged(std::move(log), parse_kill_log(read_file(kill_log)));

    Findings& f = out.findings;
    const auto killed_folders = session_folders(place);
    const auto reopening = reopen(place, killed_folders, f);
    if (reopening) out.reopening = label(*reopening);
    out.without_journal = folders_without_journal(killed_folders);
    QuietStderr quiet;
    check_swept_once_old(place, killed_folders, f);
    check_committed(log, f);
    for (const auto& folder : session_folders(place)) {
      check_stores(folder, f);
      check_private_modes(folder, f);
      check_no_temporaries(folder, f);
      if (is_beside(folder)) continue;
      check_private_files(folder, place.workspace, markers_, f);
      check_effects(folder, place.workspace, f);
      check_task_list(folder, f);
    }
    check_no_temporaries(place.workspace, f);
    keep_if_problems(out, place.root, keep, std::string(part == 0 ? "run-" : "resume-") + at.name());
    return out;
  }

 private:
  Markers markers_;
};

}  // namespace

std::unique_ptr<Scenario> session_scenario() { return std::make_unique<SessionScenario>(); }

}  // namespace mirvak::crash
