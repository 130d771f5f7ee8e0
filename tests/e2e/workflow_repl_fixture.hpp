// What the end-to-end tests of workflow requests start from: a REPL fixture whose program runs in the
// workspace with a private home, and git there without the machine's or the user's configuration.
#pragma once

#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::e2e {

class WorkflowReplFixture : public ReplFixture {
 protected:
  test_support::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  test_support::ScopedEnv noglobal{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test_support::ScopedEnv nodir{"GIT_DIR", nullptr};
  test_support::ScopedEnv noworktree{"GIT_WORK_TREE", nullptr};
  test_support::ScopedEnv noindex{"GIT_INDEX_FILE", nullptr};

  /// Extra variables of every run (MIRVAK_HOME is unset unless given here).
  std::map<std::string, std::string> env;

  ProgramResult mirvak(std::vector<std::string> args, std::string input = {}) {
    return run_program(args, options_as(std::nullopt, std::move(input)));
  }

  /// How the program runs as `user` (the caller when none) in the workspace, with `input`.
  ProgramOptions options_as(std::optional<unsigned> user, std::string input) const {
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.timeout_seconds = 240;
    opts.run_as_id = user;
    opts.env_overrides = env;
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_overrides["USER"] = "tester";
    opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
    return opts;
  }

  /// Git in the workspace, its output without the last line ends.
  std::string git(const std::string& args) {
    const std::string command =
        "git -C '" + workspace.string() + "' -c user.name=Owner -c user.email=owner@example.invalid " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

}  // namespace mirvak::e2e
