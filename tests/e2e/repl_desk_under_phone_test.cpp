// While the paired phone holds the controller lease, the desk only watches: whatever it types that would
// reach the model (a line, a steer, a goal, a side question), at idle or while the phone's turn runs, is
// refused with the same rows, and the model never sees it. A REPL in tmux, the phone through the fake
// bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/companion_fixture.hpp"
#include "e2e/companion_phone.hpp"
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/answer_gate.hpp"
#include "support/build_paths.hpp"
#include "support/fake_bridge.hpp"
#include "support/model_server.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using companion_phone::json;
using companion_phone::serve_kind_is;
using companion_phone::ServePhone;
using namespace std::chrono_literals;

std::string desk_dump(const TmuxPane::Screen& s) {
  std::string out;
  for (const auto& line : s) out += line + "\n";
  return out;
}

bool desk_shows(const TmuxPane::Screen& s, std::string_view text) {
  for (const auto& line : s) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class ReplDeskUnderPhone : public ReplFixture {
 protected:
  ReplDeskUnderPhone() : certificates_(test_support::make_test_certificates()), bridge_(certificates_) {}

  void SetUp() override {
    ReplFixture::SetUp();
    ca_file_ = root.write("ca.pem", certificates_.ca_pem);
    auto connected = run_program({"companion", "connect", "--bridge", bridge_.wss_url()}, line_options("/exit\n"));
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
  }

  ProgramOptions line_options(std::string input) const {
    ProgramOptions o;
    o.cwd = workspace.string();
    o.stdin_text = std::move(input);
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
    return o;
  }

  /// A session of the workspace that has run no turn yet and whose controller is the phone; its id.
  std::string phone_held_session() {
    auto opened = run_program({}, line_options("/exit\n"));
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    const auto id_at = opened.out.find("session=");
    if (id_at == std::string::npos) {
      ADD_FAILURE() << opened.out << opened.err;
      return "";
    }
    const std::string session = opened.out.substr(id_at + 8, opened.out.find(' ', id_at) - id_at - 8);
    root.write(".mirvak/sessions/" + session + "/controller-lease.json",
               R"({"holderKind":"mobile","holderClientId":"mob-1","controllerVersion":7})", 0600);
    return session;
  }

  /// The REPL in a pane, its standard error in desk.stderr and its exit status in desk.rc.
  std::unique_ptr<TmuxPane> start_desk() {
    const std::string rc = (root.path() / "desk.rc").string();
    root.write("desk.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                              "' XDG_RUNTIME_DIR='" + run_dir.string() + "' SSL_CERT_FILE='" + ca_file_.string() +
                              "'\nunset MIRVAK_HOME SSL_CERT_DIR\n'" + std::string(MIRVAK_BINARY) + "' 2> '" +
                              (root.path() / "desk.stderr").string() + "'\necho $? > '" + rc + ".tmp' && mv '" + rc +
                              ".tmp' '" + rc + "'\nexec sleep 120\n");
    fs::create_directories(root.path() / "tmux-desk");
    auto pane = std::make_unique<TmuxPane>(root.path() / "tmux-desk", root.path() / "desk.sh", 100, 30);
    EXPECT_TRUE(pane->started()) << pane->start_output();
    EXPECT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return desk_shows(s, "Ask anything"); }))
        << desk_dump(pane->screen());
    return pane;
  }

  std::string desk_stderr() const { return read_file(root.path() / "desk.stderr"); }

  bool desk_said(const TmuxPane& pane, const std::string& text) const {
    return pane.wait_for([&](const TmuxPane::Screen&) { return desk_stderr().find(text) != std::string::npos; }, 60s);
  }

  static void type_line(const TmuxPane& pane, const std::string& line) {
    pane.type(line);
    pane.key("Enter");
  }

  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  fs::path ca_file_;
};

