// The companion's home-wide files damaged or unwritable, as `companion serve`, `companion revoke` and the
// REPL's phone link meet them: each is told once, naming the file, with a way out that works.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/told_once.hpp"
#include "support/fake_bridge.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CompanionStores : public ReplFixture {
 protected:
  CompanionStores() : certificates_(test_support::make_test_certificates()), bridge_(certificates_) {}

  void SetUp() override {
    ReplFixture::SetUp();
    ca_file_ = root.write("ca.pem", certificates_.ca_pem);
    const auto connected = mirvak({"companion", "connect", "--bridge", bridge_.wss_url()});
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
  }

  ProgramOptions options() const {
    ProgramOptions o;
    o.cwd = workspace.string();
    o.timeout_seconds = 120;
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY",
                     "ALL_PROXY",   "all_proxy",    "NO_COLOR",    "CLICOLOR_FORCE"};
    return o;
  }
  ProgramResult mirvak(std::vector<std::string> args, ProgramOptions o) const { return run_program(args, o); }
  ProgramResult mirvak(std::vector<std::string> args) const { return run_program(args, options()); }

  // `companion serve`, interrupted once its desktop socket reached the bridge (or after `limit`).
  ProgramResult serve(std::chrono::seconds limit = 60s, bool nobody = false) {
    auto o = options();
    if (nobody) o.run_as_id = test_support::kNobodyId;
    const auto until = std::chrono::steady_clock::now() + limit;
    o.interrupt_when = [this, until] {
      return bridge_.wait_for_socket(20ms) || std::chrono::steady_clock::now() > until;
    };
    return run_program({"companion", "serve"}, o);
  }

  // The REPL answering one line, its input held open until `done` says so (or for `limit`).
  ProgramResult repl_line(std::function<bool(const std::string& err)> done = {}, std::chrono::seconds limit = 30s) {
    auto o = options();
    o.stdin_text = "hello\n";
    auto err = std::make_shared<std::string>();
    o.on_err = [err](std::string_view piece) { err->append(piece); };
    const auto until = std::chrono::steady_clock::now() + limit;
    if (done)
      o.stdin_later = {{[err, done, until] { return done(*err) || std::chrono::steady_clock::now() > until; }, ""}};
    server.push(test_support::streamed_text_answer("Answered."));
    return run_program({}, o);
  }

  nlohmann::json state() const { return nlohmann::json::parse(read_file(home / "companion.json")); }
  fs::path token() const { return home / "secrets" / "companion" / "desktop-token-host-1.key"; }

  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  fs::path ca_file_;
};

std::size_t times_in(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A desktop token gone, empty, of another kind or holding what no header can carry stops `companion serve`
// before it reaches the bridge, naming the file and what is wrong with it; followed, the way out it gives
// (moving the file aside where connect could not replace it, then connect) lets serve reach the bridge. One
// open to others is closed again, said once, and serve goes on with the same pairing.
TEST_F(CompanionStores, ServeRefusesADamagedDesktopTokenWithAWayOutThatWorks) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string what;  // after the token's path
    bool move_aside;
  };
  const auto write_token = [&](const std::string& text, unsigned mode) {
    root.write(fs::relative(token(), root.path()).string(), text, mode);
    fs::permissions(token(), static_cast<fs::perms>(mode));
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(token()); }, " is missing", false},
      {"empty", [&] { write_token("", 0600); }, " is empty", false},
      {"junk no header can carry", [&] { write_token("token-secret-1\r\nX-Other: 1", 0600); },
       " holds a character no authorization header can carry", false},
      {"a folder",
       [&] {
         fs::remove(token());
         fs::create_directory(token());
         // Closed to others, as the secrets are: a folder open to them would be closed again first.
         fs::permissions(token(), fs::perms::owner_all);
       },
       " is not a regular file (a folder)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::size_t requests = bridge_.requests().size();
    const auto refused = serve(20s);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.err, "error: companion serve refused: desktop token " + token().string() + c.what +
                               (c.move_aside ? "; move it aside, then run" : "; run") +
                               " `mirvak companion connect --bridge " + bridge_.wss_url() +
                               "` to enrol this desktop again\n");
    EXPECT_EQ(bridge_.requests().size(), requests) << "the bridge was never reached";

    if (c.move_aside) fs::rename(token(), fs::path(token()) += std::string(".aside-") + c.name);
    const auto connected = mirvak({"companion", "connect", "--bridge", bridge_.wss_url()});
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
    const auto served = serve();
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_NE(served.out.find("companion Host stopped"), std::string::npos) << served.out << served.err;
  }

  const std::string kept = state()["identity_key_id"].get<std::string>();
  write_token("token-secret-1", 0644);
  const auto closed = serve();
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_NE(closed.err.find("[mirvak] " + (home / "secrets").string() +
                            " was open to the group or others; closed again (chmod -R go-rwx "),
            std::string::npos)
      << closed.err;
  EXPECT_EQ(fs::status(token()).permissions() & fs::perms(077), fs::perms::none);
  EXPECT_EQ(state()["identity_key_id"].get<std::string>(), kept) << "the pairing is kept";
  const auto again = serve();
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("closed again"), std::string::npos) << again.err;
}

