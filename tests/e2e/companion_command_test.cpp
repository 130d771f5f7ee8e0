// `mirvak companion connect`, `revoke` and `rotate-key` end to end against the fake bridge over TLS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <qrencode.h>
#include <toml++/toml.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "kernel/util/sha256.hpp"
#include "run_program.hpp"
#include "support/fake_bridge.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::e2e {
namespace {

using test_support::file_text;
using test_support::mode_of;

// Gives each test its own temporary folder with a certificate file, an empty home and a live
// bridge. Commands share no process, so what one leaves for the next is in that home or in the
// bridge's recorded requests; a test chains commands simply by calling companion() again.
class CompanionCommand : public ::testing::Test {
 protected:
  // The bridge is built from certificates_, and the same set supplies the CA file written here,
  // which is what lets the program accept the bridge's TLS certificate.
  CompanionCommand() : certificates_(test_support::make_test_certificates()), bridge_(certificates_) {
    ca_file_ = dir_.write("ca.pem", certificates_.ca_pem);
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(home_);
  }

  // Blocks until the program ends and returns its exit code and both output streams. The arguments
  // are those after `companion`, so {"revoke", "x"} runs `companion revoke x`.
  ProgramResult companion(std::vector<std::string> args) {
    args.insert(args.begin(), "companion");
    ProgramOptions options;
    options.cwd = dir_.path().string();
    options.env_overrides = {{"MIRVAK_HOME", home_.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    // Settings of the machine running the tests must not leak in: a proxy variable could steer the
    // connection away from the local bridge, and SSL_CERT_DIR could add other certificates.
    options.env_removed = {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    return run_program(args, options);
  }

  // Reads the file again on each call, so a test sees what the latest command wrote. Text that is
  // not JSON throws and fails the test.
  nlohmann::ordered_json state() const { return nlohmann::ordered_json::parse(file_text(home_ / "companion.json")); }

  // Members are initialised in declaration order, whatever the constructor's list says, so
  // certificates_ has to stay above bridge_. dir_ stands first and is therefore destroyed last.
  test_support::TempDir dir_;
  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  std::filesystem::path ca_file_;
  std::filesystem::path home_;
};

/// The modules the half-block rows show: a drawn upper or lower half is a dark module.
std::vector<std::vector<bool>> modules_of_rows(const std::vector<std::string>& rows) {
  // One text row becomes two module rows: text row n holds module rows 2n and 2n+1. For an odd
  // module height the result has one surplus row at the end, which the caller does not read.
  std::vector<std::vector<bool>> out;
  for (const auto& row : rows) {
    std::vector<bool> top;
    std::vector<bool> bottom;
    // The index counts bytes, not characters: a space is one byte, while each block glyph takes
    // three in UTF-8, hence the two different steps.
    for (std::size_t i = 0; i < row.size();) {
      if (row[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      const std::string glyph = row.substr(i, 3);
      // The full block sets both halves, the upper half block just the top and the lower half
      // block just the bottom. Any other three bytes read as light in both.
      top.push_back(glyph == "\u2588" || glyph == "\u2580");
      bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
      i += 3;
    }
    out.push_back(top);
    out.push_back(bottom);
  }
  return out;
}

TEST_F(CompanionCommand, ConnectEnrolsWritesStateAndConfigAndPrintsTheCode) {
  // The old bridge_url must be replaced, while the provider and the nested mcp_servers entry must
  // still be there after enrollment. Both are checked at the end of the test.
  dir_.write("home/config.toml",
             "[providers.local]\nmodel = \"m\"\n\n[companion]\nbridge_url = \"wss://old.example\"\n\n"
             "[[companion.mcp_servers]]\nid = \"fs\"\nexecutable = \"/bin/true\"\n",
             0600);
  // The trailing slash is deliberate: the payload, the state and the configuration are each
  // expected to keep the address exactly as typed.
  auto r = companion({"connect", "--bridge", bridge_.wss_url() + "/"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");

  // The request carried exactly the fingerprint, the one-time secret and the expiry.
  const auto requests = bridge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  // ordered_json keeps the order of the document, so this comparison also pins the order in which
  // the keys were sent; plain json would sort them first.
  std::vector<std::string> body_keys;
  for (auto it = body.begin(); it != body.end(); ++it) body_keys.push_back(it.key());
  EXPECT_EQ(body_keys, (std::vector<std::string>{"desktopFingerprint", "oneTimeSecret", "expiresAt"}));

  // Output: the heading, the code rows, the payload.
  std::vector<std::string> lines;
  // getline yields no extra empty line for a final newline, so the last element is the payload
  // itself.
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Heading, at least one code row and payload. The row range taken below, from begin() + 1 to
  // end() - 1, relies on this.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Scan this enrollment code with mirvak iOS:");
  const std::string payload_text = lines.back();
  const auto payload = nlohmann::ordered_json::parse(payload_text);
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bridgeUrl", "desktopEndpointId", "desktopFingerprint", "expiresAt",
                                            "hostId", "mobileEndpointId", "oneTimeSecret", "protocolVersion"}));
  // The payload is compact JSON: no space after a colon or comma, nor inside a value.
  EXPECT_EQ(payload_text.find(' '), std::string::npos);
  // An integer, not a string or a floating-point number; the parser marks non-negative integers as
  // unsigned.
  EXPECT_TRUE(payload["expiresAt"].is_number_unsigned());
  EXPECT_EQ(payload["expiresAt"], body["expiresAt"]);
  EXPECT_EQ(payload["oneTimeSecret"], body["oneTimeSecret"]);
  EXPECT_EQ(payload["desktopFingerprint"], body["desktopFingerprint"]);
  EXPECT_EQ(payload["bridgeUrl"], bridge_.wss_url() + "/");
  EXPECT_EQ(payload["hostId"], "host-1");
  EXPECT_EQ(payload["desktopEndpointId"], "desk-1");
  EXPECT_EQ(payload["mobileEndpointId"], "mob-1");
  EXPECT_EQ(payload["protocolVersion"], "mobile-v1");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The code lives for 300 seconds. The clock is read after the command has ended, so the
  // tolerance absorbs its running time: an expiry from 240 to 360 seconds ahead passes.
  EXPECT_NEAR(static_cast<double>(payload["expiresAt"].get<std::uint64_t>()), static_cast<double>(now + 300), 60.0);

  // The rows read back into the encoder's matrix inside a quiet zone of four.
  const std::vector<std::string> rows(lines.begin() + 1, lines.end() - 1);
  // Encodes the printed payload independently. Version 0 lets the library pick the smallest symbol
  // that fits, and level L must match the program's choice, or the matrices would differ.
  QRcode* code = QRcode_encodeData(static_cast<int>(payload_text.size()),
                                   reinterpret_cast<const unsigned char*>(payload_text.data()), 0, QR_ECLEVEL_L);
  ASSERT_NE(code, nullptr);
  // Four light modules on each side: a symbol 41 wide gives 49.
  const int full = code->width + 8;
  auto modules = modules_of_rows(rows);
  // Two module rows share a text row, rounded up: 49 modules need 25 rows. QR widths are odd, so
  // the lower half of the last row lies outside the symbol.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>((full + 1) / 2));
  for (int y = 0; y < full; ++y) {
    ASSERT_EQ(modules[static_cast<std::size_t>(y)].size(), static_cast<std::size_t>(full)) << "row " << y;
    for (int x = 0; x < full; ++x) {
      // Outside the symbol every module must be light. This test also short-circuits the next
      // line, whose index would otherwise leave the encoder's array.
      const bool inside = y >= 4 && x >= 4 && y < code->width + 4 && x < code->width + 4;
      // The library stores one byte per module, row by row, and the lowest bit says whether it is
      // dark; the other bits are masked off.
      const bool expected = inside && (code->data[(y - 4) * code->width + (x - 4)] & 1);
      ASSERT_EQ(modules[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], expected) << y << "," << x;
    }
  }
  QRcode_free(code);

  // companion.json: pretty, keys in order, generation 1.
  const auto s = state();
  const std::string fingerprint = payload["desktopFingerprint"];
  // The id differs on each enrollment, so it is read from the state and checked by shape, then
  // used to build the expected text and the key file's name.
  const std::string key_id = s["identity_key_id"];
  EXPECT_TRUE(
      std::regex_match(key_id, std::regex("desktop-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << key_id;
  // Compared as text rather than as parsed JSON, which pins the two-space indent, the key order
  // and the absence of a final newline.
  const std::string expected_state = "{\n  \"bridge_url\": \"" + bridge_.wss_url() +
                                     "/\",\n  \"host_id\": \"host-1\",\n"
                                     "  \"desktop_fingerprint\": \"" +
                                     fingerprint +
                                     "\",\n"
                                     "  \"identity_key_id\": \"" +
                                     key_id +
                                     "\",\n"
                                     "  \"desktop_endpoint_id\": \"desk-1\",\n  \"mobile_endpoint_id\": \"mob-1\",\n"
                                     "  \"desktop_token_key_id\": \"desktop-token-host-1\",\n"
                                     "  \"revoked_devices\": [],\n  \"key_generation\": 1\n}";
  EXPECT_EQ(file_text(home_ / "companion.json"), expected_state);
  EXPECT_EQ(mode_of(home_ / "companion.json"), 0600u);

  // The key files: private, the token as the bridge issued it, the fingerprint of the raw secret.
  const auto secrets = home_ / "secrets" / "companion";
  EXPECT_EQ(mode_of(secrets), 0700u);
  EXPECT_EQ(file_text(secrets / "desktop-token-host-1.key"), "token-secret-1");
  EXPECT_EQ(mode_of(secrets / "desktop-token-host-1.key"), 0600u);
  const std::string identity_hex = file_text(secrets / (key_id + ".key"));
  // 32 bytes as hexadecimal. The loop below reads digits in pairs up to 64, so a shorter file has
  // to stop the test here.
  ASSERT_EQ(identity_hex.size(), 64u);
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2)
    raw.push_back(static_cast<char>(std::stoi(identity_hex.substr(i, 2), nullptr, 16)));
  // The fingerprint is the hash of the 32 raw bytes, not of the 64 hexadecimal characters in the
  // file.
  EXPECT_EQ(kernel::util::sha256_hex(raw), fingerprint);
  // The window file repeats the payload's expiry as plain decimal digits.
  EXPECT_EQ(file_text(secrets / "enrollment-window-host-1.key"),
            std::to_string(payload["expiresAt"].get<std::uint64_t>()));

  // config.toml: the five keys set, everything else kept.
  const auto config = toml::parse_file((home_ / "config.toml").string());
  // A missing key or one of another type becomes an empty string and fails the comparison instead
  // of throwing.
  EXPECT_EQ(config["providers"]["local"]["model"].value_or(std::string()), "m");
  EXPECT_EQ(config["companion"]["bridge_url"].value_or(std::string()), bridge_.wss_url() + "/");
  EXPECT_EQ(config["companion"]["host_id"].value_or(std::string()), "host-1");
  EXPECT_EQ(config["companion"]["desktop_endpoint_id"].value_or(std::string()), "desk-1");
  EXPECT_EQ(config["companion"]["mobile_endpoint_id"].value_or(std::string()), "mob-1");
  EXPECT_EQ(config["companion"]["desktop_token_key_id"].value_or(std::string()), "desktop-token-host-1");
  EXPECT_EQ(config["companion"]["mcp_servers"][0]["id"].value_or(std::string()), "fs");
  EXPECT_EQ(mode_of(home_ / "config.toml"), 0600u);

  // Neither secret is ever printed on standard error.
  EXPECT_EQ(r.err.find("token-secret-1"), std::string::npos);
}

// The user's own configuration survives enrollment: only the [companion] table's keys change, every
// other byte (comments, spacing, other tables) stays as written.
TEST_F(CompanionCommand, ConnectEditsOnlyTheCompanionTableOfACommentedConfig) {
  // Covers what a parse-and-rewrite would lose: aligned comments, a single-quoted string, and
  // tables before and after. Two companion keys exist already and three are missing.
  const std::string before =
      "# My mirvak settings\n"
      "[providers.local]\n"
      "model = \"m\"          # the small model\n"
      "base_url = 'http://127.0.0.1:8080/v1'\n"
      "\n"
      "[companion]   # the phone\n"
      "# which bridge\n"
      "bridge_url = \"wss://old.example\"  # before\n"
      "host_id = \"old-host\"\n"
      "\n"
      "[[companion.mcp_servers]]\n"
      "id = \"fs\"\n"
      "executable = \"/bin/true\"\n"
      "\n"
      "[tools]\n"
      "disabled = [\"bash\"]  # never\n";
  dir_.write("home/config.toml", before, 0600);
  auto r = companion({"connect", "--bridge", bridge_.wss_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Existing keys are changed where they stand; the missing three are added after the last key,
  // ahead of the blank line and the nested table. On the rewritten bridge_url line the comment is
  // kept, with one space before it instead of two.
  EXPECT_EQ(file_text(home_ / "config.toml"),
            "# My mirvak settings\n"
            "[providers.local]\n"
            "model = \"m\"          # the small model\n"
            "base_url = 'http://127.0.0.1:8080/v1'\n"
            "\n"
            "[companion]   # the phone\n"
            "# which bridge\n"
            "bridge_url = \"" +
                bridge_.wss_url() +
                "\" # before\n"
                "host_id = \"host-1\"\n"
                "desktop_endpoint_id = \"desk-1\"\n"
                "mobile_endpoint_id = \"mob-1\"\n"
                "desktop_token_key_id = \"desktop-token-host-1\"\n"
                "\n"
                "[[companion.mcp_servers]]\n"
                "id = \"fs\"\n"
                "executable = \"/bin/true\"\n"
                "\n"
                "[tools]\n"
                "disabled = [\"bash\"]  # never\n");
  EXPECT_EQ(mode_of(home_ / "config.toml"), 0600u);
}

TEST_F(CompanionCommand, RefusedOrFailedEnrollmentsLeaveNoState) {
  // The port is the bridge's real one, so the plain ws scheme is what gets the address refused,
  // and the empty request list shows it happens before any call.
  auto plain = companion({"connect", "--bridge", "ws://127.0.0.1:" + std::to_string(bridge_.port())});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "error: companion bridge requires wss and a host id\n");
  EXPECT_TRUE(bridge_.requests().empty());
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(home_)) entries.push_back(e.path().filename().string());
  // The lock file is already there although the command was refused; nothing else may be, neither
  // state nor secrets nor configuration.
  EXPECT_EQ(entries, (std::vector<std::string>{"companion.lock"}));

  // The bridge answers this enrollment with a 409, so the failure comes after the request rather
  // than before it.
  bridge_.script_enroll({409, "{}"});
  auto conflict = companion({"connect", "--bridge", bridge_.wss_url()});
  EXPECT_EQ(conflict.exit_code, 1);
  EXPECT_EQ(conflict.err, "error: bridge host enrollment status 409 Conflict\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "companion.json"));

  // With no enrollment to rotate, the command fails on reading the state and names the path. This
  // also confirms the refused connect left none.
  auto rotate = companion({"rotate-key"});
  EXPECT_EQ(rotate.exit_code, 1);
  EXPECT_EQ(rotate.err, "error: read " + (home_ / "companion.json").string() + ": No such file or directory\n");
}

TEST_F(CompanionCommand, SecondConcurrentConnectIsContended) {
  // Keeps the first connect waiting for its answer, so the two commands are certain to overlap.
  bridge_.hold_enrollments(true);
  auto first = std::async(std::launch::async, [&] { return companion({"connect", "--bridge", bridge_.wss_url()}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Starting the second command before the first has reached the bridge would leave open which one
  // is turned away. The deadline keeps a failed start from looping forever.
  while (bridge_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the recorded requests
  }
  ASSERT_EQ(bridge_.requests().size(), 1u) << "the first connect never reached the bridge";
  auto second = companion({"connect", "--bridge", bridge_.wss_url()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "error: contended\n");
  // Must come before first.get(), which waits for a command that is itself waiting for the bridge.
  bridge_.hold_enrollments(false);
  auto done = first.get();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // Still one request: the contended command gave up without contacting the bridge.
  EXPECT_EQ(bridge_.requests().size(), 1u);
}

TEST_F(CompanionCommand, RevokeRecordsOnceAndForgetsOnlyThePairedPhone) {
  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const auto secrets = home_ / "secrets" / "companion";
  // Connecting does not pair a phone, so the pairing files are planted by hand; their content
  // plays no part in the checks. The enrollment window file comes from the connect itself.
  dir_.write("home/secrets/companion/mls-state-host-1-desk-1.key", "00", 0600);
  dir_.write("home/secrets/companion/mirvak-v2-mls-state-host-1-desk-1.key", "00", 0600);
  dir_.write("home/secrets/companion/paired-phone-host-1.key", "ab", 0600);
  const std::vector<std::filesystem::path> phone_files = {
      secrets / "mls-state-host-1-desk-1.key", secrets / "mirvak-v2-mls-state-host-1-desk-1.key",
      secrets / "paired-phone-host-1.key", secrets / "enrollment-window-host-1.key"};

  // An id of blanks counts as empty. The request count stays at the one made by connect.
  auto blank = companion({"revoke", "  "});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "error: device id must not be empty\n");
  EXPECT_EQ(bridge_.requests().size(), 1u) << "no call for a blank id";

  // Revoking the same device again succeeds with the same output.
  for (int i = 0; i < 2; ++i) {
    auto r = companion({"revoke", "phone-7"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "revoked phone-7\n");
  }
  const auto requests = bridge_.requests();
  // One connect and two revokes: the repeat still goes to the bridge, although the state lists
  // phone-7 once.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/v1/hosts/host-1/devices/phone-7/revoke");
  EXPECT_EQ(requests[2].authorization, "Bearer token-secret-1");
  EXPECT_EQ(state()["revoked_devices"], nlohmann::json::array({"phone-7"}));
  // Another device: the paired phone keeps its channel.
  for (const auto& file : phone_files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  // The paired phone (the configured mobile endpoint): its group, its pin and the window go.
  auto pinned = companion({"revoke", "mob-1"});
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_EQ(pinned.out, "revoked mob-1\n");
  EXPECT_EQ(state()["revoked_devices"], nlohmann::json::array({"phone-7", "mob-1"}));
  for (const auto& file : phone_files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  // The desktop's own token outlives the paired phone.
  EXPECT_TRUE(std::filesystem::exists(secrets / "desktop-token-host-1.key"));

  bridge_.script_revoke(403);
  auto refused = companion({"revoke", "phone-8"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: bridge device revocation status 403 Forbidden\n");
  // A revocation the bridge refuses is not recorded, so phone-8 stays off the list.
  EXPECT_EQ(state()["revoked_devices"], nlohmann::json::array({"phone-7", "mob-1"}));
}

// The secret under its own key file: the fingerprint the state names is that of the secret's bytes.
std::string fingerprint_of_key_file(const std::filesystem::path& key) {
  const std::string hex = file_text(key);
  // Returns text that cannot equal a fingerprint, so the caller's comparison fails and shows the
  // file's content.
  if (hex.size() != 64) return "not a secret: " + hex;
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return kernel::util::sha256_hex(raw);
}

// The key files of the secrets folder, by key id.
std::set<std::string> key_ids(const std::filesystem::path& secrets) {
  std::set<std::string> out;
  // stem() drops the extension, so `a.key` gives `a`. A leftover temporary file would appear as an
  // extra name and break the exact comparisons, and the set makes directory order irrelevant.
  for (const auto& e : std::filesystem::directory_iterator(secrets)) out.insert(e.path().stem().string());
  return out;
}

// Each rotation puts the new secret under a name of its own, writes the state naming it and only then
// removes the secret it replaced: the folder holds one identity secret, the one the state names, whose
// fingerprint is the state's. Connecting again replaces it the same way.
TEST_F(CompanionCommand, RotateKeyRaisesTheGenerationAndStopsAtTheLargest) {
  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const auto secrets = home_ / "secrets" / "companion";
  // Stricter than the pattern in the connect test: the fourth group must also begin with 8, 9, a
  // or b, as the UUID variant requires.
  const std::regex identity_id("desktop-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // Generation 1 is the one connect wrote, so the loop checks it without rotating; three rotations
  // follow.
  for (int generation = 1; generation <= 4; ++generation) {
    SCOPED_TRACE(generation);
    if (generation > 1) {
      auto r = companion({"rotate-key"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "rotated key generation " + std::to_string(generation) + "\n");
    }
    const auto now = state();
    EXPECT_EQ(now["key_generation"], generation);
    const std::string id = now["identity_key_id"];
    EXPECT_TRUE(std::regex_match(id, identity_id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "a rotation reused the key id " << id;
    EXPECT_EQ(fingerprint_of_key_file(secrets / (id + ".key")), now["desktop_fingerprint"].get<std::string>());
    // Exact equality shows both that the new secret is there and that the one it replaced is gone.
    EXPECT_EQ(key_ids(secrets), (std::set<std::string>{id, "desktop-token-host-1", "enrollment-window-host-1"}));
  }
  EXPECT_EQ(bridge_.requests().size(), 1u) << "rotation does not contact the bridge";

  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const std::string reconnected = state()["identity_key_id"];
  EXPECT_FALSE(seen.contains(reconnected));
  // Enrolling again also leaves a single identity secret, under an id not seen before.
  EXPECT_EQ(key_ids(secrets), (std::set<std::string>{reconnected, "desktop-token-host-1", "enrollment-window-host-1"}));

  std::string text = file_text(home_ / "companion.json");
  // Nineteen characters is the length of the text searched for, digit included. It is found
  // because enrolling again set the generation back to 1. The new value is the largest 64-bit
  // unsigned number.
  text.replace(text.find("\"key_generation\": 1"), 19, "\"key_generation\": 18446744073709551615");
  dir_.write("home/companion.json", text, 0600);
  auto top = companion({"rotate-key"});
  // At the limit the generation stays put instead of wrapping round to 0.
  EXPECT_EQ(top.out, "rotated key generation 18446744073709551615\n") << top.err;
}

// A FIFO in place of companion.json holds no enrollment command: rotate-key and revoke refuse it at once,
// naming it by its kind, and leave it as it is.
TEST_F(CompanionCommand, AStateFileOfAnotherKindIsRefusedWithoutWaiting) {
  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const auto state_path = home_ / "companion.json";
  std::filesystem::remove(state_path);
  // mkfifo fails if the path exists, hence the removal before it. Opening a FIFO for reading
  // normally blocks until a writer appears, so a command that simply opened it would hang.
  ASSERT_EQ(::mkfifo(state_path.c_str(), 0600), 0);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"rotate-key"},
                                                   std::vector<std::string>{"revoke", "some-device"}}) {
    SCOPED_TRACE(command.front());
    auto r = companion(command);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("read " + state_path.string() + ": not a regular file (a FIFO)"), std::string::npos) << r.err;
    struct stat st {};
    // lstat looks at the path itself without following a link, so it shows that the FIFO was not
    // swapped for something else.
    ASSERT_EQ(::lstat(state_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// What a killed enrollment command leaves (the temporaries of the state, the configuration and a
// secret, each a copy of something private) goes at the next open of the store, whatever its age: at
// every enrollment command, and at a serve while no enrollment command runs.
TEST_F(CompanionCommand, TemporariesAKillLeftGoAtTheNextOpen) {
  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const auto secrets = home_ / "secrets" / "companion";
  const std::vector<std::filesystem::path> left = {
      secrets / ".identity-0190a3b2-7c1d-7e4f-8a5b-6c7d8e9f0a1b.tmp",
      home_ / ".companion-0190a3b2-7c1d-7e4f-8a5b-6c7d8e9f0a1c.tmp",
      home_ / ".config-0190a3b2-7c1d-7e4f-8a5b-6c7d8e9f0a1d.tmp",
  };
  const auto plant = [&] {
    // dir_.write takes names relative to the temporary folder, while the list holds full paths for
    // the existence checks.
    for (const auto& path : left) dir_.write(std::filesystem::relative(path, dir_.path()).string(), "copy", 0600);
  };
  // Each command runs through the blocking helper, so the serve entry must end by itself; it is
  // given a malformed session id. Exit codes are ignored because the cleanup is what counts.
  const std::vector<std::vector<std::string>> commands = {
      {"rotate-key"}, {"revoke", "some-device"}, {"connect", "--bridge", bridge_.wss_url()}, {"serve", "--session-id", "not a valid id"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    // Planted afresh for every command, since the previous one has removed them and the check
    // would otherwise pass without proving anything.
    plant();
    (void)companion(command);
    for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  // Anything else in the home stays.
  dir_.write("home/.companion-notes.tmp", "mine", 0600);
  (void)companion({"rotate-key"});
  // The same prefix and extension are not enough: a name without an id between them is left alone.
  EXPECT_TRUE(std::filesystem::exists(home_ / ".companion-notes.tmp"));
}

// A secret that cannot be stored says which step failed and on which path: the folder, the
// temporary file, or the key file the new secret would replace.
TEST_F(CompanionCommand, IdentityStoreFailuresNameTheirStepAndPath) {
  ASSERT_EQ(companion({"connect", "--bridge", bridge_.wss_url()}).exit_code, 0);
  const auto secrets = home_ / "secrets" / "companion";
  // The key file of the token a connect writes again.
  const auto key = secrets / "desktop-token-host-1.key";

  // Writing the temporary file fails as on a full disk.
  ProgramOptions options;
  // Built by hand because companion() offers no way to set a file size limit.
  options.cwd = dir_.path().string();
  options.env_overrides = {{"MIRVAK_HOME", home_.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
  // With a limit of zero the temporary file can be created but not filled, so the write step is
  // the one that fails.
  options.file_size_limit = 0;
  auto full = run_program({"companion", "rotate-key"}, options);
  EXPECT_EQ(full.exit_code, 1);
  // The id in the temporary name is new each time, so it is matched by shape: 36 hexadecimal
  // digits and hyphens. regex_match must cover all of stderr, which rules out further messages.
  const std::regex write_failed("error: write " + secrets.string() +
                                "/\\.identity-[0-9a-f-]{36}\\.tmp: File too large\n");
  EXPECT_TRUE(std::regex_match(full.err, write_failed)) << full.err;

  // What stands at the key file's path is not replaced.
  std::filesystem::remove(key);
  // A directory takes the token file's place. The connect has to store the token there again, so
  // it gets as far as the final rename before failing.
  std::filesystem::create_directory(key);
  auto blocked = companion({"connect", "--bridge", bridge_.wss_url()});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err, "error: rename " + key.string() + ": not a regular file\n");
  EXPECT_TRUE(std::filesystem::is_directory(key));

  // The secrets folder cannot be made: its parent is a file.
  std::filesystem::remove_all(home_ / "secrets");
  // A plain file named secrets makes creating secrets/companion fail, since a file cannot have
  // children. The remove_all above is needed to free the name.
  dir_.write("home/secrets", "not a folder\n", 0600);
  auto no_folder = companion({"rotate-key"});
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(no_folder.err, "error: create " + secrets.string() + ": Not a directory\n");
}

}  // namespace
}  // namespace mirvak::e2e
