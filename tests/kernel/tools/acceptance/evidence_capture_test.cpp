// Evidence capture: configuration errors, the captured files, the signed manifest and what the
// command can no longer reach.
#include "kernel/tools/acceptance/evidence_capture.hpp"

#include <stdlib.h>
#include <sys/prctl.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium/crypto_auth_hmacsha256.h>

#include "adapters/process_runner.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"
#include "../tool_test_util.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;
using tools::testing::dispatch;
using tools::testing::text_of;
using tools::testing::Workspace;

// Thirty-two bytes counting up from 0x00 to 0x1f. The tests rebuild them with a loop from 0 to 31
// instead of decoding this text, so a different key here means changing those loops too.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The adopted key belongs to the process, not to a test object, so every test here has to give it
// up again at its end.
class EvidenceCapture : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("MIRVAK_PLAYWRIGHT_CAPTURE_DIR");
    ::unsetenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY");
    ::unsetenv("MIRVAK_PROTECTED_ACCEPTANCE");
    // With the variables gone, adopting again drops the key still held. Without this call the next
    // test in the same process would start with this test's key.
    adopt_capture_key_from_environment();
  }
  void configure(const char* key = kKeyHex) {
    ::setenv("MIRVAK_PLAYWRIGHT_CAPTURE_DIR", capture_dir().c_str(), 1);
    ::setenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY", key, 1);
    // Adoption takes the key variable out of the environment, so another adoption without setting
    // it again would drop the key.
    adopt_capture_key_from_environment();
  }
  // Lies beside the workspace, not in it. The fixture leaves it uncreated, which lets a test tell
  // whether the tool made it.
  fs::path capture_dir() const { return ws_.base() / "captures"; }
  model::ToolResult call(const std::string& command) const {
    auto ctx = ws_.context();
    ctx.subprocess_runner = runner_;
    return dispatch(BashTool{}, {{"command", command}}, ctx);
  }
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // The order of the entries is unspecified.
  std::vector<fs::path> capture_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(capture_dir(), ec)) out.push_back(entry.path());
    return out;
  }

  Workspace ws_;
  std::shared_ptr<adapters::AsyncProcessRunner> runner_ = std::make_shared<adapters::AsyncProcessRunner>();
};

