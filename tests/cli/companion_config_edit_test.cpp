// Setting the companion keys in the text of a user's config.toml: only the [companion] table's own
// lines change; comments, spacing, other tables and strings that look like tables stay as written.
#include "cli/companion_config_edit.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "cli/companion_command.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::cli {
namespace {

// Sets these two keys in a range of config texts and compares the result byte for byte, then
// parses it again to show that it is still valid TOML with the right values. Forms that cannot be
// edited line by line must yield no result instead. The second test goes through persist_config,
// which sets five keys in a real file and must succeed for both kinds of text. The quote inside
// the host id makes every edited row exercise escaping as well.
const CompanionKey kKeys[] = {{"bridge_url", "wss://b"}, {"host_id", "h\"1"}};

TEST(CompanionConfigEdit, EditsOnlyTheCompanionTableLines) {
  struct EditRow {
    const char* what;
    const char* before;
    const char* after;  // nullptr: not edited in place
  };
  // In the third row host_id is replaced where it stands and keeps its trailing comment, while the
  // missing bridge_url goes after mcp = 1, the table's last entry, and before the blank line that
  // leads to [later]. In the CRLF row the added line takes the file's line ending too.
  const EditRow rows[] = {
      {"no file", "", "[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\\\"1\"\n"},
      {"no table, no final line end", "# mine\n[tools]\ndisabled = [\"bash\"]",
       "# mine\n[tools]\ndisabled = [\"bash\"]\n\n[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\\\"1\"\n"},
      {"keys replaced in place, comments kept",
       "# top\n[companion] # the phone\nhost_id   =  'old'   # from the bridge\n# keep me\nmcp = 1\n\n[later]\nx = 1\n",
       "# top\n[companion] # the phone\nhost_id = \"h\\\"1\" # from the bridge\n# keep me\nmcp = 1\nbridge_url = "
       "\"wss://b\"\n\n[later]\nx = 1\n"},
      {"quoted key and CRLF lines", "[ companion ]\r\n\"bridge_url\" = \"x\"\r\n",
       "[ companion ]\r\nbridge_url = \"wss://b\"\r\nhost_id = \"h\\\"1\"\r\n"},
      {"sub-tables first", "[[companion.mcp_servers]]\nid = \"fs\"\n",
       "[[companion.mcp_servers]]\nid = \"fs\"\n\n[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\\\"1\"\n"},
      {"a root value gives way to the table", "companion = 5\n[tools]\nx = 1\n",
       "[tools]\nx = 1\n\n[companion]\nbridge_url = \"wss://b\"\nhost_id = \"h\\\"1\"\n"},
      {"look-alikes inside strings and arrays",
       "s = \"\"\"\n[companion]\nhost_id = 1\n\"\"\"\na = [\n  [1],\n]\n[companion]\nbridge_url = \"\"\"\nold\"\"\"\n",
       "s = \"\"\"\n[companion]\nhost_id = 1\n\"\"\"\na = [\n  [1],\n]\n[companion]\nbridge_url = \"wss://b\"\nhost_id "
       "= "
       "\"h\\\"1\"\n"},
      {"dotted keys", "companion.host_id = \"x\"\n", nullptr},
      {"the key used as a table", "[companion]\nhost_id.x = 1\n", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto edited = set_companion_keys(row.before, kKeys);
    // No result means the text was left alone and the caller needs another way to set the keys;
    // there is nothing to parse, so the row ends here.
    if (!row.after) {
      EXPECT_FALSE(edited.has_value()) << *edited;
      continue;
    }
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(*edited, row.after);
    auto parsed = toml::parse(*edited);
    EXPECT_EQ(parsed["companion"]["host_id"].value_or(std::string()), "h\"1");
    EXPECT_EQ(parsed["companion"]["bridge_url"].value_or(std::string()), "wss://b");
  }
  EXPECT_EQ(toml_basic_string("a\\b\t\x01\x7f"), "\"a\\\\b\t\\u0001\\u007F\"");
}

// Through persist_config: a commented file keeps every other byte; a form edited only by a rewrite
// still gets its keys.
TEST(CompanionConfigEdit, PersistKeepsTheRestOfTheFileByteForByte) {
  test_support::TempDir dir;
  const auto home = dir.path() / "home";
  const std::string before =
      "# my models\n[providers.local]\nmodel = \"m\"  # the small one\n\n"
      "[companion]\n# the relay\nbridge_url = \"wss://old\"\n\n[[companion.mcp_servers]]\nid = \"fs\"\n";
  dir.write("home/config.toml", before, 0600);
  ASSERT_TRUE(persist_config(home, "wss://b", "h", "d", "m", "k"));
  // Only bridge_url existed, so it changes in place; the other four follow it in a fixed order.
  // They must land before the [[companion.mcp_servers]] header, or TOML would read them as part of
  // that server's entry.
  EXPECT_EQ(test_support::file_text(home / "config.toml"),
            "# my models\n[providers.local]\nmodel = \"m\"  # the small one\n\n"
            "[companion]\n# the relay\nbridge_url = \"wss://b\"\nhost_id = \"h\"\ndesktop_endpoint_id = \"d\"\n"
            "mobile_endpoint_id = \"m\"\ndesktop_token_key_id = \"k\"\n\n[[companion.mcp_servers]]\nid = \"fs\"\n");
  EXPECT_EQ(test_support::mode_of(home / "config.toml"), 0600u);

  // The dotted form is one that set_companion_keys declines. Its layout may change here, so the
  // checks below compare parsed values and not bytes.
  dir.write("home/config.toml", "companion.extra = \"kept\"\n", 0600);
  ASSERT_TRUE(persist_config(home, "wss://b", "h", "d", "m", "k"));
  const auto config = toml::parse_file((home / "config.toml").string());
  EXPECT_EQ(config["companion"]["extra"].value_or(std::string()), "kept");
  EXPECT_EQ(config["companion"]["mobile_endpoint_id"].value_or(std::string()), "m");
}

}  // namespace
}  // namespace mirvak::cli
