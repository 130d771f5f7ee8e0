// The parts every scenario of the crash harness shares.
#include "crash/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <atomic>
#include <thread>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/fs_event_store.hpp"
#include "app/compose/session_files.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"

// Runs the program in a scratch home, kills it at a chosen point through a preloaded library, and
// judges what the kill left on disk. place_in lays out the folders, launch runs one process there
// and returns its Outcome, and parse_kill_log turns the library's log into kill points and the
// bytes it recorded as written. The check functions compare those bytes and the files left behind,
// and add to a shared Findings instead of stopping. A scenario calls note_ending right after the
// killed run and keep_if_problems last, while the scratch folder still exists.
extern char** environ;

namespace mirvak::crash {

using test_support::ModelServer;
using test_support::ModelServerOptions;
using test_support::Reply;

// A file that is missing or can't be opened reads as an empty string, so callers that must tell
// the two apart test for existence first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a". A write cut short by a
// kill is thus never taken for a whole line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', at)) {
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// The search resumes after the inserted text, so a replacement containing the pattern isn't
// replaced again: "a" to "aa" turns "aba" into "aabaa". An empty pattern leaves the text as it is,
// where it would otherwise match forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The home lies directly under the root, which launch passes to the program as HOME; "run" becomes
// its XDG_RUNTIME_DIR.
Place place_in(const fs::path& dir) {
  Place p{dir, dir / ".mirvak", dir / "ws", {}, {}};
  fs::create_directories(p.home);
  fs::create_directories(p.workspace);
  fs::create_directories(p.root / "run");
  return p;
}

// Blocks until the program has ended and been reaped, with a model server of its own living as
// long as the run. Trouble of the harness itself (no server, no fork, no kill library) exits with
// 2 instead of becoming a finding, since no result could be trusted after it.
Outcome launch(const Place& place, const Launch& how, std::vector<Reply> replies) {
  ModelServerOptions options;
  options.loop_script = how.loop_script;
  ModelServer server(options);
  if (auto started = server.start(); !started) {
    std::cerr << "crash harness: model server: " << started.error() << "\n";
    std::exit(2);
  }
  server.push(std::move(replies));
  // The file chosen here is overwritten at each launch with the address of this launch's server.
  // With project_config that is the workspace's file, so the home's config.toml stays as earlier
  // commands left it; extra_config is written only in the other case.
  const fs::path config_path =
      how.project_config ? place.workspace / ".mirvak" / "config.toml" : place.home / "config.toml";
  fs::create_directories(config_path.parent_path());
  {
    // The enclosing block closes the stream, so the whole text is in the file before the child can
    // read it.
    std::ofstream config(config_path, std::ios::binary | std::ios::trunc);
    config << "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" << server.base_url() << "\"\n"
           << (how.project_config ? "" : place.extra_config);
  }
  // Owner-only, because check_private_modes would otherwise report the harness's own file in the
  // home.
  fs::permissions(config_path, fs::perms::owner_read | fs::perms::owner_write);
  // The io_name prefix keeps apart the input and output files of launches that share one root.
  const fs::path input = place.root / (how.io_name + "input.txt");
  const fs::path out = place.root / (how.io_name + "out.txt");
  const fs::path err = place.root / (how.io_name + "err.txt");
  { std::ofstream(input, std::ios::binary | std::ios::trunc) << how.input; }

  // Everything the child needs is built before fork: the server's threads run meanwhile.
  std::vector<std::string> arg_text{"mirvak"};
  arg_text.insert(arg_text.end(), how.args.begin(), how.args.end());
  // argv points into the strings of arg_text, so nothing may be added to that vector from here on;
  // the same holds for envp and env_text below.
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Variables set below are dropped from the inherited environment first, so that no name appears
  // twice. The MIRVAK_KILL_ ones and LD_PRELOAD go even when this launch kills nothing, or
  // settings around the harness would leak into the run.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "MIRVAK_HOME" || name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "LD_PRELOAD" ||
        name.starts_with("MIRVAK_KILL_") || place.env.contains(name)) {
      continue;
    }
    env_text.push_back(entry);
  }
  env_text.push_back("HOME=" + place.root.string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (place.root / "run").string());
  for (const auto& [name, value] : place.env) env_text.push_back(name + "=" + value);
  // A program to be killed always logs, so that the harness can tell that the library is in it.
  const fs::path kill_log =
      !how.kill_at ? fs::path() : how.kill_log.empty() ? place.root / (how.io_name + "kill-points.log") : how.kill_log;
  if (how.kill_at) {
    env_text.push_back(std::string("LD_PRELOAD=") + MIRVAK_KILL_POINTS_LIBRARY);
    // Ordinary and aimed points are numbered separately: at 3 becomes MIRVAK_KILL_AIM=3 when aimed
    // and MIRVAK_KILL_AT=3 otherwise.
    env_text.push_back((how.kill_at->aimed ? "MIRVAK_KILL_AIM=" : "MIRVAK_KILL_AT=") + std::to_string(how.kill_at->at));
    env_text.push_back("MIRVAK_KILL_LOG=" + kill_log.string());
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
  // Between fork and exec the child makes only plain system calls. Another thread may have held
  // the allocator's lock at the fork, and in the child nobody would ever release it, so an
  // allocation here could hang. The new process group lets the parent signal the program and its
  // descendants together through -pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in_fd = ::open(input_path.c_str(), O_RDONLY);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means the child's setup failed and 127 that exec did; the parent sees both as ordinary
    // exit codes.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(ws.c_str()) != 0) ::_exit(126);
    ::execve(MIRVAK_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome result;
  // The driver learns of the program's end from this flag, set once it has been reaped.
  std::atomic<bool> running{true};
  std::thread driver;
  if (how.drive) {
    // A separate thread, so that a drive that blocks can't keep the loop below from reaping the
    // program or enforcing the deadline.
    driver = std::thread([&] {
      how.drive([&] { return running.load(); },
                [&](int signal) {
                  if (running.load()) ::kill(-pid, signal);
                });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the program runs, which leaves room to check the deadline every 5
    // ms.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // The hung flag makes this happen once; the loop then goes on until the killed program is
    // reaped.
    if (!result.hung && std::chrono::steady_clock::now() > deadline) {
      result.hung = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // anything of the program's own process group still alive
  // Must come before the join: a drive that loops while alive() holds would otherwise never
  // return.
  running = false;
  if (driver.joinable()) driver.join();
  server.stop();
  // A run ended by the deadline counts as killed too, and only hung tells it from a kill point.
  // Death by another signal, such as SIGTERM, gives killed false and exit_code -1.
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (how.capture) {
    result.out = read_file(out);
    result.err = read_file(err);
  }
  // Without the library nothing is killed and every run ends on its own: no check of the harness
  // would then mean anything.
  if (how.kill_at) {
    const std::string logged = read_file(kill_log);
    // The newline is part of the search, so that process 41 isn't found in "LOAD 412".
    if (logged.find("LOAD " + std::to_string(pid) + "\n") == std::string::npos) {
      std::cerr << "crash harness: the kill-point library " << MIRVAK_KILL_POINTS_LIBRARY
                << " was not loaded into mirvak (process " << pid << ")\n";
      std::exit(2);
    }
    const std::string aimed = "AIM " + std::to_string(pid) + " ";
    // For process 412, "AIM 412 config" yields the kind "config". It is recorded only if the run
    // did die by SIGKILL.
    if (const auto at = logged.find(aimed); at != std::string::npos && result.killed) {
      const auto start = at + aimed.size();
      result.aimed_kind = logged.substr(start, logged.find('\n', start) - start);
    }
  }
  return result;
}

// Reads a log of header lines, where a "W" header is followed by as many raw bytes as it states.
// Those bytes are skipped by length, so newlines or header-like text inside them aren't parsed. A
// log with no "END" line leaves points empty, which is how a caller sees that the run didn't
// finish.
KillLog parse_kill_log(const std::string& text) {
  KillLog out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto eol = text.find('\n', at);
    // A header without its newline was cut short by the kill and is ignored.
    if (eol == std::string::npos) break;
    const std::string head = text.substr(at, eol - at);
    at = eol + 1;
    if (head.starts_with("END ")) {
      char* rest = nullptr;
      // "END 12 3 config=1 state=2" gives points 12, aimed 3 and the two kinds with their counts.
      // A later END line replaces an earlier one.
      out.points = std::strtol(head.c_str() + 4, &rest, 10);
      out.aimed = std::strtol(rest, &rest, 10);
      // " {kind}={count}" for each kind
      std::istringstream kinds(rest);
      std::string pair;
      out.aimed_kinds.clear();
      while (kinds >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos)
          out.aimed_kinds[pair.substr(0, eq)] = std::strtol(pair.c_str() + eq + 1, nullptr, 10);
      }
    } else if (head.starts_with("A ")) {
      out.aimed_order.push_back(head.substr(2));
    } else if (head.starts_with("W ")) {
      // The last tab is the separator, so a path may itself contain tabs.
      const auto tab = head.rfind('\t');
      const std::size_t length = std::strtoul(head.c_str() + tab + 1, nullptr, 10);
      // If fewer bytes follow than the header states, substr takes what is there and the advance
      // past the end stops the loop.
      out.committed[head.substr(2, tab - 2)] += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

// The earlier run must come first: its bytes precede those of the second for the same path, as in
// the file. Points and kinds are those of the second run alone.
KillLog merged(KillLog first, const KillLog& second) {
  for (const auto& [path, bytes] : second.committed) first.committed[path] += bytes;
  first.points = second.points;
  first.aimed = second.aimed;
  first.aimed_kinds = second.aimed_kinds;
  first.aimed_order = second.aimed_order;
  return first;
}

PartPoints part_points(const KillLog& log) {
  return {log.points.value_or(0), log.aimed, log.aimed_kinds, log.aimed_order};
}

std::string KillPoint::name() const { return (aimed ? "aimed-" : "") + std::to_string(at); }

// Redirects descriptor 2 itself, so it silences the whole process, every thread included, until
// the destructor puts the saved descriptor back.
QuietStderr::QuietStderr() : saved_(::dup(2)) {
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
}

QuietStderr::~QuietStderr() {
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::set<fs::path> session_folders(const Place& place) {
  std::set<fs::path> out;
  std::error_code ec;
  // With the error code, a home without a sessions folder gives an empty set instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(place.home / "sessions", ec)) out.insert(e.path());
  return out;
}

void check_committed(const KillLog& log, Findings& f) {
  for (const auto& [path, bytes] : log.committed) {
    const fs::path file(path);
    // A folder that is gone altogether is excused only if nothing was recorded for its journal.
    // Otherwise its files read as empty and each recorded line counts as lost.
    if (!fs::exists(file.parent_path()) && !log.committed.contains((file.parent_path() / "journal.jsonl").string())) {
      continue;
    }
    const auto committed = split_lines(bytes);
    const auto present = split_lines(read_file(file));
    for (std::size_t i = 0; i < committed.size(); ++i) {
      if (i >= present.size() || present[i] != committed[i])
        f.add(f.lost, "lost: " + path + " line " + std::to_string(i + 1));
    }
  }
}

namespace {

bool reads_as_entry(std::string_view line) {
  return kernel::json::from_json<kernel::model::JournalEntryFull>(line).has_value();
}

// A line of a workflow run's journal: a JSON object naming its kind, workflow and requirement.
bool reads_as_workflow_fact(std::string_view line) {
  // Unparsable text gives a discarded value, not an exception. The is_object test must come first,
  // because value() throws on anything but an object.
  const auto fact = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return fact.is_object() && fact.value("kind", nlohmann::json()).is_string() &&
         fact.value("workflow_id", nlohmann::json()).is_string() && fact.value("req_id", nlohmann::json()).is_string();
}

}  // namespace

void check_stores(const fs::path& folder, Findings& f) {
  const bool workflow = folder.filename().string().starts_with("workflow-");
  if (fs::exists(folder / "journal.jsonl")) {
    const std::string text = read_file(folder / "journal.jsonl");
    // The same predicate guides the splitting and then judges each resulting line, so the two
    // can't disagree on what an entry is.
    const auto reads = workflow ? reads_as_workflow_fact : reads_as_entry;
    const auto lines = adapters::detail::split_store_lines(text, reads);
    for (const auto& line : lines.lines) {
      if (!reads(line.text)) {
        f.add(f.corrupt, "corrupt: " + folder.string() + " journal line " + std::to_string(line.number) + ": " +
                             std::string(line.text.substr(0, 160)));
      }
    }
  }
  if (!workflow && fs::exists(folder / "log.jsonl")) {
    if (auto tip = adapters::read_tip(folder / "log.jsonl"); !tip) {
      f.add(f.corrupt, "corrupt: event log " + tip.error().to_string());
    }
  }
}

void check_private_modes(const fs::path& dir, Findings& f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat looks at a link itself, not its target, and the test below then passes over links.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Lock files are empty files every user may open; they hold nothing.
    if (it->path().extension() == ".lock") continue;
    // 077 selects the group and other bits: 0644 leaves 044 and is reported, 0600 and 0700 leave
    // 0.
    if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0) {
      f.add(f.corrupt, "corrupt: " + it->path().string() + " is open to group or others");
    }
  }
}

void check_no_temporaries(const fs::path& dir, Findings& f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".mirvak-tmp" needs its own test, as it ends in "-tmp" and not ".tmp".
    if (name.ends_with(".tmp") || name.ends_with(".mirvak-tmp") || name.starts_with(".pending-")) {
      f.add(f.temporaries, "temporary left: " + it->path().string());
    }
  }
}

namespace {

// A session folder whose journal is missing or holds no entry: empty, or a first entry's write cut short.
bool journal_holds_no_entry(const fs::path& folder) {
  return fs::is_directory(folder) &&
         (!fs::exists(folder / "journal.jsonl") || read_file(folder / "journal.jsonl").find('\n') == std::string::npos);
}

}  // namespace

long folders_without_journal(const std::set<fs::path>& folders) {
  long n = 0;
  for (const auto& folder : folders) {
    if (journal_holds_no_entry(folder)) ++n;
  }
  return n;
}

// Dates the folders without an entry ten minutes back, runs the sweep in this process and expects
// them gone. The list is made beforehand, since a removed folder could no longer be judged.
void check_swept_once_old(const Place& place, const std::set<fs::path>& folders, Findings& f) {
  const struct timeval past[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  std::vector<fs::path> aged;
  for (const auto& folder : folders) {
    if (!journal_holds_no_entry(folder)) continue;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ::lutimes(it->path().c_str(), past);
    }
    ::lutimes(folder.c_str(), past);
    aged.push_back(folder);
  }
  if (aged.empty()) return;
  app::remove_abandoned_session_folders(place.home / "sessions");
  for (const auto& folder : aged) {
    // A phone's session keeps its metadata (it may be hosted later); anything else of a creation goes.
    if (fs::exists(folder) && !fs::exists(folder / "mobile-session.json")) {
      f.add(f.temporaries, "the folder " + folder.string() + " without a journal entry is still there once old");
    }
  }
}

void note_ending(KillRun& run, const Outcome& killed) {
  run.aimed_kind = killed.aimed_kind;
  run.hung = killed.hung;
  run.ended_on_its_own = !killed.killed;
  // A death by a signal other than SIGKILL counts here too, through its exit_code of -1; a hung
  // run is reported by its own flag.
  run.error_exit = !killed.killed && !killed.hung && killed.exit_code != 0;
  if (run.error_exit) {
    run.findings.problems.push_back("ended on its own with " + std::to_string(killed.exit_code) +
                                    " before its kill point: " + killed.err);
  }
}

void keep_if_problems(const KillRun& run, const fs::path& root, const fs::path& keep, const std::string& name) {
  // A run without problems is still kept if no reopening was recorded, as it never reached a good
  // end. Copy errors are swallowed, so they don't change the verdict.
  if (keep.empty() || (run.findings.problems.empty() && !run.reopening.empty())) return;
  std::error_code ec;
  fs::create_directories(keep, ec);
  fs::copy(root, keep / name, fs::copy_options::recursive, ec);
}

}  // namespace mirvak::crash
