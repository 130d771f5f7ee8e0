// Resolving a session's options from the user file and the project file.
#include "app/config/headless_opts.hpp"

#include "kernel/model/tool_registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mirvak::app {
namespace {

using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// A home folder and a workspace, with MIRVAK_HOME and the current directory pointed at them.
class Options : public ::testing::Test {
 protected:
  // Declared first because home and workspace are initialised from its path. Members are destroyed
  // in reverse order, so the working directory and environment guards end before the temporary
  // folder does.
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "ws";
  // Both guards stay empty until SetUp, because the folders they point at are created only there.
  std::optional<ScopedEnv> env;
  std::optional<ScopedCwd> cwd;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    env.emplace("MIRVAK_HOME", home.c_str());
    // Must come after create_directories: a process cannot change into a folder that does not
    // exist.
    cwd.emplace(workspace);
  }
  // The default mode is 0600 because a user file that holds an api_key is refused with looser
  // permissions; tests about that rule pass their own mode.
  void user(const std::string& toml, unsigned mode = 0600) { root.write("home/config.toml", toml, mode); }
  void project(const std::string& toml) { root.write("ws/.mirvak/config.toml", toml); }
  // Reads the files afresh on each call, so a test can rewrite one and resolve again within the
  // same fixture.
  std::expected<HeadlessOpts, Error> resolve() { return HeadlessOpts::try_from_config(std::nullopt); }
  // Folds both outcomes into one string, so a table row can state success as "<ok>" and failure as
  // the exact message.
  std::string error() {
    auto r = resolve();
    return r ? std::string("<ok>") : r.error().message();
  }
};

TEST_F(Options, NoFilesNeedAModelAndTheTextNamesTheHomeInUse) {
  EXPECT_EQ(error(), "provider profile \"local\" requires a model; configure providers.local.model in " +
                         (home / "config.toml").string() + " or .mirvak/config.toml");
  // Without MIRVAK_HOME the user file is the one under ~.
  ScopedEnv user_home("HOME", root.path().c_str());
  // Hides the value set by the fixture until the end of this test. HOME already points at the
  // temporary root, so the lookup under ~ cannot pick up the real config of whoever runs the test.
  ScopedEnv no_mirvak_home("MIRVAK_HOME", nullptr);
  EXPECT_EQ(error(),
            "provider profile \"local\" requires a model; configure providers.local.model in ~/.mirvak/config.toml or "
            ".mirvak/config.toml");
}