// As nobody, the identity secret or the desktop token at mode 000 or another user's names the chmod or
// chown that gives it back, never enrolling again (a new identity the phone would have to pair with);
// typed as given, serve reaches the bridge on the same pairing.
TEST_F(CompanionStores, ASecretThisUserCannotReadNamesTheStepThatKeepsThePairing) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const fs::path secrets = home / "secrets";
  const std::string pairing = state()["identity_key_id"].get<std::string>();
  const fs::path identity = secrets / "companion" / (pairing + ".key");
  const struct {
    const char* name;
    fs::path file;
    bool another_owner;
  } cases[] = {{"token at 000", token(), false}, {"identity of root", identity, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    if (c.another_owner) {
      ASSERT_EQ(run_binary("/bin/chown", {"0:0", c.file.string()}).exit_code, 0);
    } else {
      fs::permissions(c.file, fs::perms::none);
    }
    const std::size_t requests = bridge_.requests().size();
    const auto refused = serve(20s, /*nobody=*/true);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    const std::string step =
        (c.another_owner ? "sudo chown -R nobody " : "chmod -R u+rwX ") + secrets.string();
    EXPECT_NE(refused.err.find("companion serve refused: " + c.file.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("; once `" + step + "` gives it back to this user, run it again"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("enrol"), std::string::npos) << refused.err;
    EXPECT_EQ(bridge_.requests().size(), requests) << "the bridge was never reached";
    // The REPL answers without the phone link and names the same step.
    auto repl = options();
    repl.run_as_id = test_support::kNobodyId;
    repl.stdin_text = "hello\n";
    server.push(test_support::streamed_text_answer("Answered."));
    const auto answered = run_program({}, repl);
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_NE(answered.out.find("Answered."), std::string::npos) << answered.out;
    EXPECT_NE(answered.err.find("; this REPL runs without the phone link; once `" + step +
                                "` gives it back to this user, the next start links the phone again"),
              std::string::npos)
        << answered.err;
    EXPECT_EQ(answered.err.find("enrol"), std::string::npos) << answered.err;

    ProgramOptions typed;
    if (!c.another_owner) typed.run_as_id = test_support::kNobodyId;
    ASSERT_EQ(run_binary("/bin/sh", {"-c", c.another_owner ? step.substr(5) : step}, typed).exit_code, 0);
    const auto served = serve(60s, /*nobody=*/true);
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_NE(served.out.find("companion Host stopped"), std::string::npos) << served.out << served.err;
    EXPECT_EQ(state()["identity_key_id"].get<std::string>(), pairing) << "the pairing is kept";
  }
}

// A desktop token no header can carry fails every connection alike: the REPL says so once, naming the
// file and how to enrol again, instead of retrying for good, and answers the line.
TEST_F(CompanionStores, TheReplTellsAJunkDesktopTokenOnceAndDoesNotRetry) {
  root.write(fs::relative(token(), root.path()).string(), "token-secret-1\nX-Other: 1", 0600);
  const auto r = repl_line();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Answered."), std::string::npos) << r.out;
  const std::string told = "[mirvak] desktop token " + token().string() +
                           " holds a character no authorization header can carry; this REPL runs without the phone "
                           "link\n[mirvak] mirvak companion connect --bridge " + bridge_.wss_url() +
                           " enrols this desktop again\n";
  EXPECT_EQ(times_in(r.err, told), 1u) << r.err;
  EXPECT_EQ(r.err.find("bridge unreachable"), std::string::npos) << r.err;
}

// A symbolic link on the way to the companion's secrets (the folder "secrets/companion") is refused as a
// link in place of a secret is: serve names it with the way out, the REPL runs without the phone link,
// and nothing is read through it. Moved aside and enrolled again, serve reaches the bridge.
TEST_F(CompanionStores, ALinkedSecretsFolderIsRefusedByServeAndTheRepl) {
  const fs::path secrets = home / "secrets" / "companion";
  const fs::path elsewhere = root.path() / "secrets-elsewhere";
  fs::rename(secrets, elsewhere);
  fs::create_directory_symlink(elsewhere, secrets);
  const std::string identity = (secrets / (state()["identity_key_id"].get<std::string>() + ".key")).string();
  const std::string link_told =
      secrets.string() + " is a symbolic link, which no secret is kept through; move it aside";

  const std::size_t requests = bridge_.requests().size();
  const auto refused = serve(20s);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.err, "error: companion serve refused: read " + identity + ": " + link_told +
                             "; run `mirvak companion connect --bridge " + bridge_.wss_url() +
                             "` to enrol this desktop again\n");
  EXPECT_EQ(bridge_.requests().size(), requests);

  const auto r = repl_line();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Answered."), std::string::npos) << r.out;
  // The identity, named first as serve names it.
  EXPECT_NE(r.err.find("[mirvak] read " + identity + ": " + link_told +
                       "; this REPL runs without the phone link\n[mirvak] mirvak companion connect --bridge " +
                       bridge_.wss_url() + " enrols this desktop again\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("connecting to the bridge"), std::string::npos) << r.err;
  EXPECT_EQ(bridge_.requests().size(), requests);

  fs::rename(secrets, root.path() / "secrets-link-aside");
  const auto connected = mirvak({"companion", "connect", "--bridge", bridge_.wss_url()});
  ASSERT_EQ(connected.exit_code, 0) << connected.err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(secrets)));
  const auto served = serve();
  EXPECT_EQ(served.exit_code, 0) << served.err;
}

// A session's controller lease damaged in any form (cut, emptied, zero-filled, junk, of no holder, or a
// folder, a FIFO or a link in its place) never costs the session: the start sets it aside, named and kept as
// it stood, tells so once with the lease's own words, makes the lease again with the desktop in control and
// resumes the session. The start after it finds a whole lease and tells nothing.
TEST_F(CompanionStores, ADamagedControllerLeaseIsSetAsideAndTheSessionResumed) {
  const auto start = [this](std::string input) {
    auto o = options();
    o.stdin_text = std::move(input);
    return run_program({}, o);
  };
  const std::string whole = R"({"holderKind":"desktop","holderClientId":"desktop","controllerVersion":1})";
  enum class Kind { file, folder, fifo, link };
  struct Case {
    const char* name;
    Kind kind;
    std::string bytes;
    std::string words;  // the lease's reader's own
  };
  const std::vector<Case> cases = {
      {"cut", Kind::file, whole.substr(0, 36), "EOF while parsing a string at line 1 column 36"},
      {"emptied", Kind::file, "", "EOF while parsing a value at line 1 column 0"},
      {"zero-filled", Kind::file, std::string(whole.size(), '\0'), "expected value at line 1 column 1"},
      {"junk", Kind::file, "junk", "expected value at line 1 column 1"},
      {"of a holder kind no lease has", Kind::file,
       R"({"holderKind":"phone","holderClientId":"p","controllerVersion":3})", "stored controller lease is invalid"},
      {"a folder", Kind::folder, "", "Is a directory"},
      {"a FIFO", Kind::fifo, "", "not a regular file (a FIFO)"},
      {"a link", Kind::link, "", "not a regular file (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer("First."));
    ASSERT_EQ(start("hello\n").exit_code, 0);
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(home / "sessions")) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    const std::string id = made[0].filename().string();
    const fs::path lease = made[0] / "controller-lease.json";
    ASSERT_EQ(read_file(lease), whole);
    fs::remove(lease);
    switch (c.kind) {
      case Kind::file:
        root.write(fs::relative(lease, root.path()).string(), c.bytes, 0600);
        break;
      case Kind::folder:
        fs::create_directory(lease);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(lease.c_str(), 0600), 0);
        break;
      case Kind::link:
        root.write("elsewhere.json", whole, 0600);
        fs::create_symlink(root.path() / "elsewhere.json", lease);
        break;
    }

    server.push(test_support::streamed_text_answer("Back."));
    const auto back = start("back again\n");
    EXPECT_EQ(back.exit_code, 0) << back.err;
    const fs::path aside = lease.string() + ".damaged";
    EXPECT_NE(back.err.find("[mirvak] " + lease.string() + " does not read as a controller lease (" + c.words +
                            "); set aside as " + aside.string() + ", and the desktop controls the session\n"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(back.err.find("cannot continue"), std::string::npos) << back.err;
    EXPECT_NE(back.err.find("[mirvak] resumed latest session"), std::string::npos) << back.err;
    EXPECT_NE(back.out.find("Back."), std::string::npos) << back.out;
    EXPECT_EQ(session_count(home / "sessions"), 1u) << "no new session takes its place";
    EXPECT_EQ(read_file(lease), whole) << "made again, the desktop in control";
    switch (c.kind) {
      case Kind::file:
        EXPECT_EQ(read_file(aside), c.bytes) << "kept as it was";
        break;
      case Kind::folder:
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
        break;
      case Kind::fifo:
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
        break;
      case Kind::link:
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside)));
        break;
    }

    server.push(test_support::streamed_text_answer("Again."));
    const auto again = start("and again\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err.find("set aside"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("[mirvak] resumed latest session"), std::string::npos) << again.err;
    EXPECT_EQ(session_count(home / "sessions"), 1u);
    EXPECT_NE(read_file(made[0] / "journal.jsonl").find("and again"), std::string::npos);
  }
}

