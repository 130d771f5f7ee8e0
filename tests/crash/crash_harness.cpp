// mirvak-crash-harness: ends a scripted `mirvak run` with SIGKILL at every change it makes to a file
// and checks, after each kill, what a crash may and may not leave behind.
//
//   build/tests/mirvak-crash-harness [--max-kills N] [--verbose]
//
// The run (against the test model server on loopback) makes three tool calls: write_file, bash and
// task_create, then answers. The preloaded kill-point library (kill_points.cpp) numbers every write,
// flush, rename and link of the run; the harness first runs it whole to count them and then once per
// point (or N points spread evenly), killed there. After each kill:
//   - every complete journal line reads back as a journal entry, and no write the run completed to the
//     journal or the event log is missing ("lost committed entries");
//   - the event log verifies, a torn last line set aside;
//   - no private file is half-written (markers, task list, blobs) or readable by group or others, and no
//     workspace file is half-written ("corrupt files");
//   - every tool call the journal records as finished has its effect in the workspace or the task list
//     (a missing one counts as lost);
//   - temporaries are counted: in the workspace, and in the session folder, where opening the session
//     again must remove them.
// It ends with "N kills, L lost committed entries, C corrupt files, K temporaries left" (K counts the
// workspace's) and exits 1 when L, C or K is not 0.
#include "adapters/detail/jsonl_file.hpp"
#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_event_store.hpp"
#include "app/session_files.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/task.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mirvak::test_support::ModelServer;
using mirvak::test_support::TempDir;

constexpr const char* kNotes = "notes/out.txt";
constexpr const char* kNotesText = "hello\n";
constexpr const char* kShellFile = "two.txt";
constexpr const char* kShellText = "two\n";
constexpr const char* kTaskSubject = "Check the notes";
constexpr auto kRunDeadline = std::chrono::seconds(60);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void script(ModelServer& server) {
  using mirvak::test_support::streamed_text_answer;
  using mirvak::test_support::streamed_tool_call;
  server.push(streamed_tool_call("write_file", nlohmann::json{{"path", kNotes}, {"content", kNotesText}}.dump(),
                                 "call_1"));
  server.push(streamed_tool_call("bash", nlohmann::json{{"command", "echo two > two.txt"}}.dump(), "call_2"));
  server.push(streamed_tool_call(
      "task_create", nlohmann::json{{"subject", kTaskSubject}, {"activeForm", "Checking"}}.dump(), "call_3"));
  server.push(streamed_text_answer("Done."));
}

struct RunResult {
  bool killed = false;  // died of SIGKILL
  bool hung = false;
  int exit_code = -1;
  fs::path home;
  fs::path workspace;
  std::string kill_log;
};

// One run in `root`, killed at `kill_at` (negative: never).
RunResult run_once(const TempDir& root, long kill_at) {
  RunResult result;
  result.home = root.path() / "home";
  result.workspace = root.path() / "ws";
  fs::create_directories(result.home);
  fs::create_directories(result.workspace);
  const fs::path log = root.path() / "kill.log";

  ModelServer server;
  if (auto started = server.start(); !started) {
    std::cerr << "crash harness: model server: " << started.error() << "\n";
    std::exit(2);
  }
  script(server);
  root.write("home/config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("crash harness: fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(result.workspace.c_str()) != 0) ::_exit(126);
    ::setenv("MIRVAK_HOME", result.home.c_str(), 1);
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("LD_PRELOAD", MIRVAK_KILL_POINTS_LIBRARY, 1);
    ::setenv("MIRVAK_KILL_AT", std::to_string(kill_at).c_str(), 1);
    ::setenv("MIRVAK_KILL_LOG", log.c_str(), 1);
    const char* argv[] = {"mirvak", "run", "write the notes, check them and plan", nullptr};
    ::execv(MIRVAK_BINARY, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.hung = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // anything of the run's own process group still alive
  server.stop();
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.kill_log = read_file(log);
  return result;
}

// The bytes each logged store got from completed writes, and the number of points of a whole run.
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

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', at)) {
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

struct Findings {
  long lost = 0;
  long corrupt = 0;
  long workspace_temporaries = 0;
  long session_temporaries = 0;
  long torn_tails = 0;
  std::vector<std::string> problems;

  void add_lost(std::string what) {
    ++lost;
    problems.push_back("lost: " + std::move(what));
  }
  void add_corrupt(std::string what) {
    ++corrupt;
    problems.push_back("corrupt: " + std::move(what));
  }
};

// The product's readers print notices about torn tails; a harness run has thousands of them.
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

// Every committed write must still be in the store, byte for byte, in order.
void check_committed(const KillLog& log, Findings& f) {
  for (const auto& [path, bytes] : log.committed) {
    const std::string now = read_file(path);
    const auto committed = split_lines(bytes);
    const auto present = split_lines(now);
    for (std::size_t i = 0; i < committed.size(); ++i) {
      if (i >= present.size() || present[i] != committed[i]) {
        f.add_lost(path + " line " + std::to_string(i + 1));
      }
    }
  }
}

// The tool calls the journal records as finished, by tool name.
std::vector<std::string> finished_tools(const std::string& journal) {
  std::vector<std::string> names;
  for (const auto& line : split_lines(journal)) {
    auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_object() || !entry["payload"].is_object()) continue;
    const auto& payload = entry["payload"];
    if (payload.value("role", "") == "tool" && payload.contains("name") && payload["name"].is_string()) {
      names.push_back(payload["name"].get<std::string>());
    }
  }
  return names;
}

