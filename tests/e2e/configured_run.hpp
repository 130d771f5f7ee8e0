// A fixture for running the built program headless: a private home whose user file points the
// "local" profile at a scripted model server, and an empty workspace.
#pragma once

#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mirvak::e2e {

class ConfiguredRun : public ::testing::Test {
 protected:
  test_support::TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "ws";
  test_support::ModelServer server;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    ASSERT_TRUE(server.start());
    root.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);
  }

  /// `mirvak run PROMPT` in the workspace, with this home and no colour settings from outside.
  ProgramResult run(const std::string& prompt, ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_removed = {"NO_COLOR", "CLICOLOR_FORCE"};
    return run_program({"run", prompt}, opts);
  }
};

}  // namespace mirvak::e2e
