// The setting of the companion commands' end-to-end tests: a home enrolled with the fake bridge over
// TLS, a user configuration that points at the scripted model server, and the program run there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "support/fake_bridge.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::e2e {

/// How long a started program may take to open its desktop socket at the bridge: its whole start (keys,
/// TLS, the session) on a loaded machine in the sanitizer build, well inside the program's own time-out.
inline constexpr std::chrono::seconds kDesktopConnects{180};

class CompanionProgramTest : public ::testing::Test {
 protected:
  CompanionProgramTest() : certificates_(test_support::make_test_certificates()), bridge_(certificates_) {}

  void SetUp() override {
    ca_file_ = dir_.write("ca.pem", certificates_.ca_pem);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(server_.start());
    dir_.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server_.base_url() + "\"\n", 0600);
    auto connected = program({"companion", "connect", "--bridge", bridge_.wss_url()});
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
  }

  ProgramOptions options() const {
    ProgramOptions o;
    o.cwd = workspace_.string();
    o.env_overrides = {
        {"MIRVAK_HOME", home_.string()}, {"HOME", dir_.path().string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_COLOR"};
    o.timeout_seconds = 300;
    return o;
  }
  ProgramResult program(std::vector<std::string> args) const { return run_program(args, options()); }

  test_support::TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path workspace_ = dir_.path() / "ws";
  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  test_support::ModelServer server_;
  std::filesystem::path ca_file_;
  std::atomic<bool> stop_{false};
};

}  // namespace mirvak::e2e