TEST_F(ReplDeskUnderPhone, NothingTypedAtTheDeskReachesTheModel) {
  ServePhone phone(bridge_, "phone:1");
  phone.session = phone_held_session();
  ASSERT_FALSE(phone.session.empty());
  auto pane = start_desk();
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));

  // The phone's turn runs: its answer is held until the desk has typed everything.
  test_support::AnswerGate release;
  test_support::SseStream held;
  held.role().text("Phone ").hold_until(release.released()).text("turn done").finish("stop").done();
  server.push(test_support::Reply::stream(std::move(held)));
  phone.input("cmd-1", "the phone asks");
  ASSERT_TRUE(server.wait_for_chat_requests(1, 60s)) << desk_stderr();
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return s.size() >= 28 && s[27].starts_with("running"); }))
      << desk_dump(pane->screen());

  const auto refused = [](const std::string& line) {
    return "[mirvak] not sent, the phone controls this session: " + line +
           "\n[mirvak] /take-control takes control from the phone; then send the line again\n";
  };
  // During the phone's turn a plain line would steer it; the commands would steer, set the goal and ask.
  const std::vector<std::string> during = {"count the files with ls | wc -l", "/steer stop and delete src",
                                           "/goal ship the release", "/side what is the time"};
  for (const auto& line : during) {
    type_line(*pane, line);
    ASSERT_TRUE(desk_said(*pane, refused(line))) << line << "\n" << desk_stderr();
  }
  // Looking is still the desk's: the goal is shown as it stands.
  type_line(*pane, "/goal");
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return desk_shows(s, "[goal] none"); }))
      << desk_dump(pane->screen());

  release.release();
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) {
    return desk_shows(s, "Phone turn done") && s.size() >= 28 && s[27].starts_with("idle");
  })) << desk_dump(pane->screen());
  // At rest too, and a workflow request alike.
  const std::vector<std::string> idle = {"/goal pause", "/side close", "@workflow:demo @task:r1 anything"};
  for (const auto& line : idle) {
    type_line(*pane, line);
    ASSERT_TRUE(desk_said(*pane, refused(line))) << line << "\n" << desk_stderr();
  }

  type_line(*pane, "/exit");
  ASSERT_TRUE(pane->wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "desk.rc"); }, 120s))
      << desk_dump(pane->screen());
  EXPECT_EQ(read_file(root.path() / "desk.rc"), "0\n") << desk_stderr();
  // The model was asked once, by the phone, and saw nothing the desk typed.
  const auto asked = server.chat_requests();
  EXPECT_EQ(asked.size(), 1u);
  for (const auto& request : asked) {
    for (const std::string word : {"wc -l", "delete src", "ship the release", "the time"}) {
      EXPECT_EQ(request.body.find(word), std::string::npos) << word;
    }
  }
  EXPECT_EQ(desk_stderr().find("workflow execution failed"), std::string::npos) << desk_stderr();
}

// A call that waits for the phone's approval: the bar reads approval and its mode says that calls are
// asked for, until the call is decided.
TEST_F(ReplDeskUnderPhone, WhileACallWaitsForItsApprovalTheBarSaysCallsAreAskedFor) {
  ServePhone phone(bridge_, "phone:1");
  phone.session = phone_held_session();
  ASSERT_FALSE(phone.session.empty());
  auto pane = start_desk();
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  for (auto& reply : test_support::tool_call_then_answer("bash", R"({"command":"echo ok > ok.txt"})", "Asked first")) {
    server.push(std::move(reply));
  }
  phone.input("cmd-1", "make the file");
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return s.size() >= 28 && s[27].starts_with("approval"); }))
      << desk_dump(pane->screen());
  const auto waiting = pane->screen()[27];
  EXPECT_NE(waiting.find(" mode=ask | "), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find("mode=yolo"), std::string::npos) << waiting;
  type_line(*pane, "/take-control");
  type_line(*pane, "/approve");
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) {
    return desk_shows(s, "Asked first") && s.size() >= 28 && s[27].starts_with("idle");
  })) << desk_dump(pane->screen());
  EXPECT_NE(pane->screen()[27].find(" mode=yolo | "), std::string::npos) << desk_dump(pane->screen());
  EXPECT_EQ(read_file(workspace / "ok.txt"), "ok\n");
  type_line(*pane, "/exit");
  ASSERT_TRUE(pane->wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "desk.rc"); }, 120s))
      << desk_dump(pane->screen());
}

}  // namespace
}  // namespace mirvak::e2e
