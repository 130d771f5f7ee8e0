// Reading and checking one configuration file.
#include "app/config/product_config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mirvak::app {
namespace {

using test_support::TempDir;

// "" means the file loads; otherwise the error must start with this text.
struct Case {
  // The whole text of the configuration file; it is also printed when a row fails, which is how a
  // failing row is told from the others.
  const char* toml;
  // Only the start is compared, so a row with "parse config " pins that the reader refused the
  // file, not why; the reader's reasons are checked in ReaderTextsNameTheRuleAndThePlace.
  const char* error_prefix;
};

// Turns a load into one string: "" when it succeeds, the error's message otherwise. The file name
// is the same on every call, so each call replaces the text written by the one before.
std::string load_error(const TempDir& dir, const char* toml) {
  auto path = dir.write("config.toml", toml);
  auto r = load_product_config(path);
  if (r) return "";
  return r.error().message();
}

// Many rows stand on both sides of a limit: with a window of 100, max_output_tokens of 100 is
// refused and 99 loads; an epoch target of 4096 is refused and 4097 loads. 4294967296 is one more
// than 32 bits hold: context_window_tokens refuses it while parsing, yet recency_n takes it, so
// the two fields do not share a range. Profile "b" is written before "a" and both are wrong, but
// "a" is the one reported, so the order in the file does not decide.
TEST(ProductConfig, ChecksOfOneFile) {
  // The budget_tier rows fix how "Custom(n)" is spelled: a plus sign before the digits is
  // accepted, while a lowercase "custom", a space after the bracket, zero and 4294967296 are all
  // refused. The companion rows show that one key may stand alone, as host_id does, but a blank
  // value is refused.
  const Case cases[] = {
      {"", ""},
      {"provider = \"local\"\n[providers.local]\nmodel = \"m\"\nbase_url = \"https://x/v1\"\n", ""},
      {"[providers.local]\nmodel = \"m\"\ntemperature = 0.2\n", "parse config "},
      {"[tool]\ndisabled = []\n", "parse config "},
      {"[providers.local]\ncontext_window_tokens = -1\n", "parse config "},
      {"[providers.local]\ncontext_window_tokens = 4294967296\n", "parse config "},
      {"[context]\nrecency_n = 4294967296\n", ""},
      {"[providers.b]\nmodel = \" \"\n[providers.a]\nmodel = \" \"\n",
       "provider profile \"a\" model must not be empty"},
      {"[providers.p]\nbase_url = \"HTTPS://x\"\n", "provider profile \"p\" base_url must use http or https"},
      {"[providers.p]\nreasoning_effort = \"\"\n", "provider profile \"p\" reasoning_effort must not be empty"},
      {"[providers.p]\nmax_output_tokens = 0\n", "provider profile \"p\" max_output_tokens must be greater than zero"},
      {"[providers.p]\ncontext_window_tokens = 0\n",
       "provider profile \"p\" context_window_tokens must be greater than zero"},
      {"[providers.p]\ncontext_window_tokens = 100\nmax_output_tokens = 100\n",
       "provider profile \"p\" max_output_tokens must be smaller than context_window_tokens"},
      {"[providers.p]\ncontext_window_tokens = 100\nmax_output_tokens = 99\n", ""},
      {"[context]\nstrategy = \"success-64k-v1\"\nrecency_n = 3\n",
       "context.strategy success-64k-v1 does not accept raw policy overrides"},
      {"[context]\nstrategy = \"nope\"\n", "unsupported context.strategy \"nope\""},
      {"[context]\nstrategy = \"custom-v1\"\nepoch_replacement_target_tokens = 4096\n",
       "context.epoch_replacement_target_tokens must exceed 4096"},
      {"[context]\nstrategy = \"custom-v1\"\nepoch_replacement_target_tokens = 4097\n", ""},
      {"[context]\nepoch_replacement_target_tokens = 4096\n",
       "context.epoch_replacement_target_tokens must exceed 4096"},
      {"[context]\nrecency_n = 0\n", "context.recency_n must be greater than zero"},
      {"[context]\nrequest_budget_tokens = 0\n", "context.request_budget_tokens must be greater than zero"},
      {"[context]\noutput_reserve_tokens = 0\n", "context.output_reserve_tokens must be greater than zero"},
      {"[context]\nbudget_tier = \"Custom(40960)\"\n", ""},
      {"[context]\nbudget_tier = \"Custom(+40960)\"\n", ""},
      {"[context]\nbudget_tier = \"custom(40960)\"\n", "unsupported context.budget_tier \"custom(40960)\""},
      {"[context]\nbudget_tier = \"T64K\"\n", "unsupported context.budget_tier \"T64K\""},
      {"[context]\nbudget_tier = \"Custom(0)\"\n", "unsupported context.budget_tier"},
      {"[context]\nbudget_tier = \"Custom(4294967296)\"\n", "unsupported context.budget_tier"},
      {"[context]\nbudget_tier = \"Custom( 5)\"\n", "unsupported context.budget_tier"},
      {"[companion]\nbridge_url = \"https://bridge\"\n", "companion.bridge_url must use wss"},
      {"[companion]\nhost_id = \"h\"\n", ""},
      {"[companion]\nhost_id = \"  \"\n", "companion.host_id must not be empty"},
      {"[companion]\nmobile_endpoint_id = \"\"\n", "companion.mobile_endpoint_id must not be empty"},
      {"[[companion.mcp_servers]]\nid = \"a b\"\nexecutable = \"/bin/x\"\n",
       "companion MCP server identities are invalid"},
      {"[[companion.mcp_servers]]\nid = \"a\"\nexecutable = \"/bin/x\"\n[[companion.mcp_servers]]\nid = \"a\"\n"
       "executable = \"/bin/y\"\n",
       "companion MCP server identities are invalid"},
      {"[[companion.mcp_servers]]\nid = \"a\"\nexecutable = \"bin/x\"\n",
       "companion MCP server \"a\" executable must be an absolute path"},
      {"[[companion.mcp_servers]]\nid = \"a\"\nexecutable = \"/bin/x\"\nargs = [\"a\\u0000b\"]\n",
       "companion MCP server \"a\" arguments are invalid"},
      {"[[companion.mcp_servers]]\nexecutable = \"/bin/x\"\n", "parse config "},
      // A profile failure wins over a context or companion failure of the same file.
      {"[providers.p]\nmodel = \"\"\n[context]\nstrategy = \"nope\"\n",
       "provider profile \"p\" model must not be empty"},
      {"provider = \"local\"\nprovider = \"other\"\n", "parse config "},
      {"[providers.p]\nmodel = 5\n", "parse config "},
      {"[providers.p]\nmodel = 1979-05-27\n", "parse config "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string err = load_error(dir, c.toml);
    // Rows that must load need a branch of their own: every string starts with "", so a prefix
    // check would let them pass on any error.
    if (*c.error_prefix == '\0') {
      EXPECT_EQ(err, "") << c.toml;
    } else {
      EXPECT_TRUE(err.starts_with(c.error_prefix)) << c.toml << "\n got: " << err;
    }
  }
}

// The reader's own words come after the "parse config " start, so they are searched for anywhere
// in the message.
TEST(ProductConfig, ReaderTextsNameTheRuleAndThePlace) {
  struct Expect {
    const char* toml;
    const char* contains;
  };
  const Expect cases[] = {
      {"[providers.local]\ntemperature = 1\n",
       "unknown field `temperature`, expected one of `base_url`, `model`, `api_key`, `reasoning_effort`, "
       "`context_window_tokens`, `max_output_tokens`, `diagnostic_exchange_capture`"},
      {"nope = 1\n", "unknown field `nope`, expected one of `provider`, `providers`, `context`, `tools`, `companion`"},
      {"[tools]\nenabled = []\n", "unknown field `enabled`, expected `disabled`"},
      {"[providers.local]\ncontext_window_tokens = -1\n", "invalid value: integer `-1`, expected u32"},
      {"[providers.local]\nmodel = 5\n", "invalid type: integer `5`, expected a string"},
      {"[providers.local]\ncontext_window_tokens = 1.5\n", "invalid type: floating point"},
      {"providers = { local = [\"http://x\"] }\n", "invalid length 1, expected struct ProviderProfile with 7 elements"},
      {"[[companion.mcp_servers]]\nexecutable = \"/x\"\n", "missing field `id`"},
      {"providers = 3\n", "invalid type: integer `3`, expected a map"},
      {"[providers.local]\nmodel = 5\n", "for key `providers.local.model` at line 2"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto err = load_error(dir, c.toml);
    EXPECT_NE(err.find(c.contains), std::string::npos) << c.toml << "\n got: " << err;
  }
}

// Parses text directly, without a file. Arrays stand in for tables and are read in field order: in
// the profile, 1000 lands in context_window_tokens, 100 in max_output_tokens and false in
// diagnostic_exchange_capture. A profile array that stops after one element is refused in the test
// above, but the tools array may be empty and the server array may stop after id and executable.
TEST(ProductConfig, PositionalRecordsAndDefaults) {
  auto c = parse_product_config(
      "providers = { p = [\"http://h/v1\", \"m\", \"k\", \"high\", 1000, 100, false] }\n"
      "tools = []\n"
      "[companion]\nmcp_servers = [[\"srv\", \"/bin/srv\"]]\n");
  // Ends the test before the value is used if parsing failed; the message on the right is built
  // only on failure, so error() is not called on a success.
  ASSERT_TRUE(c) << c.error().message();
  const auto& p = c->providers.at("p");
  EXPECT_EQ(p.base_url, "http://h/v1");
  EXPECT_EQ(p.context_window_tokens, 1000u);
  EXPECT_EQ(p.diagnostic_exchange_capture, false);
  // An empty array still makes the section present, with nothing disabled in it; the two facts are
  // checked apart.
  ASSERT_TRUE(c->tools);
  EXPECT_TRUE(c->tools->disabled.empty());
  ASSERT_EQ(c->companion->mcp_servers.size(), 1u);
  // The server array gave two elements, so this field takes its default.
  EXPECT_FALSE(c->companion->mcp_servers[0].allow_mobile_elicitation);
}

// Having no file is a success that carries NoConfigFile, not an error, so both the result and what
// it holds are checked.
TEST(ProductConfig, MissingFilesAndUnreadableOnes) {
  TempDir dir;
  auto missing = load_product_config(dir.path() / "config.toml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<NoConfigFile>(*missing));

  // The link's target is never created, so opening it finds nothing and it counts as no file at
  // all.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling.toml");
  auto dangling = load_product_config(dir.path() / "dangling.toml");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(std::holds_alternative<NoConfigFile>(*dangling));

  // Something that exists but cannot be read as a file is an error, not a missing file; the
  // system's own words end the message.
  std::filesystem::create_directory(dir.path() / "folder.toml");
  auto folder = load_product_config(dir.path() / "folder.toml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read config " + (dir.path() / "folder.toml").string() + ": Is a directory");

  // The byte 0xff never occurs in valid UTF-8. The failure is reported as a read failure, not a
  // parse failure, and only the text up to the path is fixed here.
  auto bad = dir.write("bad.toml", "model = \"\xff\"\n");
  auto not_utf8 = load_product_config(bad);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message().starts_with("read config " + bad.string() + ": ")) << not_utf8.error().message();
}

// The project file arrives with the repository, so it is read only where its name leads inside
// the workspace: a ".mirvak" or "config.toml" link to a file elsewhere is refused without reading
// it, and a link inside the workspace is followed.
TEST(ProjectConfig, ReadOnlyWhereItsNameLeadsInsideTheWorkspace) {
  // The folder "elsewhere" lies beside the workspace, and "shared" inside it; both hold valid
  // files, so a refusal can only come from where the links lead.
  TempDir dir;
  dir.write("elsewhere/config.toml", "[providers.local]\nmodel = \"from-elsewhere\"\n");
  dir.write("ws/shared/config.toml", "[providers.local]\nmodel = \"shared\"\n");
  const std::filesystem::path ws = dir.path() / "ws";
  const std::string shown = (ws / ".mirvak" / "config.toml").string();
  // The refusal quotes the file's name as asked for and its target as resolved. The target is
  // therefore built from the canonical folder, which differs from dir.path() where the temporary
  // folder itself lies behind a link.
  const std::string elsewhere = std::filesystem::canonical(dir.path()).string() + "/elsewhere/config.toml";
  // Needs a loaded value, since it dereferences its argument; a NoConfigFile result gives "<no
  // file>" instead of a model.
  auto model_of = [](const auto& loaded) {
    const auto* config = std::get_if<ProductConfig>(&*loaded);
    return config == nullptr ? std::string("<no file>") : config->providers.at("local").model.value_or("");
  };

  auto none = load_project_config(ws);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<NoConfigFile>(*none));

  // A relative link is resolved from the folder that holds it, so from ws this leads to the
  // sibling folder, outside the workspace.
  std::filesystem::create_directory_symlink("../elsewhere", ws / ".mirvak");
  auto folder_link = load_project_config(ws);
  ASSERT_FALSE(folder_link);
  EXPECT_EQ(folder_link.error().message(), "read config " + shown + ": path escapes workspace: \"" + elsewhere + "\"");

  // Removes the link itself and not the folder it points to, which the next case still uses.
  std::filesystem::remove(ws / ".mirvak");
  std::filesystem::create_directory(ws / ".mirvak");
  // Now the folder is real and only the file is a link; it lies one level deeper, hence the second
  // "..".
  std::filesystem::create_symlink("../../elsewhere/config.toml", ws / ".mirvak" / "config.toml");
  auto file_link = load_project_config(ws);
  ASSERT_FALSE(file_link);
  EXPECT_EQ(file_link.error().message(), "read config " + shown + ": path escapes workspace: \"" + elsewhere + "\"");

  std::filesystem::remove(ws / ".mirvak" / "config.toml");
  // One ".." from .mirvak leads to ws, so this target stays in the workspace and its model must
  // come through.
  std::filesystem::create_symlink("../shared/config.toml", ws / ".mirvak" / "config.toml");
  auto inside = load_project_config(ws);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(model_of(inside), "shared");
}

TEST(ProductConfig, McpServerLimits) {
  std::string toml = "[companion]\n";
  // Thirty-three servers, one over the limit. Their ids s0 to s32 differ, since a repeated id is
  // refused with another error.
  for (int i = 0; i < 33; ++i)
    toml += "[[companion.mcp_servers]]\nid = \"s" + std::to_string(i) + "\"\nexecutable = \"/x\"\n";
  TempDir dir;
  EXPECT_EQ(load_error(dir, toml.c_str()), "companion.mcp_servers accepts at most thirty-two servers");
  // Cutting at the start of the last entry leaves thirty-two whole servers, which must load.
  auto cut = toml.rfind("[[companion.mcp_servers]]");
  EXPECT_EQ(load_error(dir, toml.substr(0, cut).c_str()), "");
  std::string long_id = "[[companion.mcp_servers]]\nid = \"" + std::string(129, 'a') + "\"\nexecutable = \"/x\"\n";
  EXPECT_EQ(load_error(dir, long_id.c_str()), "companion MCP server identities are invalid");
}

}  // namespace
}  // namespace mirvak::app