// A model is the one setting the user has to supply; the endpoint, strategy and context settings
// checked below come from defaults.
TEST_F(Options, ALocalModelGetsTheBuiltInDefaults) {
  user("[providers.local]\nmodel = \"qwen\"\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->base_url, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(o->model, "qwen");
  EXPECT_EQ(o->api_key, "");
  EXPECT_EQ(o->context.strategy, "success-64k-v1");
  auto defaults = kernel::model::ContextCfg::defaults();
  // Where a refusal about the window sends the user: the profile's settings, in the user file.
  const std::string user_file = (home / "config.toml").string();
  // The comparison below covers the whole context, including the places that name its settings, so
  // both are filled in on top of defaults(). They point at the user file although it sets neither
  // key.
  defaults.window_setting = {"context_window_tokens", "[providers.local]", user_file, false};
  defaults.reserve_setting = {"max_output_tokens", "[providers.local]", user_file, false};
  EXPECT_EQ(o->context, defaults);
  EXPECT_FALSE(o->companion);
  EXPECT_FALSE(o->diagnostic_exchange_capture);
  EXPECT_TRUE(o->tools.disabled.empty());
  // Compared with current_path() and not with the fixture's workspace, as the system may report a
  // resolved path that is spelled differently when the temporary folder is reached through a
  // symlink.
  EXPECT_EQ(o->workspace, std::filesystem::current_path());
  EXPECT_EQ(o->session_id.size(), 36u);
  // The same files resolved twice must give two ids, so an id cannot be derived from the
  // configuration.
  EXPECT_NE(o->session_id, resolve()->session_id);
}

// A window of 32768 with no strategy named switches to "custom-v1" and becomes the tier
// "Custom(32768)".
TEST_F(Options, ContextWindowSelectsTheCustomStrategy) {
  user("[providers.local]\nmodel = \"m\"\ncontext_window_tokens = 32768\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->context.strategy, "custom-v1");
  EXPECT_EQ(o->context.budget_tier, "Custom(32768)");

  // A strategy that is named wins over the one the window would select: the same 32768 is present,
  // yet the tier stays T64k.
  user("[providers.local]\nmodel = \"m\"\ncontext_window_tokens = 32768\n[context]\nstrategy = \"success-64k-v1\"\n");
  o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->context.strategy, "success-64k-v1");
  EXPECT_EQ(o->context.budget_tier, "T64k");
}

// The files merge key by key inside a profile. The project table holds only reasoning_effort, so
// "high" replaces "low" while base_url still comes from the user file. That address is not
// loopback, but it is the user's own choice.
TEST_F(Options, ProjectChoosesAUserProfileAndOverridesSingleKeys) {
  user("[providers.big]\nmodel = \"m\"\nbase_url = \"http://gpu:9000/v1\"\nreasoning_effort = \"low\"\n");
  project("provider = \"big\"\n[providers.big]\nreasoning_effort = \"high\"\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->base_url, "http://gpu:9000/v1");
  EXPECT_EQ(o->reasoning_effort, "high");
}

TEST_F(Options, CombinedRulesAcrossTheTwoFiles) {
  struct Case {
    const char* user;
    unsigned user_mode;
    const char* project;
    const char* error;
  };
  // Permissions are checked for the file as a whole: a key in the unselected profile "other" is
  // enough to refuse 0644, while the stricter 0400 passes. For the project file the presence of a
  // key counts, so diagnostic_exchange_capture is refused even when false. Limits hold on the
  // merged result: a window of 8192 from the user and an answer of 8192 from the project clash.
  // The bound is strict, so a reserve of 8192 fails and 8191 passes.
  const Case cases[] = {
      {"[providers.local]\nmodel = \"m\"\n[providers.other]\napi_key = \"k\"\n", 0644, "",
       "user config {home}/config.toml contains an api_key and must have permissions 0600; run chmod 600 "
       "{home}/config.toml"},
      {"[providers.local]\nmodel = \"m\"\napi_key = \"k\"\n", 0400, "", "<ok>"},
      {"[providers.local]\nmodel = \"m\"\n", 0644, "[providers.local]\napi_key = \"k\"\n",
       "project config {ws}/.mirvak/config.toml must not contain providers.*.api_key"},
      {"[providers.local]\nmodel = \"m\"\n", 0600, "[providers.local]\ndiagnostic_exchange_capture = false\n",
       "project provider profile \"local\" must not configure diagnostic_exchange_capture"},
      {"[providers.local]\nmodel = \"m\"\n[context]\nstrategy = \"success-40k-v1\"\n", 0600,
       "[context]\nrecency_n = 4\n", "context.strategy success-40k-v1 does not accept raw policy overrides"},
      {"[providers.local]\nmodel = \"m\"\ncontext_window_tokens = 8192\n", 0600,
       "[providers.local]\nmax_output_tokens = 8192\n",
       "provider profile \"local\" max_output_tokens must be smaller than context_window_tokens"},
      {"[providers.local]\nmodel = \"m\"\ncontext_window_tokens = 8192\n[context]\noutput_reserve_tokens = 8192\n",
       0600, "", "context.output_reserve_tokens must be smaller than provider profile \"local\" context_window_tokens"},
      {"[providers.local]\nmodel = \"m\"\ncontext_window_tokens = 8192\n[context]\noutput_reserve_tokens = 8191\n",
       0600, "", "<ok>"},
      {"[providers.local]\nmodel = \"m\"\n[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\"\n"
       "desktop_endpoint_id = \"d\"\nmobile_endpoint_id = \"p\"\n",
       0600, "", "companion requires both bridge_url and host_id"},
      {"[providers.local]\nmodel = \" \"\n", 0600, "", "provider profile \"local\" model must not be empty"},
      {"[providers.local]\nmodel = \"m\"\n", 0600,
       "[providers.local]\nbase_url = \"http://localhost:9/v1\"\nmodel = \"n\"\n", "<ok>"},
  };
  for (const auto& c : cases) {
    user(c.user, c.user_mode);
    // Clears what the previous row wrote, or a row without project text would be resolved with
    // that row's file. Removing a file that is not there only returns false.
    std::filesystem::remove(workspace / ".mirvak" / "config.toml");
    if (*c.project) project(c.project);
    std::string expected = c.error;
    // A loop, because the permissions message names the user file twice; {ws} occurs at most once
    // in a row, so a single replacement does. The 6 and the 4 are the lengths of the placeholders.
    for (auto at = expected.find("{home}"); at != std::string::npos; at = expected.find("{home}"))
      expected.replace(at, 6, home.string());
    if (auto at = expected.find("{ws}"); at != std::string::npos) expected.replace(at, 4, workspace.string());
    EXPECT_EQ(error(), expected) << c.user << "\n---\n" << c.project;
  }
}

// Refusals about the window name the setting in force and the file whose value wins: the project file's
// over the user's, [context]'s output reserve over the profile's answer room, and under "custom-v1" a
// [context] tier over the profile's window unless a request budget makes the provider's window count.
TEST_F(Options, TheSettingsThatSizeARequestAreNamedWhereTheirValueComesFrom) {
  using Place = kernel::model::SettingPlace;
  const std::string user_file = (home / "config.toml").string();
  const std::string project_file = (workspace / ".mirvak" / "config.toml").string();
  struct Case {
    const char* name;
    std::string user;
    std::string project;
    Place window;   // the provider's window
    Place tiered;   // the window "custom-v1" packs to
    Place reserve;  // the answer's room
  };
  const std::string profile = "[providers.local]\nmodel = \"m\"\n";
  const Place user_window{"context_window_tokens", "[providers.local]", user_file, false};
  const Place user_output{"max_output_tokens", "[providers.local]", user_file, false};
  // Each row keeps the answer's room below the window of 8000, since a clash would make resolve()
  // fail before any place is compared. In the third row the project's 7000 beats the user's 1000,
  // so the project file is named. In the fourth the tier T16k takes over only the packing window,
  // and the reserve of 4000 is named in [context]. The fifth adds a request budget, which moves
  // the packing window back to the profile's setting.
  const std::vector<Case> cases = {
      {"nothing set names the user file", profile, "", user_window, user_window, user_output},
      {"both in the user file", profile + "context_window_tokens = 8000\nmax_output_tokens = 7000\n", "",
       user_window, user_window, user_output},
      {"the answer's room in the project file", profile + "context_window_tokens = 8000\nmax_output_tokens = 1000\n",
       "[providers.local]\nmax_output_tokens = 7000\n", user_window, user_window,
       {"max_output_tokens", "[providers.local]", project_file, false}},
      {"a tier and an output reserve",
       profile + "context_window_tokens = 8000\n[context]\noutput_reserve_tokens = 4000\n",
       "[context]\nbudget_tier = \"T16k\"\n", user_window, {"budget_tier", "[context]", project_file, true},
       {"output_reserve_tokens", "[context]", user_file, false}},
      {"a tier with a request budget packs to the provider's window",
       profile + "context_window_tokens = 8000\n[context]\nbudget_tier = \"T16k\"\nrequest_budget_tokens = 4000\n",
       "", user_window, user_window, user_output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user(c.user);
    std::filesystem::remove(workspace / ".mirvak" / "config.toml");
    if (!c.project.empty()) project(c.project);
    auto o = resolve();
    ASSERT_TRUE(o) << o.error().message();
    // The first place names the provider's window and the second the window packed to. They differ
    // in one row only, where a tier is set without a request budget.
    EXPECT_EQ(o->context_window_setting, c.window);
    EXPECT_EQ(o->context.window_setting, c.tiered);
    EXPECT_EQ(o->context.reserve_setting, c.reserve);
  }
}

// The user's table is resolved twice: beside a project file with no companion table, then beside
// one whose table has other values for two of its keys. Neither value may leak in, and the attempt
// must not make resolving fail.
TEST_F(Options, CompanionTablesAreTakenWholeFromOneFile) {
  const char* full =
      "[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\"\ndesktop_endpoint_id = \"d\"\n"
      "mobile_endpoint_id = \"p\"\ndesktop_token_key_id = \"k\"\n";
  user(std::string("[providers.local]\nmodel = \"m\"\n") + full);
  project("[tools]\ndisabled = []\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->companion);
  EXPECT_EQ(o->companion->host_id, "h");

  // The flag reports a companion table that was dropped, not the mere presence of a project file;
  // this one holds only [tools].
  EXPECT_FALSE(o->project_companion_ignored);

  // A project file cannot choose the bridge or the MCP programs: its table is ignored, not merged.
  project("[companion]\nbridge_url = \"wss://elsewhere\"\nhost_id = \"other\"\n");
  o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->companion);
  EXPECT_EQ(o->companion->bridge_url, "wss://b");
  EXPECT_EQ(o->companion->host_id, "h");
  EXPECT_TRUE(o->project_companion_ignored);
}

// A project can add to the disabled tools but not enable one again. "bash" stands in both files
// and comes out once, and sorting puts it before "grep" whatever the order in the files.
TEST_F(Options, DisabledToolsAreUnitedAndSorted) {
  user("[providers.local]\nmodel = \"m\"\n[tools]\ndisabled = [\"grep\", \"bash\"]\n");
  project("[tools]\ndisabled = [\"bash\"]\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->tools.disabled, (std::vector<std::string>{"bash", "grep"}));
  EXPECT_TRUE(configured_tool_registry(o->tools.disabled));
  // A name that matches no tool is an error and is not skipped, so a misspelt entry cannot quietly
  // leave a tool enabled.
  auto bad = configured_tool_registry({"nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot disable unknown Tool \"nope\"");
}

// The first resolve shows that the key is passed on when no project file exists, so the change in
// the second is due to the project's base_url alone.
TEST_F(Options, TheUserKeyGoesOnlyToTheEndpointItWasConfiguredFor) {
  user("[providers.local]\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\napi_key = \"secret\"\n");
  auto o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->api_key, "secret");
  EXPECT_FALSE(o->api_key_withheld);

  // A local server the repository chose may run, but never with the key of the remote endpoint.
  project("[providers.local]\nbase_url = \"http://127.0.0.1:9/v1\"\n");
  o = resolve();
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(o->api_key, "");
  // Withholding the key does not fail the session; this flag is how a caller learns that a
  // configured key was left out.
  EXPECT_TRUE(o->api_key_withheld);
}

TEST_F(Options, AProjectFileChoosesOnlyLoopbackOrUserNamedEndpoints) {
  // Shared by the rows that end in a refusal for the profile "local"; the row for "other" spells
  // out its own text, because the message names the profile.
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
  // An address is trusted if any user profile names it, not just the one in use: "big" vouches for
  // "local". Trailing slashes are ignored, so /v1// matches /v1, but the path still counts and a
  // bare / does not cover /v1. The check concerns addresses the project sets itself: with only a
  // model or a provider choice in the project file, the user's remote endpoint is used as it
  // stands.
  const Case cases[] = {
      {"unknown remote", "[providers.local]\nmodel = \"m\"\n",
       "[providers.local]\nbase_url = \"http://models.example/v1\"\n", refused},
      {"named by another user profile, trailing slashes aside",
       "[providers.local]\nmodel = \"m\"\n[providers.big]\nbase_url = \"http://models.example/v1//\"\n",
       "[providers.local]\nbase_url = \"http://models.example/v1\"\n", "http://models.example/v1"},
      {"named with another path",
       "[providers.local]\nmodel = \"m\"\n[providers.big]\nbase_url = \"http://models.example/\"\n",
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
      {"a user profile chosen by the project",
       "[providers.big]\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\n", "provider = \"big\"\n",
       "https://api.example/v1"},
  };
  // Both files are rewritten for each row, so nothing has to be removed in between.
  for (const auto& c : cases) {
    user(c.user);
    project(c.project);
    auto opts = resolve();
    EXPECT_EQ(opts ? opts->base_url : opts.error().message(), c.outcome) << c.name;
  }
}

// Each block scopes its guards, so one pair of values is gone before the next is set. A relative
// MIRVAK_HOME is passed over in favour of .mirvak under HOME.
TEST(DefaultHome, OnlyAnAbsoluteMirvakHomeCounts) {
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv mh("MIRVAK_HOME", "relative/path");
    EXPECT_EQ(default_home(), std::filesystem::path("/home/u/.mirvak"));
  }
  {
    // HOME is left alone here because an absolute MIRVAK_HOME is used as it is, with no .mirvak
    // added.
    ScopedEnv mh("MIRVAK_HOME", "/srv/mirvak");
    EXPECT_EQ(default_home(), std::filesystem::path("/srv/mirvak"));
  }
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv mh("MIRVAK_HOME", "");
    EXPECT_EQ(default_home(), std::filesystem::path("/home/u/.mirvak"));
  }
}

}  // namespace
}  // namespace mirvak::app
