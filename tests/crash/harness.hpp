// What every scenario of the crash harness shares: starting the real program (with the kill-point
// library preloaded when it is to die), the kill log of committed store writes, and the checks that
// hold for any store the program leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/model_server.hpp"

namespace mirvak::crash {

namespace fs = std::filesystem;

inline constexpr auto kRunDeadline = std::chrono::seconds(90);

std::string read_file(const fs::path& p);
std::vector<std::string> split_lines(const std::string& text);
std::string replace_all(std::string text, const std::string& from, const std::string& to);

/// HOME is the test root: every command keeps its records in root/.mirvak alike.
struct Place {
  fs::path root;
  fs::path home;
  fs::path workspace;
  /// Appended to the config.toml each launch writes (the tables a scenario's setup made).
  std::string extra_config;
  /// Further variables of every launch.
  std::map<std::string, std::string> env;
};

/// A place in `dir` with its folders made.
Place place_in(const fs::path& dir);

struct Outcome {
  bool killed = false;  // died of SIGKILL
  bool hung = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  /// The kind of aimed point it died at ("linked", "blob", "state", "config", "secret", "lease", "turn"), as its
  /// kill log says.
  std::optional<std::string> aimed_kind;
};

/// What runs beside a launched program: `alive` tells whether it still runs, `signal` sends its
/// process group a signal. Returns when it has nothing more to do.
using Driver = std::function<void(const std::function<bool()>& alive, const std::function<void(int)>& signal)>;

/// A point to kill a program at: its `at`th change (0-based), or with `aimed` its `at`th change where a
/// kill leaves a temporary. A negative `at` never kills, but the program runs with the library and logs.
struct KillPoint {
  long at = -1;
  bool aimed = false;
  /// "12", or "aimed-3": in messages and names of kept folders.
  std::string name() const;
};

struct Launch {
  std::vector<std::string> args;
  std::string input;
  std::optional<KillPoint> kill_at;  // with the kill-point library preloaded
  fs::path kill_log;            // empty: no log
  bool capture = false;         // standard output and error kept in files and returned
  bool loop_script = false;     // the model's script starts again when it runs out
  Driver drive;                 // none: the program runs on its own
  std::string io_name = "";     // names its input and output files in the root: "" for the default ones,
                                // another name for a program run beside the first
  bool project_config = false;  // the model server is named in the workspace's configuration and the
                                // home's is left as it is: a program started beside another
};

/// Starts mirvak in the workspace against a fresh model server scripted with `replies`.
Outcome launch(const Place& place, const Launch& how, std::vector<test_support::Reply> replies);

/// The bytes each logged store got from completed writes, the number of points of a whole program and
/// how many of them are aimed points.
struct KillLog {
  std::map<std::string, std::string> committed;
  std::optional<long> points;
  long aimed = 0;
  /// The aimed points of each kind (kill_points.cpp names them).
  std::map<std::string, long> aimed_kinds;
  /// The kind of each aimed point, in the order they are numbered.
  std::vector<std::string> aimed_order;
};
KillLog parse_kill_log(const std::string& text);
/// The log of two programs run one after the other, as one.
KillLog merged(KillLog first, const KillLog& second);

struct Findings {
  long lost = 0;
  long corrupt = 0;
  long task_lists = 0;
  long temporaries = 0;
  long secrets = 0;     // an enrollment whose state names no whole secret
  long unexpected = 0;  // a reopening that did not go one of the ways allowed
  std::vector<std::string> problems;

  void add(long& counter, std::string what) {
    ++counter;
    problems.push_back(std::move(what));
  }
};

/// The product's readers print notices about torn tails; a harness run has hundreds of them.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

std::set<fs::path> session_folders(const Place& place);

/// Every committed write must still be in its store, byte for byte, in order. The stores of a folder
/// without a journal go with that folder when a later start removes it.
void check_committed(const KillLog& log, Findings& f);
/// The journal's lines read as entries (a workflow folder's as facts of its run), the event log verifies.
void check_stores(const fs::path& folder, Findings& f);
/// Nothing under `dir` is open to group or others.
void check_private_modes(const fs::path& dir, Findings& f);
/// Temporaries under `dir` are counted as findings.
void check_no_temporaries(const fs::path& dir, Findings& f);
/// The session folders among `folders` still there without a journal entry (no journal, an empty one, or
/// its first entry's write cut short). A later start meets what a kill left at once, and the product keeps
/// such a folder until it has stood for two minutes (a child session may be creating it right now): the
/// harness counts them, then checks that they go once old.
long folders_without_journal(const std::set<fs::path>& folders);
/// Makes the folders among `folders` still without a journal entry as old as a start two minutes later
/// would find them, sweeps the sessions folder as such a start does, and counts each that stays.
void check_swept_once_old(const Place& place, const std::set<fs::path>& folders, Findings& f);

/// One kill and what the reopening found.
struct KillRun {
  bool ended_on_its_own = false;
  /// Another mirvak wrote its own session in the same home while the killed program ran.
  bool second_writer = false;
  /// The kind of aimed point the program died at, when it died at one.
  std::optional<std::string> aimed_kind;
  /// It ended on its own with an error: a failure unless its scenario expects it.
  bool error_exit = false;
  bool hung = false;
  /// Session folders the kill left without a journal, still there after the later start.
  long without_journal = 0;
  Findings findings;
  std::string reopening;  // how the later start went; empty when it went none of the allowed ways
  /// The checks of its scenario that this kill's leftovers called for and that were made.
  std::set<std::string> checks;
};

/// Sets `run`'s ending from the killed program's outcome: ended on its own, hung, or an error exit
/// (with its standard error as a finding).
void note_ending(KillRun& run, const Outcome& killed);

/// The kill points of one part of a scenario: how many, and how many of them are aimed points.
struct PartPoints {
  long points = 0;
  long aimed = 0;
  std::map<std::string, long> aimed_kinds;
  std::vector<std::string> aimed_order;  ///< the kind of each aimed point, by its number
};
/// The points of a part whose whole run left `log` (which must count them).
PartPoints part_points(const KillLog& log);

/// A scripted use of the program, in parts that run one after the other, each killed in turn.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual std::string name() const = 0;
  /// The kinds of aimed point its use of the program must meet, each killed at least once a pass.
  virtual std::set<std::string> aimed_kinds() const = 0;
  /// The checks (`KillRun::checks`) a pass must make at least once: a check no kill called for proved
  /// nothing.
  virtual std::set<std::string> required_checks() const { return {}; }
  /// Runs every part whole: the kill points of each part, or why the whole run failed.
  virtual std::optional<std::vector<PartPoints>> measure(std::string& why) = 0;
  /// Kills part `part` at point `at` (the parts before it run whole), starts the program again and
  /// checks; with problems and a `keep` folder, copies what the kill left there.
  virtual KillRun run_kill(std::size_t part, KillPoint at, const fs::path& keep) = 0;
};

/// Copies `root` to keep/name when `run` found problems and `keep` is given.
void keep_if_problems(const KillRun& run, const fs::path& root, const fs::path& keep, const std::string& name);

std::unique_ptr<Scenario> session_scenario();
std::unique_ptr<Scenario> workflow_scenario();
std::unique_ptr<Scenario> companion_scenario();
std::unique_ptr<Scenario> enrollment_scenario();

}  // namespace mirvak::crash
