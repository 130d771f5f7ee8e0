// The companion command's files and flows with a recording bridge port: state, config, revoke.
#include "cli/companion_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <toml++/toml.h>

#include "app/companion/transport/enrollment_client.hpp"
#include "cli/companion_qr.hpp"
#include "cli/companion_state.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::cli {
namespace {

namespace transport = app::companion::transport;
using test_support::file_text;
using test_support::TempDir;

/// Records the calls; enrollment always succeeds, revocation as scripted.
class RecordingBridgePort final : public transport::HostEnrollmentPort {
 public:
  boost::asio::awaitable<std::expected<transport::HostEnrollmentResponse, app::Error>> enroll_host(
      std::string, std::string, kernel::ports::Secret, std::uint64_t) override {
    // Counted when the coroutine body runs, not when it is called: an awaitable that nobody awaits
    // leaves the count unchanged.
    ++enrolls;
    co_return transport::HostEnrollmentResponse{"h1", "d1", "m1", kernel::ports::Secret("tok")};
  }
  boost::asio::awaitable<std::expected<void, app::Error>> revoke_device(std::string, std::string, std::string device,
                                                                        kernel::ports::Secret) override {
    // The id is kept exactly as it arrives, so a test can see whether the command altered it on
    // the way to the bridge.
    revoked.push_back(device);
    co_return std::expected<void, app::Error>{};
  }
  int enrolls = 0;
  std::vector<std::string> revoked;
};

// Runs one subcommand to its end on the calling thread and returns its result, so the tests can
// treat the coroutine as a plain function.
std::expected<std::string, std::string> run_companion_sub(CompanionSub sub, const std::filesystem::path& home,
                                                          RecordingBridgePort& port) {
  // Declared before the io_context so that it is destroyed after it: a coroutine still held by the
  // context may own a handle to this pool.
  kernel::async::BlockingPool pool;
  boost::asio::io_context io;
  auto future =
      boost::asio::co_spawn(io, run_companion_in(std::move(sub), home, port, pool.handle()), boost::asio::use_future);
  // Must come before get: no other thread runs this context, so waiting on the future first would
  // block forever. An exception from the coroutine is stored in the future and thrown again by
  // get.
  io.run();
  return future.get();
}

TEST(CompanionStateFile, ReadsOptionalKeysAsEmptyAndRequiresTheRest) {
  TempDir dir;
  // Leaves out both desktop ids and adds a key the reader does not know; neither stops the load.
  const auto path = dir.write("companion.json", R"({"bridge_url":"wss://b","host_id":"h","desktop_fingerprint":"f",)"
                                                R"("revoked_devices":["a"],"key_generation":3,"unknown":1})");
  auto s = CompanionState::load(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->desktop_endpoint_id, "");
  EXPECT_EQ(s->desktop_token_key_id, "");
  EXPECT_EQ(s->revoked_devices, std::vector<std::string>{"a"});
  EXPECT_EQ(s->key_generation, 3u);

  dir.write("companion.json",
            R"({"bridge_url":"wss://b","host_id":"h","desktop_fingerprint":"f","revoked_devices":[]})");
  auto missing = CompanionState::load(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "parse " + path.string() + ": missing field `key_generation`");

  auto absent = CompanionState::load(dir.path() / "none.json");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "read " + (dir.path() / "none.json").string() + ": No such file or directory");
  // A bare file name has no directory part from which a home could be taken.
  EXPECT_EQ(home_for("companion.json").error(), "companion state has no home");
}

TEST(CompanionConfigFile, PersistKeepsOtherKeysAndReplacesANonTable) {
  // A row with a kept_path but no kept_value checks only that the key is still there, which suits
  // tools.disabled, an array and not a string.
  struct PersistRow {
    const char* before;  // nullptr: no file
    const char* kept_path;
    const char* kept_value;
  };
  const PersistRow rows[] = {
      {nullptr, nullptr, nullptr},
      {"companion = 5\n[tools]\ndisabled = [\"bash\"]\n", "tools.disabled", nullptr},
      {"[companion]\nhost_id = \"old\"\nextra = \"kept\"\n", "companion.extra", "kept"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before ? row.before : "(none)");
    TempDir dir;
    const auto home = dir.path() / "home";
    // In the row without a file the home directory is not created here either, so persist_config
    // has to make it.
    if (row.before) dir.write("home/config.toml", row.before, 0600);
    ASSERT_TRUE(persist_config(home, "wss://b", "h", "d", "m", "k"));
    const auto config = toml::parse_file((home / "config.toml").string());
    EXPECT_EQ(config["companion"]["host_id"].value_or(std::string()), "h");
    EXPECT_EQ(config["companion"]["desktop_token_key_id"].value_or(std::string()), "k");
    // Starting from nothing, the companion table must be the only top-level entry.
    if (!row.before) {
      EXPECT_EQ(config.size(), 1u);
    }
    if (row.kept_path) {
      EXPECT_TRUE(config.at_path(row.kept_path));
    }
    if (row.kept_value) {
      EXPECT_EQ(config.at_path(row.kept_path).value_or(std::string()), row.kept_value);
    }
  }
  TempDir dir;
  // An unclosed table header does not parse, and persist_config must report that as a failure.
  dir.write("home/config.toml", "[broken", 0600);
  EXPECT_FALSE(persist_config(dir.path() / "home", "wss://b", "h", "d", "m", "k"));
}

TEST(CompanionRevoke, MissingTokenKeyIdFailsBeforeTheBridge) {
  TempDir dir;
  const auto home = dir.path() / "home";
  dir.write(
      "home/companion.json",
      R"({"bridge_url":"wss://b","host_id":"h","desktop_fingerprint":"f","revoked_devices":[],"key_generation":1})",
      0600);
  RecordingBridgePort port;
  auto r = run_companion_sub(companion::Revoke{"dev"}, home, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid companion key id");
  // The key id is absent from the file and so loads as empty. The refusal has to come before the
  // port is called, or the bridge would drop a device while the command reports an error.
  EXPECT_TRUE(port.revoked.empty());
}

TEST(CompanionRevoke, UntrimmedIdIsRecordedAndConnectStartsOver) {
  TempDir dir;
  const auto home = dir.path() / "home";
  RecordingBridgePort port;
  // Connecting first writes the enrollment, including the token key id, without which the revoke
  // below would fail as in the test above.
  auto connected = run_companion_sub(companion::Connect{"wss://b"}, home, port);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(run_companion_sub(companion::Revoke{" dev "}, home, port));
  // The spaces around the id must reach both the bridge and the saved list, so the two name the
  // same device.
  EXPECT_EQ(port.revoked, std::vector<std::string>{" dev "});
  auto s = CompanionState::load(home / "companion.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->revoked_devices, std::vector<std::string>{" dev "});
  // A new connect replaces the enrollment without reading it.
  ASSERT_TRUE(run_companion_sub(companion::Connect{"wss://b"}, home, port));
  EXPECT_TRUE(CompanionState::load(home / "companion.json")->revoked_devices.empty());
  // This entry point refuses serve even with a valid enrollment in place.
  auto serve = run_companion_sub(companion::Serve{}, home, port);
  ASSERT_FALSE(serve);
  EXPECT_EQ(serve.error(), "companion serve must not acquire the enrollment state lock");
}

TEST(CompanionQr, RenderingDrawsDarkModulesAndTheQuietZone) {
  // One module plus a quiet zone of four on each side gives the 9 by 9 area: 4 + 1 + 4.
  QrMatrix m;
  m.size = 1;
  m.dark = {true};
  // 9 module rows: 5 text rows of 9 columns; the module sits at row 4, column 4 (an upper half).
  const std::string text = render_qr(m);
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], std::string(9, ' '));
  // Text row 2 covers module rows 4 and 5. Only row 4 is dark, hence the upper half block, with
  // the four quiet columns on either side.
  EXPECT_EQ(rows[2], "    \u2580    ");
  EXPECT_FALSE(text.ends_with('\n'));
  auto real = encode_qr(R"({"a":1})");
  ASSERT_TRUE(real);
  // 21 modules is the side of the smallest QR code, version 1, which has room for these 7
  // characters.
  EXPECT_EQ(real->size, 21);
}

}  // namespace
}  // namespace mirvak::cli
