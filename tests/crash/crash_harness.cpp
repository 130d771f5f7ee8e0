// mirvak-crash-harness: ends the real program with SIGKILL at every change it makes to a file in a
// scripted use, starts it again after each kill and checks what the kill left behind.
//
//   build/tests/mirvak-crash-harness [--scenario session|workflow|companion|enrollment|all] [--max-kills N]
//                                    [--keep FOLDER] [--verbose]
//
// Scenarios (each a file of this folder says what it runs and checks):
//   session    a headless run with tools, then the REPL resuming it (the default);
//   workflow   a two-stage workflow request typed into the REPL, then the same request again;
//   companion  `companion serve` hosting a session for a phone that asks a question and approves a
//              command, then the serve started again and the phone's commands sent again;
//   enrollment `companion connect` on an enrolled home and a second `companion rotate-key`, each run
//              again after the kill.
// The preloaded kill-point library (kill_points.cpp) numbers every write, flush, rename and link of a
// program; the harness first runs a scenario whole to count them and then kills at each point (or at N
// points spread evenly over all its parts, and at every point where a kill leaves a temporary (with N, at
// most N of each kind, spread over them): the
// rename of an atomic write's linked temporary, a change inside a content blob's pending folder, the
// rename of a temporary over companion.json, config.toml, a secret or a controller lease; a
// kill in a later part follows whole earlier parts). A
// program with several threads may take its points in another order from run to run; a kill point
// then stands for whichever change comes Nth.
// --keep copies what each kill with a problem left (home, workspace, the programs' output) into FOLDER.
// Each scenario ends with "N kills, L lost, C corrupt, T task lists differ, K temporaries left, S secrets
// lost, E error exits", how the later starts went and its aimed kills of each kind; the harness exits 1
// unless L, C, T, K, S and E are 0, every later start went one of the ways its scenario allows, every
// part has kill points, each kind of aimed point its scenario must meet was killed at least once, each
// check its scenario requires was called for by at least one kill, and at
// most half of the programs ended on their own before their point (a program that ends on its own with an
// error is a failure). It exits 2 when a program to be killed ran without the library.
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash/harness.hpp"

namespace {

using namespace mirvak::crash;

// Kills a scenario at `max_kills` points (all when 0 or more than it has) and at its aimed points; true
// when nothing was found.
bool run_scenario(Scenario& scenario, long max_kills, const fs::path& keep, bool verbose) {
  std::string why;
  const auto parts = scenario.measure(why);
  if (!parts) {
    std::cerr << "crash harness " << scenario.name() << ": " << why << "\n";
    std::exit(2);
  }
  long points = 0;
  long aimed = 0;
  std::map<std::string, long> aimed_points;
  bool every_part_has_points = !parts->empty();
  std::cout << "crash harness " << scenario.name() << ": a whole run has";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    std::cout << (i == 0 ? " " : " and ") << part.points << " kill points in part " << i + 1;
    points += part.points;
    aimed += part.aimed;
    for (const auto& [kind, n] : part.aimed_kinds) aimed_points[kind] += n;
    every_part_has_points = every_part_has_points && part.points > 0;
  }
  std::cout << ", " << aimed << " of them where a kill leaves a temporary\n";
  // A part without points is never killed: the library counted none of its changes.
  if (!every_part_has_points) {
    std::cout << scenario.name() << ": a part of the scenario has no kill points, so nothing of it is killed\n";
    return false;
  }

