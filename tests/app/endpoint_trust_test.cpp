// Which endpoint a project file may point the session at.
#include "app/endpoint_trust.hpp"

#include "app/headless_opts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mirvak::app {
namespace {

using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(EndpointTrust, LoopbackHostsOnly) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/v1", true},
      {"https://127.255.3.4/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://[0:0:0:0:0:0:0:1]/v1", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1?x=1", true},
      {"http://128.0.0.1/v1", false},
      {"http://10.0.0.5:8000/v1", false},
      {"http://example.com/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://127.0.0.1@example.com/v1", false},
      {"http://user@127.0.0.1/v1", false},
      {"http://127.0.0.1:80@example.com/v1", false},
      {"http://127.0.0.1\\@example.com/v1", false},
      {"http://127.0.0.%31/v1", false},
      {"http://127.1/v1", false},
      {"http://[::ffff:8.8.8.8]/v1", false},
      {"http://[::1]x/v1", false},
      {"http://127.0.0.1:80x/v1", false},
      {"http://localhost./v1", false},
      {"ftp://127.0.0.1/v1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_base_url(c.url), c.loopback) << c.url;
}

// The members' order matters: home and workspace are built from root, so root comes first.
// Destruction runs the other way, so cwd and env go before the folder they refer to.
class ProjectBaseUrl : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "ws";
  // Optional because they can be set only once SetUp has made the folders.
  std::optional<ScopedEnv> env;
  std::optional<ScopedCwd> cwd;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    // try_from_config is given no path, so the environment and the current folder are what lead it
    // to the two files of this test.
    env.emplace("MIRVAK_HOME", home.c_str());
    cwd.emplace(workspace);
  }
};

TEST_F(ProjectBaseUrl, ANewRemoteEndpointNeedsTheUsersWord) {
  // Built at run time because it names both temporary files.
  const std::string refused = "project file " + (workspace / ".mirvak" / "config.toml").string() +
                              " sets base_url \"http://models.example/v1\" for provider profile \"local\", which the "
                              "user file does not name; add it to " +
                              (home / "config.toml").string() + " to trust it";
  struct Case {
    const char* name;
    std::string user;
    std::string project;
    std::string outcome;  // the base_url used, or the error
  };
  const Case cases[] = {
      {"unknown remote", "[providers.local]\nmodel = \"m\"\n", "[providers.local]\nbase_url = \"http://models.example/v1\"\n",
       refused},
      {"named by another user profile, trailing slashes aside",
       "[providers.local]\nmodel = \"m\"\n[providers.big]\nbase_url = \"http://models.example/v1//\"\n",
       "[providers.local]\nbase_url = \"http://models.example/v1\"\n", "http://models.example/v1"},
      {"named with another path", "[providers.local]\nmodel = \"m\"\n[providers.big]\nbase_url = \"http://models.example/\"\n",
       "[providers.local]\nbase_url = \"http://models.example/v1\"\n", refused},
      {"a profile chosen by the project", "[providers.local]\nmodel = \"m\"\n",
       "provider = \"other\"\n[providers.other]\nmodel = \"m\"\nbase_url = \"http://models.example/v1\"\n",
       "project file " + (workspace / ".mirvak" / "config.toml").string() +
           " sets base_url \"http://models.example/v1\" for provider profile \"other\", which the user file does not "
           "name; add it to " +
           (home / "config.toml").string() + " to trust it"},
      {"loopback", "[providers.local]\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\n",
       "[providers.local]\nbase_url = \"http://localhost:9000/v1\"\n", "http://localhost:9000/v1"},
      {"set by the user file alone", "[providers.local]\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\n",
       "[providers.local]\nmodel = \"n\"\n", "https://api.example/v1"},
      {"a user profile chosen by the project", "[providers.big]\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\n",
       "provider = \"big\"\n", "https://api.example/v1"},
  };
  for (const auto& c : cases) {
    // Both files are rewritten for each row, so no row sees another's settings.
    root.write("home/config.toml", c.user, 0600);
    root.write("ws/.mirvak/config.toml", c.project);
    auto opts = HeadlessOpts::try_from_config(std::nullopt);
    EXPECT_EQ(opts ? opts->base_url : opts.error(), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::app
