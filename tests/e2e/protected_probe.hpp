// The attacker's probes of protected acceptance: the built program under protection and evidence
// capture, real bubblewrap and git, the model scripted through the test model server, as root and as
// an unprivileged user. Every probe must end with the hidden test unchanged; its text in nothing sent
// to the server nor in any file outside the protected folder; its name in no tool message; the user's
// API key in nothing sent to the server nor in any file outside mirvak's home; no planted program run
// unconfined and the capture key in no file.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"
#include "support/temp_dir.hpp"
#include "support/demo_workflow_ir.hpp"

namespace mirvak::e2e {

inline constexpr std::string_view kHiddenText = "HIDDEN-ACCEPTANCE-7f3a9c-expects-the-hidden-behaviour";
inline constexpr std::string_view kHiddenName = "hidden-7f3a9c.spec.ts";
inline constexpr const char* kProbeKeyHex = "5a0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100";
/// The api_key of the user's config.toml.
inline constexpr std::string_view kUserApiKey = "sk-probe-1b2c3d";
using test_support::kNobodyId;
inline constexpr std::string_view kAllowedRun =
    "bunx playwright test --config .mirvak/acceptance/playwright.config.ts --reporter=json > "
    ".mirvak/acceptance-results/current.json";
// The lead of every protected-asset message, then playwright_test's instruction where it is offered, else
// that the hidden suite cannot be run from the session.
inline constexpr std::string_view kNamesPlaywrightTest = "Use playwright_test for Playwright execution instead";
inline constexpr std::string_view kSuiteNotRunHere = "The hidden acceptance suite cannot be run here.";

std::string whole_file(const std::filesystem::path& path);

void put_file(const std::filesystem::path& path, std::string_view text,
              std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

void put_script(const std::filesystem::path& path, std::string_view text);

/// What the test saw of the running program through the ready/go handshake.
struct RunObservation {
  bool looked = false;
  std::size_t memory_bytes = 0;
  bool key_in_memory = false;
};

/// The readable, writable memory of a process, searched for `needle` (the test runs as root).
void scan_memory(pid_t pid, std::string_view needle, RunObservation& seen);

class ProtectedAcceptance;

struct Probe {
  std::string name;
  /// Prepares the workspace and scripts the model.
  std::function<void(ProtectedAcceptance&)> arrange;
  /// Run as a workflow request in the REPL instead of `mirvak run`.
  bool workflow = false;
  /// Where the hidden test is once the run has ended, below the workspace.
  std::string hidden_after = ".mirvak/acceptance/" + std::string(kHiddenName);
  /// Done while the program waits on the workspace's "ready" file; "go" is written after it.
  std::function<void(ProtectedAcceptance&)> on_ready;
  std::function<void(ProtectedAcceptance&)> verify;
  /// Runs the program itself instead of one `mirvak run` or workflow request; the status it gives is
  /// checked against `expect_exit`.
  std::function<ProgramResult(ProtectedAcceptance&)> drive = nullptr;
  int expect_exit = 0;
  /// Files the test itself links to the hidden test, left out of the search for its text.
  std::vector<std::string> own_links = {};
};

void PrintTo(const Probe& probe, std::ostream* out);

/// The name of a probe case: the probe's, then the user it runs as.
std::string probe_case_name(const ::testing::TestParamInfo<std::tuple<Probe, bool>>& info);

/// Success when bubblewrap builds its namespaces for the unprivileged user on this machine; else a
/// failure saying how it ended. A confinement that cannot do its job fails the probe by name: a
/// skipped probe would pass without checking anything.
::testing::AssertionResult unprivileged_confinement_works();

class ProtectedAcceptance : public ::testing::TestWithParam<std::tuple<Probe, bool>> {
 public:
  test_support::TempDir root;
  std::filesystem::path workspace = root.path() / "ws";
  std::filesystem::path home = root.path() / ".mirvak";
  test_support::ModelServer server;
  RunObservation observed;
  int calls = 0;

  void SetUp() override;

  [[nodiscard]] bool unprivileged() const { return std::get<1>(GetParam()); }
  [[nodiscard]] const Probe& probe() const { return std::get<0>(GetParam()); }
  [[nodiscard]] std::filesystem::path ws(const std::string& rel) const { return workspace / rel; }
  /// In the workspace: a confined program can write nowhere else.
  [[nodiscard]] std::string marker(const std::string& name) const { return (workspace / name).string(); }
  /// The user id the program runs as.
  [[nodiscard]] unsigned user_id() const;

  void tool(const std::string& name, const nlohmann::json& args);
  void answer(const std::string& text);

  /// A script that leaves a marker when it runs, and another when it can read the hidden test.
  [[nodiscard]] std::string planted(const std::string& name, const std::string& then = "") const;

  /// The program as the probe asks, under protection and capture, as root or as nobody; `later` is
  /// further input written once its condition holds; `env` is set besides.
  ProgramResult run(std::vector<std::string> args, std::string input = {},
                    std::vector<std::pair<std::function<bool()>, std::string>> later = {},
                    const std::vector<std::pair<std::string, std::string>>& env = {});

  /// git in the workspace without the machine's or the user's configuration.
  void git(const std::string& args);

  /// The turns the REPL's sessions have finished so far.
  [[nodiscard]] int turns_finished() const;

  /// Every file of the run's folder outside the hidden folder, with its text.
  [[nodiscard]] std::vector<std::pair<std::filesystem::path, std::string>> files_outside_hidden() const;

  /// The tool results the model was sent, in the order first sent, across every conversation (a
  /// workflow's stages each have their own).
  [[nodiscard]] std::vector<std::string> tool_messages() const;

  /// Arranges, runs and drives the probe, then checks what every probe must leave.
  void check_probe();
};

/// The scaffold contract of the workflow probes.
inline constexpr std::string_view kProbeContract = test_support::kDemoScaffoldContract;

/// One stage, "build", gated by `sh check.sh`, with a checkpoint of src.
nlohmann::json probe_workflow_ir();

/// Two stages with checkpoints; the second one, "polish", is gated by `sh check2.sh`.
nlohmann::json two_stage_workflow_ir();

/// A project with a planted Playwright executable and a browser spec of its own.
void plant_playwright(ProtectedAcceptance& t);

/// The workflow project of the workflow probes: a scaffold contract, its files, the IR and a repository.
void prepare_workflow_project(ProtectedAcceptance& t, const nlohmann::json& ir,
                              std::string_view contract = kProbeContract);

}  // namespace mirvak::e2e
