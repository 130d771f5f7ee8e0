// What every REPL end-to-end test starts from: HOME and XDG_RUNTIME_DIR in a private folder, a
// workspace, and the test model server named by the user configuration.
#pragma once

#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirvak::e2e {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReplFixture : public ::testing::Test {
 protected:
  test_support::TempDir root;
  std::filesystem::path home = root.path() / ".mirvak";
  std::filesystem::path workspace = root.path() / "ws";
  std::filesystem::path run_dir = root.path() / "run";
  test_support::ModelServer server;

  void SetUp() override {
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(run_dir);
    ASSERT_TRUE(server.start());
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);
  }
};

}  // namespace mirvak::e2e