// A store whose last line has no line end: a write the kill cut short.
void count_torn_tail(const fs::path& store, Findings& f) {
  const std::string text = read_file(store);
  if (!text.empty() && text.back() != '\n') ++f.torn_tails;
}

void check_journal(const fs::path& folder, Findings& f) {
  count_torn_tail(folder / "journal.jsonl", f);
  const std::string text = read_file(folder / "journal.jsonl");
  const auto lines = mirvak::adapters::detail::split_store_lines(text, reads_as_entry);
  for (const auto& line : lines.lines) {
    if (!reads_as_entry(line.text)) f.add_corrupt("journal line " + std::to_string(line.number) + " does not read");
  }
}

void check_event_log(const fs::path& folder, Findings& f) {
  if (!fs::exists(folder / "log.jsonl")) return;
  count_torn_tail(folder / "log.jsonl", f);
  auto tip = mirvak::adapters::read_tip(folder / "log.jsonl");
  if (!tip) f.add_corrupt("event log: " + tip.error().to_string());
}

void check_private_modes(const fs::path& folder, Findings& f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0) {
      f.add_corrupt(it->path().string() + " is open to group or others");
    }
  }
}

// The marker files of a whole run, with its session id and workspace as "{session}" and "{workspace}".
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
    if (fs::exists(folder / name) && read_file(folder / name) != expected) f.add_corrupt(name + " is half-written");
  }
  if (fs::exists(folder / "tasks.json")) {
    auto list = mirvak::kernel::json::from_json<mirvak::kernel::model::TaskStoreSchema>(read_file(folder / "tasks.json"));
    if (!list) f.add_corrupt("tasks.json: " + list.error().message);
  }
  const fs::path blobs = folder / "content-blobs";
  if (fs::is_directory(blobs)) {
    auto store = mirvak::adapters::FsContentBlobStore::open(blobs, 67108864, 65536);
    for (const auto& e : fs::directory_iterator(blobs)) {
      const std::string id = e.path().filename().string();
      if (id.starts_with(".pending-") || !store) continue;
      if (auto ref = store->stat(id); !ref) f.add_corrupt("blob " + id + ": " + ref.error().to_string());
    }
  }
}

void check_effects(const fs::path& folder, const fs::path& ws, Findings& f) {
  // A workspace file is written whole or not at all, whatever the journal says.
  if (fs::exists(ws / kNotes) && read_file(ws / kNotes) != kNotesText) f.add_corrupt(std::string(kNotes) + " is half-written");
  for (const auto& tool : finished_tools(read_file(folder / "journal.jsonl"))) {
    if (tool == "write_file" && read_file(ws / kNotes) != kNotesText) f.add_lost("the effect of write_file");
    if (tool == "bash" && read_file(ws / kShellFile) != kShellText) f.add_lost("the effect of bash");
    if (tool == "task_create" && read_file(folder / "tasks.json").find(kTaskSubject) == std::string::npos) {
      f.add_lost("the effect of task_create");
    }
  }
}

