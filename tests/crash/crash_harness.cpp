// mirvak-crash-harness: ends the real program with SIGKILL at every change it makes to a file in a
// scripted session, opens the session again through the program after each kill, and checks what the
// kill left behind.
//
//   build/tests/mirvak-crash-harness [--max-kills N] [--keep FOLDER] [--verbose]
//
// --keep copies what each kill with a problem left (home, workspace, the programs' output) into FOLDER.
//
// The session has two parts, each a program of its own against the test model server on loopback:
//   1. `mirvak run`: write_file, bash and task_create, then an answer;
//   2. the REPL resuming that session: task_update of the created task, then an answer.
// The preloaded kill-point library (kill_points.cpp) numbers every write, flush, rename and link of a
// program; the harness first runs both parts whole to count them and then kills at each point (or at N
// points spread evenly over both parts; a kill in the second part follows a whole first part). After each
// kill a later start opens the workspace's session through the REPL ("status?", answered by the model) and
// the harness checks:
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
// A kill leaves things for a later start to find, so before the reopening every file of the killed
// session is made ten minutes old, as if that start came later.
// It ends with "N kills, L lost, C corrupt, T task lists differ, R resumed, F refused, S without a
// session, K temporaries left" and exits 1 unless L, C, T and K are 0 and every reopening went as above.
#include "adapters/detail/jsonl_file.hpp"
#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_event_store.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/task.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mirvak::test_support::ModelServer;
using mirvak::test_support::Reply;
using mirvak::test_support::TempDir;

constexpr const char* kNotes = "notes/out.txt";
constexpr const char* kNotesText = "hello\n";
constexpr const char* kShellFile = "two.txt";
constexpr const char* kShellText = "two\n";
constexpr const char* kTaskSubject = "Check the notes";
constexpr const char* kReopened = "Reopened.";
constexpr auto kRunDeadline = std::chrono::seconds(60);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', at)) {
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// ---- the programs ----

enum class Part { run, resume };

std::vector<Reply> script_of(Part part) {
  using mirvak::test_support::streamed_text_answer;
  using mirvak::test_support::streamed_tool_call;
  if (part == Part::run) {
    return {streamed_tool_call("write_file", nlohmann::json{{"path", kNotes}, {"content", kNotesText}}.dump(), "call_1"),
            streamed_tool_call("bash", nlohmann::json{{"command", "echo two > two.txt"}}.dump(), "call_2"),
            streamed_tool_call("task_create", nlohmann::json{{"subject", kTaskSubject}, {"activeForm", "Checking"}}.dump(),
                               "call_3"),
            streamed_text_answer("Done.")};
  }
  return {streamed_tool_call("task_update", nlohmann::json{{"taskId", "t-1"}, {"status", "completed"}}.dump(), "call_4"),
          streamed_text_answer("Finished.")};
}

// HOME is the test root: `mirvak run` and the REPL keep their sessions in root/.mirvak alike.
struct Place {
  fs::path root;
  fs::path home;
  fs::path workspace;
};

Place place_in(const TempDir& dir) {
  Place p{dir.path(), dir.path() / ".mirvak", dir.path() / "ws"};
  fs::create_directories(p.home);
  fs::create_directories(p.workspace);
  fs::create_directories(p.root / "run");
  return p;
}

struct Outcome {
  bool killed = false;  // died of SIGKILL
  bool hung = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> args;
  std::string input;
  std::optional<long> kill_at;   // with the kill-point library preloaded
  fs::path kill_log;             // empty: no log
  bool capture = false;          // standard output and error kept (never with the library: they are files)
};