  // Every pass kills at each aimed point too, counted on their own: a spread of a few points over all
  // of them would seldom meet the few where a kill leaves a temporary.
  struct Target {
    std::size_t part;
    KillPoint at;
  };
  std::vector<Target> targets;
  const long spread = max_kills > 0 && max_kills < points ? max_kills : points;
  for (long i = 0; i < spread; ++i) {
    long at = spread == points ? i : i * points / spread;
    std::size_t part = 0;
    while (at >= (*parts)[part].points) at -= (*parts)[part++].points;
    targets.push_back({part, {at, false}});
  }
  // A kind met more often than a bounded pass kills (the saved group of every message) is killed at as
  // many of its points, spread over them; every other aimed point is killed.
  for (std::size_t part = 0; part < parts->size(); ++part) {
    const auto& order = (*parts)[part].aimed_order;
    if (max_kills <= 0 || static_cast<long>(order.size()) != (*parts)[part].aimed) {
      for (long at = 0; at < (*parts)[part].aimed; ++at) targets.push_back({part, {at, true}});
      continue;
    }
    std::map<std::string, std::vector<long>> by_kind;
    for (long at = 0; at < static_cast<long>(order.size()); ++at)
      by_kind[order[static_cast<std::size_t>(at)]].push_back(at);
    for (const auto& [kind, points_of_kind] : by_kind) {
      const long n = static_cast<long>(points_of_kind.size());
      const long take = n <= max_kills ? n : max_kills;
      for (long i = 0; i < take; ++i) {
        targets.push_back({part, {points_of_kind[static_cast<std::size_t>(i * n / take)], true}});
      }
    }
  }
  const long kills = static_cast<long>(targets.size());
  long lost = 0, corrupt = 0, task_lists = 0, temporaries = 0, secrets = 0, unexpected = 0, ended = 0, hung = 0,
       errors = 0, without_journal = 0, beside = 0;
  std::map<std::string, long> reopenings;
  // The kills at aimed points that happened, by kind: a kind the scenario must meet that none hit means
  // its temporaries went unchecked this pass.
  std::map<std::string, long> aimed_kills;
  for (const auto& kind : scenario.aimed_kinds()) aimed_kills[kind] = 0;
  // The checks the kills called for, by name: one the scenario requires that none called for went untried.
  std::map<std::string, long> checks;
  for (const auto& check : scenario.required_checks()) checks[check] = 0;
  for (const auto& [part, at] : targets) {
    const auto run = scenario.run_kill(part, at, keep);
    if (at.aimed && run.aimed_kind) ++aimed_kills[*run.aimed_kind];
    for (const auto& check : run.checks) ++checks[check];
    const auto& f = run.findings;
    if (run.hung) ++hung;
    if (run.ended_on_its_own) ++ended;
    if (run.error_exit) ++errors;
    if (run.second_writer) ++beside;
    without_journal += run.without_journal;
    lost += f.lost;
    corrupt += f.corrupt;
    task_lists += f.task_lists;
    temporaries += f.temporaries;
    secrets += f.secrets;
    unexpected += f.unexpected;
    if (run.reopening.empty()) {
      if (f.unexpected == 0) ++unexpected;
    } else {
      reopenings[run.reopening] += 1;
    }
    const std::string where = "part " + std::to_string(part + 1) + " point " + at.name();
    for (const auto& p : f.problems) std::cout << scenario.name() << " " << where << ": " << p << "\n";
    if (verbose) {
      std::cout << scenario.name() << " " << where << ": " << (run.ended_on_its_own ? "ended" : "killed") << ", "
                << (run.reopening.empty() ? "reopening failed" : run.reopening) << "\n";
    }
  }
  if (beside != 0) std::cout << beside << " kills had a second mirvak writing its own session in the same home\n";
  if (hung != 0) std::cout << hung << " programs hung and were killed at the deadline\n";
  if (ended != 0) std::cout << ended << " programs took fewer points this time and ended before their kill point\n";
  if (errors != 0) std::cout << errors << " of them ended with an error\n";
  if (unexpected != 0) std::cout << unexpected << " later starts went none of the allowed ways\n";
  if (without_journal != 0) {
    std::cout << without_journal
              << " session folders a kill left without a journal entry were still there after the later "
                 "start (kept until old enough to be abandoned)\n";
  }
  std::cout << scenario.name() << ": " << kills << " kills, " << lost << " lost, " << corrupt << " corrupt, "
            << task_lists << " task lists differ, " << temporaries << " temporaries left, " << secrets
            << " secrets lost, " << errors << " error exits; started again:";
  for (const auto& [how, n] : reopenings) std::cout << " " << n << " " << how << ",";
  std::cout << "\n";
  std::cout << scenario.name() << ": aimed kills:";
  bool every_kind_killed = true;
  for (const auto& [kind, n] : aimed_kills) {
    std::cout << " " << n << " " << kind << " (of " << aimed_points[kind] << " points),";
    if (n == 0 && scenario.aimed_kinds().contains(kind)) every_kind_killed = false;
  }
  std::cout << "\n";
  if (!every_kind_killed) {
    std::cout << scenario.name() << ": a kind of aimed kill it must meet ran none, so what it leaves went unchecked\n";
  }
  bool every_check_made = true;
  if (!checks.empty()) {
    std::cout << scenario.name() << ": checks:";
    for (const auto& [check, n] : checks) {
      std::cout << " " << n << " " << check << ",";
      if (n == 0 && scenario.required_checks().contains(check)) every_check_made = false;
    }
    std::cout << "\n";
  }
  if (!every_check_made) std::cout << scenario.name() << ": a check it must make was called for by no kill\n";
  // Programs that end before their point prove nothing about a kill there. A few may (a program with
  // several threads takes its points in another order); most of them mean the kills do not happen.
  const bool killed_enough = kills > 0 && 2 * ended <= kills;
  if (!killed_enough) {
    std::cout << scenario.name() << ": " << ended << " of " << kills
              << " programs ended on their own instead of being killed at their point\n";
  }
  return killed_enough && every_kind_killed && every_check_made && lost == 0 && corrupt == 0 && task_lists == 0 &&
         temporaries == 0 && secrets == 0 && unexpected == 0 && hung == 0 && errors == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long max_kills = -1;
  bool verbose = false;
  std::string which = "session";
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-kills" && i + 1 < argc) {
      max_kills = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--scenario" && i + 1 < argc) {
      which = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::cerr << "usage: mirvak-crash-harness [--scenario session|workflow|companion|enrollment|all] [--max-kills N] "
                   "[--keep FOLDER] [--verbose]\n";
      return 2;
    }
  }
  std::vector<std::unique_ptr<Scenario>> scenarios;
  if (which == "session" || which == "all") scenarios.push_back(session_scenario());
  if (which == "workflow" || which == "all") scenarios.push_back(workflow_scenario());
  if (which == "companion" || which == "all") scenarios.push_back(companion_scenario());
  if (which == "enrollment" || which == "all") scenarios.push_back(enrollment_scenario());
  if (scenarios.empty()) {
    std::cerr << "crash harness: no scenario named " << which << "\n";
    return 2;
  }
  bool clean = true;
  for (auto& s : scenarios) clean = run_scenario(*s, max_kills, keep, verbose) && clean;
  return clean ? 0 : 1;
}