// The enrollment's record gone, the devices revoked from this desktop are no longer known: the REPL's
// phone link says so once, with how to enrol again.
TEST_F(CompanionStores, TheReplsPhoneLinkSaysSoWhenCompanionJsonIsGone) {
  fs::remove(home / "companion.json");
  const std::string told = "[mirvak] companion: " + (home / "companion.json").string() +
                           " is missing, so no device this desktop revoked is kept out\n[mirvak] mirvak companion "
                           "connect --bridge " + bridge_.wss_url() + " enrols this desktop again\n";
  const auto r = repl_line([&](const std::string& err) { return err.find(told) != std::string::npos; });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] companion connected to the bridge"), std::string::npos) << r.err;
  EXPECT_EQ(times_in(r.err, told), 1u) << r.err;
}

// `companion revoke` on a home that cannot take the new state (a file-size limit stands for a full disk):
// the bridge has revoked the device already, and the error says so, with the command that records it on
// a row of its own; the failed write leaves no temporary. Run again, the command records it.
TEST_F(CompanionStores, ARevokeTheHomeCannotRecordSaysTheBridgeRevokedIt) {
  const std::string before = read_file(home / "companion.json");
  auto limited = options();
  limited.file_size_limit = 64;
  const auto r = mirvak({"companion", "revoke", "phone-7"}, limited);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string head = "error: the bridge revoked phone-7, but " + (home / "companion.json").string() +
                           " does not record it yet: write " + (home / ".companion-").string();
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(
      r.err.ends_with(".tmp: File too large\nrun `mirvak companion revoke phone-7` again once the home can be "
                      "written, to record it there\n"))
      << r.err;
  const auto requests = bridge_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/hosts/host-1/devices/phone-7/revoke");
  EXPECT_EQ(read_file(home / "companion.json"), before);
  for (const auto& e : fs::directory_iterator(home)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".companion-")) << e.path();
  }

  const auto again = mirvak({"companion", "revoke", "phone-7"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "revoked phone-7\n");
  EXPECT_EQ(state()["revoked_devices"], nlohmann::json::array({"phone-7"}));
}

}  // namespace
}  // namespace mirvak::e2e