// Starts mirvak in the workspace against a fresh model server scripted with `replies`.
Outcome launch(const Place& place, const Launch& how, std::vector<Reply> replies) {
  ModelServer server;
  if (auto started = server.start(); !started) {
    std::cerr << "crash harness: model server: " << started.error() << "\n";
    std::exit(2);
  }
  server.push(std::move(replies));
  {
    std::ofstream config(place.home / "config.toml", std::ios::binary | std::ios::trunc);
    config << "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" << server.base_url() << "\"\n";
  }
  fs::permissions(place.home / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path input = place.root / "input.txt";
  const fs::path out = place.root / "out.txt";
  const fs::path err = place.root / "err.txt";
  {
    std::ofstream(input, std::ios::binary | std::ios::trunc) << how.input;
  }

  // Everything the child needs is built before fork: the server's threads run meanwhile.
  std::vector<std::string> arg_text{"mirvak"};
  arg_text.insert(arg_text.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "MIRVAK_HOME" || name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "LD_PRELOAD" ||
        name.starts_with("MIRVAK_KILL_")) {
      continue;
    }
    env_text.push_back(entry);
  }
  env_text.push_back("HOME=" + place.root.string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (place.root / "run").string());
  if (how.kill_at) {
    env_text.push_back(std::string("LD_PRELOAD=") + MIRVAK_KILL_POINTS_LIBRARY);
    env_text.push_back("MIRVAK_KILL_AT=" + std::to_string(*how.kill_at));
    if (!how.kill_log.empty()) env_text.push_back("MIRVAK_KILL_LOG=" + how.kill_log.string());
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string ws = place.workspace.string();
  const std::string input_path = input.string();
  const std::string out_path = how.capture ? out.string() : "/dev/null";
  const std::string err_path = how.capture ? err.string() : "/dev/null";

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("crash harness: fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in_fd = ::open(input_path.c_str(), O_RDONLY);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(ws.c_str()) != 0) ::_exit(126);
    ::execve(MIRVAK_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome result;
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (!result.hung && std::chrono::steady_clock::now() > deadline) {
      result.hung = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // anything of the program's own process group still alive
  server.stop();
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (how.capture) {
    result.out = read_file(out);
    result.err = read_file(err);
  }
  return result;
}

Launch part_launch(Part part, std::optional<long> kill_at, fs::path kill_log) {
  if (part == Part::run) return {{"run", "write the notes, check them and plan"}, "", kill_at, std::move(kill_log), false};
  return {{}, "finish the plan\n", kill_at, std::move(kill_log), false};
}

// ---- the kill log ----

// The bytes each logged store got from completed writes, and the number of points of a whole program.
struct KillLog {
  std::map<std::string, std::string> committed;
  std::optional<long> points;
};

KillLog parse_kill_log(const std::string& text) {
  KillLog out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string head = text.substr(at, eol - at);
    at = eol + 1;
    if (head.starts_with("END ")) {
      out.points = std::strtol(head.c_str() + 4, nullptr, 10);
    } else if (head.starts_with("W ")) {
      const auto tab = head.rfind('\t');
      const std::size_t length = std::strtoul(head.c_str() + tab + 1, nullptr, 10);
      out.committed[head.substr(2, tab - 2)] += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

// ---- the checks ----

struct Findings {
  long lost = 0;
  long corrupt = 0;
  long task_lists = 0;
  long temporaries = 0;
  long unexpected = 0;  // a reopening that did not go one of the ways allowed
  std::vector<std::string> problems;

  void add(long& counter, std::string what) {
    ++counter;
    problems.push_back(std::move(what));
  }
};

enum class Reopening { resumed, refused, without_session };

// The product's readers print notices about torn tails; a harness run has hundreds of them.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

bool reads_as_entry(std::string_view line) {
  return mirvak::kernel::json::from_json<mirvak::kernel::model::JournalEntryFull>(line).has_value();
}

std::set<fs::path> session_folders(const Place& place) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(place.home / "sessions", ec)) out.insert(e.path());
  return out;
}

// Every committed write must still be in its store, byte for byte, in order. The stores of a folder
// without a journal go with that folder when a later start removes it.
void check_committed(const KillLog& log, Findings& f) {
  for (const auto& [path, bytes] : log.committed) {
    const fs::path file(path);
    if (!fs::exists(file.parent_path()) && !log.committed.contains((file.parent_path() / "journal.jsonl").string())) {
      continue;
    }
    const auto committed = split_lines(bytes);
    const auto present = split_lines(read_file(file));
    for (std::size_t i = 0; i < committed.size(); ++i) {
      if (i >= present.size() || present[i] != committed[i]) f.add(f.lost, "lost: " + path + " line " + std::to_string(i + 1));
    }
  }
}

void check_stores(const fs::path& folder, Findings& f) {
  if (fs::exists(folder / "journal.jsonl")) {
    const std::string text = read_file(folder / "journal.jsonl");
    const auto lines = mirvak::adapters::detail::split_store_lines(text, reads_as_entry);
    for (const auto& line : lines.lines) {
      auto entry = mirvak::kernel::json::from_json<mirvak::kernel::model::JournalEntryFull>(line.text);
      if (!entry) {
        f.add(f.corrupt, "corrupt: " + folder.string() + " journal line " + std::to_string(line.number) + ": " +
                             entry.error().message + ": " + std::string(line.text.substr(0, 160)));
      }
    }
  }
  if (fs::exists(folder / "log.jsonl")) {
    if (auto tip = mirvak::adapters::read_tip(folder / "log.jsonl"); !tip) {
      f.add(f.corrupt, "corrupt: event log " + tip.error().to_string());
    }
  }
}

void check_private_modes(const fs::path& folder, Findings& f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The lock file is an empty file every user may open; it holds nothing.
    if (it->path().filename() == "session.lock") continue;
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0) {
      f.add(f.corrupt, "corrupt: " + it->path().string() + " is open to group or others");
    }
  }
}

// The marker files of a whole session, with its id and workspace as "{session}" and "{workspace}".
using Markers = std::map<std::string, std::string>;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void check_private_files(const fs::path& folder, const fs::path& ws, const Markers& markers, Findings& f) {
  for (const auto& [name, pattern] : markers) {
    const std::string expected = replace_all(replace_all(pattern, "{session}", folder.filename().string()),
                                             "{workspace}", fs::canonical(ws).string());
    if (fs::exists(folder / name) && read_file(folder / name) != expected) {
      f.add(f.corrupt, "corrupt: " + name + " is half-written");
    }
  }
  if (fs::exists(folder / "tasks.json")) {
    auto list = mirvak::kernel::json::from_json<mirvak::kernel::model::TaskStoreSchema>(read_file(folder / "tasks.json"));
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
    if (!name.is_string() || !execution.is_object() || execution.value("outcome", nlohmann::json()) != "completed") continue;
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
    if (call.name == "write_file" && read_file(ws / kNotes) != kNotesText) f.add(f.lost, "lost: the effect of write_file");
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

long count_temporaries(const fs::path& dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".mirvak-tmp") || name.starts_with(".pending-")) ++n;
  }
  return n;
}

// Every file of the folders as old as a later start would find them.
void age(const std::set<fs::path>& folders) {
  const struct timeval past[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ::lutimes(it->path().c_str(), past);
    }
    ::lutimes(folder.c_str(), past);
  }
}