long count_temporaries(const fs::path& dir, std::string_view suffix) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) ++n;
  }
  return n;
}

void check_temporaries(const fs::path& folder, const fs::path& ws, Findings& f) {
  f.workspace_temporaries += count_temporaries(ws, ".mirvak-tmp");
  if (folder.empty()) return;
  f.session_temporaries += count_temporaries(folder, ".tmp");
  mirvak::app::remove_stale_temporaries(folder);
  if (const long left = count_temporaries(folder, ".tmp"); left != 0) {
    f.problems.push_back(std::to_string(left) + " session temporaries survive opening the session again");
  }
}

std::optional<fs::path> only_session(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "sessions", ec)) return e.path();
  return std::nullopt;
}

Findings check(const RunResult& run, const Markers& markers) {
  Findings f;
  QuietStderr quiet;
  const auto log = parse_kill_log(run.kill_log);
  check_committed(log, f);
  const auto folder = only_session(run.home);
  if (folder) {
    check_journal(*folder, f);
    check_event_log(*folder, f);
    check_private_modes(*folder, f);
    check_private_files(*folder, run.workspace, markers, f);
    check_effects(*folder, run.workspace, f);
  }
  check_temporaries(folder.value_or(fs::path()), run.workspace, f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long max_kills = -1;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-kills" && i + 1 < argc) {
      max_kills = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::cerr << "usage: mirvak-crash-harness [--max-kills N] [--verbose]\n";
      return 2;
    }
  }

  // A whole run: the number of kill points and the markers as they end up.
  Markers markers;
  long points = 0;
  {
    TempDir root;
    auto whole = run_once(root, -1);
    const auto log = parse_kill_log(whole.kill_log);
    const auto folder = only_session(whole.home);
    if (whole.exit_code != 0 || !log.points || !folder) {
      std::cerr << "crash harness: the whole run did not succeed (exit " << whole.exit_code << ")\n";
      return 2;
    }
    points = *log.points;
    for (const char* name : {"workspace", "model", "session_kind", "contract.log"}) {
      if (!fs::exists(*folder / name)) continue;
      markers[name] = replace_all(replace_all(read_file(*folder / name), folder->filename().string(), "{session}"),
                                  fs::canonical(whole.workspace).string(), "{workspace}");
    }
    const auto f = check(whole, markers);
    if (!f.problems.empty()) {
      for (const auto& p : f.problems) std::cerr << "whole run: " << p << "\n";
      return 1;
    }
  }
  std::cout << "crash harness: a whole run has " << points << " kill points\n";

  const long kills = max_kills > 0 && max_kills < points ? max_kills : points;
  long lost = 0, corrupt = 0, workspace_temporaries = 0, session_temporaries = 0, torn = 0, survived = 0, hung = 0;
  for (long i = 0; i < kills; ++i) {
    const long at = kills == points ? i : i * points / kills;
    TempDir root;
    const auto run = run_once(root, at);
    if (run.hung) ++hung;
    if (!run.killed) ++survived;  // the run took fewer points this time and ended on its own
    const auto f = check(run, markers);
    lost += f.lost;
    corrupt += f.corrupt;
    workspace_temporaries += f.workspace_temporaries;
    session_temporaries += f.session_temporaries;
    torn += f.torn_tails;
    for (const auto& p : f.problems) std::cout << "kill point " << at << ": " << p << "\n";
    if (verbose) {
      std::cout << "kill point " << at << ": " << (run.killed ? "killed" : "ended") << ", "
                << f.session_temporaries << " session temporaries\n";
    }
  }
  if (hung != 0) std::cout << hung << " runs hung and were killed at the deadline\n";
  if (survived != 0) std::cout << survived << " runs ended before their kill point\n";
  std::cout << torn << " kills left a torn last line in the journal or the event log; every one was set aside\n";
  std::cout << session_temporaries << " temporaries of private writes were left in session folders; opening the "
            << "session again removed them\n";
  std::cout << kills << " kills, " << lost << " lost committed entries, " << corrupt << " corrupt files, "
            << workspace_temporaries << " temporaries left\n";
  return lost == 0 && corrupt == 0 && workspace_temporaries == 0 && hung == 0 ? 0 : 1;
}