TEST_F(EvidenceCapture, ConfigurationErrorsRunNothing) {
  struct Case {
    const char* dir;
    const char* key;
    std::string message;
  };
  // Owns the text that the cases point into, so it has to outlive them.
  const std::string folder = capture_dir().string();
  // One variable without the other is incomplete. 62 digits decode to 31 bytes, a wrong length; 64
  // characters starting with "zz" are no hex. The lone "0" is also reported as an invalid key, not
  // as a wrong length.
  const std::vector<Case> cases = {
      {folder.c_str(), nullptr, "tool incomplete Playwright evidence capture configuration"},
      {nullptr, kKeyHex, "tool incomplete Playwright evidence capture configuration"},
      {folder.c_str(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
       "tool invalid Playwright evidence capture key length"},
      {folder.c_str(), "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "tool invalid Playwright evidence capture key"},
      {folder.c_str(), "0", "tool invalid Playwright evidence capture key"},
  };
  for (const Case& c : cases) {
    // A null removes the variable, so nothing of the previous case carries over.
    c.dir ? ::setenv("MIRVAK_PLAYWRIGHT_CAPTURE_DIR", c.dir, 1) : ::unsetenv("MIRVAK_PLAYWRIGHT_CAPTURE_DIR");
    c.key ? ::setenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY", c.key, 1) : ::unsetenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY");
    adopt_capture_key_from_environment();
    const auto result = call("touch ran");
    EXPECT_EQ(text_of(result), c.message);
    // The checks below read the error, which only a failed result has.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted);
    EXPECT_FALSE(fs::exists(ws_.at("ran")));
    EXPECT_FALSE(fs::exists(capture_dir()));
  }
}

TEST_F(EvidenceCapture, AdoptingTheKeyTakesItOutOfTheEnvironment) {
  // The later check for 0 shows an effect of adopting only if the process starts out dumpable.
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  configure();
  EXPECT_EQ(::getenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY"), nullptr);
  EXPECT_EQ(capture_key_state(), CaptureKeyState::held);
  // While the key is held no other process of the user may read this one's memory.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
  // Built byte by byte because the first byte is zero, which would end a C string at once.
  std::string key_bytes;
  for (int i = 0; i < 32; ++i) key_bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(sign_with_capture_key("x"), hmac_sha256_hex(key_bytes, "x"));
  // env shows what the shell passes on; /proc/$$/environ shows what the shell itself was started
  // with, separated by NUL bytes that tr turns into lines.
  const std::string got = text_of(call("env; cat /proc/$$/environ | tr '\\0' '\\n'"));
  EXPECT_EQ(got.find("MIRVAK_PLAYWRIGHT_CAPTURE"), std::string::npos) << got;
  EXPECT_EQ(got.find(kKeyHex), std::string::npos) << got;
  // Shows that the environment was really printed; the absence checks above would also pass on
  // empty output.
  EXPECT_NE(got.find("MIRVAK_SESSION_ID=session-under-test"), std::string::npos) << got;
  // Dropping the key makes the process dumpable again.
  ::unsetenv("MIRVAK_PLAYWRIGHT_CAPTURE_KEY");
  adopt_capture_key_from_environment();
  EXPECT_EQ(capture_key_state(), CaptureKeyState::absent);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  EXPECT_EQ(sign_with_capture_key("x"), std::nullopt);
}

TEST_F(EvidenceCapture, SignedManifestOfTheScriptFiles) {
  // The only file expected in the manifest: its extension counts in capitals too.
  ws_.write("src/app.TS", "export const x = 1;\n");
  ws_.write("src/readme.md", "not captured");
  ws_.write("src/noext", "not captured");
  // Script extensions, but in folders that are passed over: dot folders, at the top or deeper,
  // dist and node_modules.
  ws_.write(".hidden/x.js", "1");
  ws_.write("dist/y.js", "1");
  ws_.write("node_modules/z.js", "1");
  ws_.write("pkg/.cache/w.json", "1");
  // A link to a captured file must not add a second entry.
  fs::create_symlink(ws_.at("src/app.TS"), ws_.at("link.ts"));
  configure();
  ASSERT_EQ(text_of(call("echo hi")), "hi\n\n[exit 0]\n");

  const auto files = capture_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  std::smatch parts;
  // The name is the start time in nanoseconds, then a random version 4 UUID.
  ASSERT_TRUE(std::regex_match(
      name, parts, std::regex("([0-9]+)-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\.json")))
      << name;
  std::ifstream in(files[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto record = nlohmann::json::parse(bytes);
  // Compared as raw text, since the parsed object no longer shows the order in which fields were
  // written.
  ASSERT_EQ(bytes.substr(0, 50), R"({"schema_version":1,"manifest_json":"{\"schema_ver)");
  // The signature covers exactly this unescaped text. Dumping the parsed manifest would sort its
  // keys, putting capture_id before schema_version, and give another signature.
  const std::string manifest_text = record.at("manifest_json").get<std::string>();

  // The signature, recomputed here with the key's bytes.
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(manifest_text.data()), manifest_text.size(), key);
  EXPECT_EQ(record.at("hmac_sha256"), util::to_hex(std::span<const std::uint8_t>(mac, sizeof mac)));

  const auto manifest = nlohmann::json::parse(manifest_text);
  EXPECT_EQ(manifest.at("schema_version"), 1);
  // The UUID in the file name is not the manifest's capture_id.
  EXPECT_NE(manifest.at("capture_id"), parts[2].str());
  EXPECT_EQ(manifest.at("session_id"), "session-under-test");
  EXPECT_EQ(std::to_string(manifest.at("started_ns").get<std::uint64_t>()), parts[1].str());
  EXPECT_EQ(manifest.at("cwd"), ws_.canonical());
  // The command line bash runs: sh -c where /bin/sh is bash, else bash itself in POSIX mode.
  const bool sh_is_bash = fs::canonical("/bin/sh").filename() == "bash";
  const std::vector<std::string> argv = sh_is_bash ? std::vector<std::string>{"sh", "-c", "echo hi"}
                                                   : std::vector<std::string>{"/bin/bash", "--posix", "-c", "echo hi"};
  EXPECT_EQ(manifest.at("argv"), argv);
  ASSERT_EQ(manifest.at("files").size(), 1u) << manifest.dump();
  const auto& app = manifest.at("files").at("src/app.TS");
  EXPECT_EQ(app.at("sha256"), util::sha256_hex("export const x = 1;\n"));
  EXPECT_EQ(app.at("size"), 20);
  // A present-day time in microseconds, about 1.7e15, would fail this bound, so the unit is
  // checked too.
  EXPECT_GT(app.at("mtime_ns").get<std::uint64_t>(), 1'600'000'000'000'000'000u);
  // Field order as written.
  EXPECT_TRUE(manifest_text.starts_with(R"({"schema_version":1,"capture_id":")")) << manifest_text;
  EXPECT_NE(manifest_text.find(R"(,"files":{"src/app.TS":{"sha256":")"), std::string::npos);
}

TEST_F(EvidenceCapture, CommandCannotReachTheCaptureFolder) {
  configure();
  const std::string folder = capture_dir().string();
  // Semicolons let each step run even when the one before fails, and "done" proves that the shell
  // got to the end.
  const std::string got =
      text_of(call("cat " + folder + "/*.json; ls -A " + folder + "; echo x > " + folder + "/planted.json; echo done"));
  // This field name stands in each record, so finding it would mean that a record was read.
  EXPECT_EQ(got.find("hmac_sha256"), std::string::npos) << got;
  EXPECT_NE(got.find("done\n"), std::string::npos) << got;
  // The first call's record and the second's; nothing planted.
  EXPECT_EQ(text_of(call("true")), "\n[exit 0]\n");
  const auto files = capture_files();
  EXPECT_EQ(files.size(), 2u);
  for (const auto& file : files) EXPECT_NE(file.filename(), "planted.json");
}

TEST_F(EvidenceCapture, ProtectedCommandRecordsTheConfinedLine) {
  ::setenv("MIRVAK_PROTECTED_ACCEPTANCE", "1", 1);
  configure();
  ASSERT_EQ(text_of(call("echo hi")), "hi\n\n[exit 0]\n");
  const auto files = capture_files();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  // The manifest is JSON held as a string inside JSON, hence the second parse below.
  const auto record = nlohmann::json::parse(in);
  const auto argv = nlohmann::json::parse(record.at("manifest_json").get<std::string>()).at("argv");
  const std::string flat = argv.dump();
  // Places in argv: 0 the shell, 1 "-c", 2 its script, 3 the script's name, 4 the filter file, 5
  // the wrapper.
  EXPECT_EQ(argv.at(0), std::filesystem::canonical("/bin/sh").string()) << flat;
  // The shell enters the wrapper with the room's filter open.
  EXPECT_NE(argv.at(4).get<std::string>().find("/room-filter-"), std::string::npos) << flat;
  EXPECT_TRUE(argv.at(5).get<std::string>().ends_with("/bwrap")) << flat;
  // The closing quote makes the argument end here, so acceptance-results does not match.
  EXPECT_NE(flat.find(ws_.canonical() + "/.mirvak/acceptance\""), std::string::npos) << flat;
  EXPECT_EQ(flat.find(capture_dir().filename().string()), std::string::npos) << flat;
  EXPECT_EQ(argv.back(), "echo hi");
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