std::optional<Reopening> reopen(const Place& place, const std::set<fs::path>& killed_folders, Findings& f) {
  bool had_journal = false;
  std::string id;
  for (const auto& folder : killed_folders) {
    if (fs::exists(folder / "journal.jsonl")) {
      had_journal = true;
      id = folder.filename().string();
    }
  }
  age(killed_folders);
  const Outcome r = launch(place, {{}, "status?\n", std::nullopt, {}, true},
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

struct Checked {
  Findings findings;
  std::optional<Reopening> reopening;
};

Checked check(const Place& place, const KillLog& log, const Markers& markers) {
  Checked c;
  Findings& f = c.findings;
  const auto killed_folders = session_folders(place);
  c.reopening = reopen(place, killed_folders, f);
  QuietStderr quiet;
  check_committed(log, f);
  for (const auto& folder : session_folders(place)) {
    check_stores(folder, f);
    check_private_modes(folder, f);
    check_private_files(folder, place.workspace, markers, f);
    check_effects(folder, place.workspace, f);
    check_task_list(folder, f);
    if (const long n = count_temporaries(folder); n != 0) {
      f.temporaries += n;
      f.problems.push_back(std::to_string(n) + " temporaries left in " + folder.string());
    }
    if (!fs::exists(folder / "journal.jsonl") && killed_folders.contains(folder)) {
      f.add(f.temporaries, "the folder " + folder.string() + " without a journal is still there");
    }
  }
  if (const long n = count_temporaries(place.workspace); n != 0) {
    f.temporaries += n;
    f.problems.push_back(std::to_string(n) + " temporaries left in the workspace");
  }
  return c;
}

// One kill: the first part killed at `at`, or whole and then the second part killed at `at`.
struct Kill {
  Part part;
  long at;
};

struct KillRun {
  bool ended_on_its_own = false;
  bool hung = false;
  Checked checked;
};

KillRun run_kill(const Kill& kill, const Markers& markers, const fs::path& keep) {
  TempDir dir;
  const Place place = place_in(dir);
  KillRun out;
  std::string log_text;
  if (kill.part == Part::resume) {
    const fs::path whole_log = place.root / "whole.log";
    const Outcome whole = launch(place, part_launch(Part::run, -1, whole_log), script_of(Part::run));
    if (whole.exit_code != 0) {
      std::cerr << "crash harness: the first part did not succeed before a kill in the second\n";
      std::exit(2);
    }
    log_text = read_file(whole_log);
  }
  const fs::path kill_log = place.root / "kill.log";
  const Outcome killed = launch(place, part_launch(kill.part, kill.at, kill_log), script_of(kill.part));
  out.hung = killed.hung;
  out.ended_on_its_own = !killed.killed;
  log_text += read_file(kill_log);
  out.checked = check(place, parse_kill_log(log_text), markers);
  if (!keep.empty() && !out.checked.findings.problems.empty()) {
    std::error_code ec;
    const std::string name = std::string(kill.part == Part::run ? "run-" : "resume-") + std::to_string(kill.at);
    fs::copy(place.root, keep / name, fs::copy_options::recursive, ec);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long max_kills = -1;
  bool verbose = false;
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-kills" && i + 1 < argc) {
      max_kills = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::cerr << "usage: mirvak-crash-harness [--max-kills N] [--keep FOLDER] [--verbose]\n";
      return 2;
    }
  }

  // Both parts whole: the number of kill points of each and the markers as they end up.
  Markers markers;
  long run_points = 0;
  long resume_points = 0;
  {
    TempDir dir;
    const Place place = place_in(dir);
    const Outcome run = launch(place, part_launch(Part::run, -1, place.root / "run.log"), script_of(Part::run));
    const Outcome resume =
        launch(place, part_launch(Part::resume, -1, place.root / "resume.log"), script_of(Part::resume));
    const auto run_log = parse_kill_log(read_file(place.root / "run.log"));
    const auto resume_log = parse_kill_log(read_file(place.root / "resume.log"));
    const auto folders = session_folders(place);
    if (run.exit_code != 0 || resume.exit_code != 0 || !run_log.points || !resume_log.points || folders.size() != 1) {
      std::cerr << "crash harness: the whole session did not succeed (exit " << run.exit_code << ", "
                << resume.exit_code << ")\n";
      return 2;
    }
    const fs::path folder = *folders.begin();
    run_points = *run_log.points;
    resume_points = *resume_log.points;
    for (const char* name : {"workspace", "model", "session_kind", "contract.log"}) {
      if (!fs::exists(folder / name)) continue;
      markers[name] = replace_all(replace_all(read_file(folder / name), folder.filename().string(), "{session}"),
                                  fs::canonical(place.workspace).string(), "{workspace}");
    }
    if (journal_tasks(folder) != std::vector<std::string>{std::string("t-1 ") + kTaskSubject + " completed"}) {
      std::cerr << "crash harness: the whole session did not complete its task\n";
      return 2;
    }
  }
  std::cout << "crash harness: a whole session has " << run_points << " kill points in the run and " << resume_points
            << " in the REPL resume\n";

  const long points = run_points + resume_points;
  const long kills = max_kills > 0 && max_kills < points ? max_kills : points;
  long lost = 0, corrupt = 0, task_lists = 0, temporaries = 0, unexpected = 0;
  long resumed = 0, refused = 0, without_session = 0, ended = 0, hung = 0;
  for (long i = 0; i < kills; ++i) {
    const long at = kills == points ? i : i * points / kills;
    const Kill kill = at < run_points ? Kill{Part::run, at} : Kill{Part::resume, at - run_points};
    const auto run = run_kill(kill, markers, keep);
    const auto& f = run.checked.findings;
    if (run.hung) ++hung;
    if (run.ended_on_its_own) ++ended;
    lost += f.lost;
    corrupt += f.corrupt;
    task_lists += f.task_lists;
    temporaries += f.temporaries;
    unexpected += f.unexpected;
    if (run.checked.reopening == Reopening::resumed) ++resumed;
    if (run.checked.reopening == Reopening::refused) ++refused;
    if (run.checked.reopening == Reopening::without_session) ++without_session;
    const std::string where = std::string(kill.part == Part::run ? "run" : "resume") + " point " + std::to_string(kill.at);
    for (const auto& p : f.problems) std::cout << where << ": " << p << "\n";
    if (verbose) {
      static const char* const kNames[] = {"resumed", "refused", "without a session"};
      std::cout << where << ": " << (run.ended_on_its_own ? "ended" : "killed") << ", "
                << (run.checked.reopening ? kNames[static_cast<int>(*run.checked.reopening)] : "reopening failed")
                << "\n";
    }
  }
  if (hung != 0) std::cout << hung << " programs hung and were killed at the deadline\n";
  if (ended != 0) std::cout << ended << " programs took fewer points this time and ended before their kill point\n";
  if (unexpected != 0) std::cout << unexpected << " reopenings went none of the allowed ways\n";
  std::cout << kills << " kills, " << lost << " lost, " << corrupt << " corrupt, " << task_lists
            << " task lists differ, " << resumed << " resumed, " << refused << " refused, " << without_session
            << " without a session, " << temporaries << " temporaries left\n";
  return lost == 0 && corrupt == 0 && task_lists == 0 && temporaries == 0 && unexpected == 0 && hung == 0 ? 0 : 1;
}
