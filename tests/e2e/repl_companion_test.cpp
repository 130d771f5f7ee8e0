// The REPL with a companion table in a real terminal: the phone's input shows in the transcript,
// desktop tool calls run at once, a phone-held lease makes them wait for /take-control and
// /approve, and a second REPL in the same home runs without a bridge loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/companion_fixture.hpp"
#include "e2e/companion_phone.hpp"
#include "e2e/repl_fixture.hpp"
#include "e2e/tmux_pane.hpp"
#include "run_program.hpp"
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
using RcScreen = TmuxPane::Screen;

using test_support::AnswerGate;
using namespace std::chrono_literals;

bool rc_screen_has(const RcScreen& s, std::string_view text) {
  for (const auto& line : s) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string rc_dump(const RcScreen& s) {
  std::string out;
  for (const auto& line : s) out += line + "\n";
  return out;
}

// What the phone read, one message a line, for failure messages.
std::string phone_read(const ServePhone& phone) {
  std::string out;
  for (const auto& m : phone.seen) out += m.dump().substr(0, 300) + "\n";
  return out;
}

// What the router would say of a phone's run the desk waits for; the desk's acknowledgement says it
// instead, once.
const std::string kWaiting = "[mirvak] waiting for the workflow run sent from the phone to end";
// The acknowledgement of "/new" while that run goes on, as its first row shows it at 80 columns.
const std::string kNewTakenForThePhone =
    "[mirvak] /new taken: a new session starts once the workflow run sent from the";

std::size_t rc_screen_count(const RcScreen& s, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : s) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Each of `rows` once in `text`, in this order.
void expect_rows_in_order(const std::string& text, const std::vector<std::string>& rows) {
  std::size_t at = 0;
  for (const auto& wanted : rows) {
    const auto found = text.find(wanted);
    EXPECT_NE(found, std::string::npos) << wanted << "\n" << text;
    if (found == std::string::npos) continue;
    EXPECT_EQ(text.find(wanted, found + 1), std::string::npos) << wanted << " twice\n" << text;
    EXPECT_GE(found, at) << wanted << " out of order\n" << text;
    at = found;
  }
}

// Asks for the whole history again and reads the answer up to its checkpoint.
bool read_full_replay(ServePhone& phone) {
  phone.send({{"kind", "projectionReplayRequest"},
              {"sessionId", phone.session},
              {"epoch", "old"},
              {"afterSeq", 0},
              {"fullSnapshot", true}});
  return phone.until([](const json& m) { return serve_kind_is(m, "projectionCheckpoint"); }).has_value();
}

// The session statuses of the first replay the phone read from its `from`th message on: between the
// replay's reset and its checkpoint; none when no reset came.
std::optional<std::vector<std::string>> replayed_statuses(const ServePhone& phone, std::size_t from) {
  while (from < phone.seen.size() && !serve_kind_is(phone.seen[from], "projectionReset")) ++from;
  if (from == phone.seen.size()) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = from; i < phone.seen.size() && !serve_kind_is(phone.seen[i], "projectionCheckpoint"); ++i) {
    if (serve_kind_is(phone.seen[i], "sessionStatus")) out.push_back(phone.seen[i].value("body", ""));
  }
  return out;
}

class ReplCompanion : public ReplFixture {
 protected:
  ReplCompanion() : certificates_(test_support::make_test_certificates()), bridge_(certificates_) {}

  void SetUp() override {
    ReplFixture::SetUp();
    ca_file_ = root.write("ca.pem", certificates_.ca_pem);
    ProgramOptions o;
    o.cwd = workspace.string();
    o.env_overrides = {{"HOME", root.path().string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    auto connected = run_program({"companion", "connect", "--bridge", bridge_.wss_url()}, o);
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
  }

  /// A REPL in `ws` (a folder under the test root), its standard error in `name`.stderr and its exit
  /// status in `name`.rc, which appears whole (written under another name, then renamed).
  std::unique_ptr<TmuxPane> start(const std::string& name, const fs::path& ws, const std::string& exports = {}) {
    fs::create_directories(ws);
    const std::string rc = (root.path() / (name + ".rc")).string();
    root.write(name + ".sh", "cd '" + ws.string() + "'\nexport HOME='" + root.path().string() + "' XDG_RUNTIME_DIR='" +
                                 run_dir.string() + "' SSL_CERT_FILE='" + ca_file_.string() + "' " + exports +
                                 "\nunset MIRVAK_HOME SSL_CERT_DIR\n'" + std::string(MIRVAK_BINARY) + "' 2> '" +
                                 (root.path() / (name + ".stderr")).string() + "'\necho $? > '" + rc + ".tmp' && mv '" +
                                 rc + ".tmp' '" + rc + "'\nexec sleep 120\n");
    const auto tmux_dir = root.path() / ("tmux-" + name + "-" + std::to_string(++panes_));
    fs::create_directories(tmux_dir);
    auto pane = std::make_unique<TmuxPane>(tmux_dir, root.path() / (name + ".sh"));
    EXPECT_TRUE(pane->started()) << pane->start_output();
    EXPECT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Ask anything"); }))
        << rc_dump(pane->screen());
    return pane;
  }

  void submit(const TmuxPane& pane, const std::string& line) {
    pane.type(line);
    pane.key("Enter");
  }

  bool wait_exit(const TmuxPane& pane, const std::string& name) {
    return pane.wait_for([&](const RcScreen&) { return fs::exists(root.path() / (name + ".rc")); },
                         std::chrono::seconds(120));
  }

  /// A session of `ws` (a folder under the test root) that has run no turn yet and whose controller
  /// is the phone, for a REPL started there to resume; its id. No turn yet: the phone is told a turn's
  /// state once per turn number, and a REPL numbers its turns from 0 again.
  std::string phone_controlled_session(const fs::path& ws) {
    fs::create_directories(ws);
    ProgramOptions o;
    o.cwd = ws.string();
    o.stdin_text = "/exit\n";
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
    auto opened = run_program({}, o);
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

  /// An approved one-stage workflow "slow" of the workspace, and in `o` how to run mirvak there.
  void approve_slow_workflow(ProgramOptions& o) {
    root.write("ws/.mirvak/workflows/slow/workflow.ir.json",
               R"({"schema_version":1,"workflow_id":"slow","compiled_from":"workflow.md","source_sha256":"",)"
               R"("ir_sha256":"","stages":[{"id":"wait","prompt":"Take your time with {user_task}.","retryable":false,)"
               R"("gates":[]}]})");
    o.cwd = workspace.string();
    o.env_overrides = {{"HOME", root.path().string()}, {"USER", "tester"}};
    o.env_removed = {"MIRVAK_HOME"};
    const auto approved =
        run_program({"workflow", "approve", "--ir", ".mirvak/workflows/slow/workflow.ir.json", "--yes"}, o);
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
  }

  /// A session `mirvak run` leaves in `o.cwd`, its controller the phone, for a REPL started there to
  /// resume; its id ("" with a failure added).
  std::string run_session_the_phone_controls(const ProgramOptions& o) {
    server.push(test_support::streamed_text_answer("hello"));
    auto first = run_program({"run", "hello"}, o);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    const auto id_at = first.err.find("session_id=");
    if (id_at == std::string::npos) {
      ADD_FAILURE() << first.err;
      return "";
    }
    const std::string session = first.err.substr(id_at + 11, first.err.find(' ', id_at) - id_at - 11);
    root.write(".mirvak/sessions/" + session + "/controller-lease.json",
               R"({"holderKind":"mobile","holderClientId":"mob-1","controllerVersion":7})", 0600);
    return session;
  }

  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  fs::path ca_file_;
  int panes_ = 0;
};

TEST_F(ReplCompanion, PhoneInputDesktopToolsLeaseAtThePhoneAndASecondRepl) {
  ServePhone phone(bridge_, "phone:1");
  {
    auto pane = start("first", workspace);
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.session = "";
    phone.send_key_package();
    auto descriptor = phone.next();
    ASSERT_TRUE(descriptor);
    // The session id is the one the header names.
    auto header = phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); });
    ASSERT_TRUE(header);
    phone.session = (*header)["session_id"].get<std::string>();

    // A desktop prompt's tool call runs without an approval: the desktop holds the lease.
    for (auto& reply :
         test_support::tool_call_then_answer("bash", R"({"command":"echo desk > desk.txt"})", "Desk done")) {
      server.push(std::move(reply));
    }
    submit(*pane, "make desk file");
    ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Desk done"); }, 60s))
        << rc_dump(pane->screen());
    EXPECT_EQ(read_file(workspace / "desk.txt"), "desk\n");

    // While the desktop holds the lease, the phone's input is refused with the lease's text.
    ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage"); }));
    phone.input("cmd-0", "not yet");
    auto refused = phone.until([](const json& m) { return m.value("command_id", json()) == "cmd-0"; });
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["body"].get<std::string>().find("no longer controls the Session"), std::string::npos)
        << refused->dump();
    EXPECT_EQ(server.chat_requests().size(), 2u);

    // A second REPL in the same home runs, without a bridge loop; the first keeps its pairing.
    auto second = start("second", root.path() / "ws2");
    ASSERT_TRUE(second->wait_for([&](const RcScreen&) {
      return read_file(root.path() / "second.stderr").find("another companion runtime is running in") !=
             std::string::npos;
    })) << read_file(root.path() / "second.stderr");
    submit(*second, "/exit");
    ASSERT_TRUE(wait_exit(*second, "second"));
    EXPECT_EQ(read_file(root.path() / "second.rc"), "0\n") << read_file(root.path() / "second.stderr");
    ASSERT_TRUE(read_full_replay(phone));
    EXPECT_EQ(phone.welcomes, 1);

    submit(*pane, "/exit");
    ASSERT_TRUE(wait_exit(*pane, "first"));
    EXPECT_EQ(read_file(root.path() / "first.rc"), "0\n") << read_file(root.path() / "first.stderr");
    // The link's state changes, each a row of its own, once.
    expect_rows_in_order(read_file(root.path() / "first.stderr"),
                         {"[mirvak] companion connecting to the bridge\n",
                          "[mirvak] companion connected to the bridge\n", "[mirvak] companion paired with "});

    // Hand the lease to the phone, as a phone-driven session leaves it.
    root.write(".mirvak/sessions/" + phone.session + "/controller-lease.json",
               R"({"holderKind":"mobile","holderClientId":"mob-1","controllerVersion":7})", 0600);
  }
  fs::remove(root.path() / "first.rc");
  auto pane = start("first", workspace);  // resumes the latest session of the workspace
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  // The session is live again: the end of the REPL before is not among what the phone is given of it.
  const std::size_t asked_replay = phone.seen.size();
  ASSERT_TRUE(read_full_replay(phone));
  const auto replayed = replayed_statuses(phone, asked_replay);
  ASSERT_TRUE(replayed) << phone_read(phone);
  EXPECT_FALSE(replayed->empty()) << phone_read(phone);  // the earlier turns' states are there
  EXPECT_EQ(std::count(replayed->begin(), replayed->end(), "Session finished"), 0) << phone_read(phone);
  // The phone's input shows in the transcript.
  server.push(test_support::streamed_text_answer("Phone answered"));
  phone.input("cmd-1", "from the phone");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Phone answered"); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  const auto stderr_has = [&](const std::string& text) {
    return pane->wait_for(
        [&](const RcScreen&) { return read_file(root.path() / "first.stderr").find(text) != std::string::npos; }, 60s);
  };
  // While the phone holds the lease a desktop line is not the desktop's to give: it is refused.
  const std::size_t asked = server.chat_requests().size();
  // It says so plainly, naming the line, with the way to take control on a row of its own.
  submit(*pane, "make held file");
  ASSERT_TRUE(
      stderr_has("companion local input failed: observerMode: mobile currently controls this Session\n"
                 "[mirvak] not sent, the phone controls this session: make held file\n"
                 "[mirvak] /take-control takes control from the phone; then send the line again\n"))
      << read_file(root.path() / "first.stderr");
  EXPECT_EQ(server.chat_requests().size(), asked);
  // The phone's own request waits for its controller; the desktop cannot decide it until it takes control.
  for (auto& reply :
       test_support::tool_call_then_answer("bash", R"({"command":"echo held > held.txt"})", "Held done")) {
    server.push(std::move(reply));
  }
  // The phone quotes the input lease as its own answer left it.
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "finalAssistantMessage") && m.dump().find("Phone answered") != std::string::npos;
  }));
  phone.input("cmd-2", "make held file");
  // The wait names the call and who answers it, and the bar says an approval is pending.
  ASSERT_TRUE(
      stderr_has("[mirvak] approval waiting for the current Session controller, the phone: bash "
                 "command=\"echo held > held.txt\"\n"
                 "[mirvak] /take-control, then /approve or /deny, answers it from this desk\n"))
      << read_file(root.path() / "first.stderr");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return s.size() >= 22 && s[21].starts_with("approval | "); }))
      << rc_dump(pane->screen());
  EXPECT_FALSE(fs::exists(workspace / "held.txt"));
  submit(*pane, "/approve");  // the desktop does not control the session yet
  ASSERT_TRUE(stderr_has("use /take-control first")) << read_file(root.path() / "first.stderr");
  EXPECT_FALSE(fs::exists(workspace / "held.txt"));
  submit(*pane, "/take-control");
  ASSERT_TRUE(stderr_has("[mirvak] desktop controls this Session at version 8\n"))
      << read_file(root.path() / "first.stderr");
  submit(*pane, "/approve");
  ASSERT_TRUE(stderr_has("[mirvak] approved: bash command=\"echo held > held.txt\"\n"))
      << read_file(root.path() / "first.stderr");
  ASSERT_TRUE(pane->wait_for(
      [](const RcScreen& s) { return rc_screen_has(s, "Held done") && s.size() >= 22 && s[21].starts_with("idle | "); },
      60s))
      << rc_dump(pane->screen());
  EXPECT_EQ(read_file(workspace / "held.txt"), "held\n");
  // With the lease back, a desktop line goes through the arbiter and runs.
  server.push(test_support::streamed_text_answer("Desk again"));
  submit(*pane, "desk again");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Desk again"); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "first"));
  EXPECT_EQ(read_file(root.path() / "first.rc"), "0\n") << read_file(root.path() / "first.stderr");
}

// Without the certificate its enrollment was made with, the bridge cannot be reached: the REPL says so
// on a row of its own, with the cause and the retry, once however often it retries, and goes on
// without the phone.
TEST_F(ReplCompanion, AnUnreachableBridgeIsSaidOnceWithItsCauseAndTheRetry) {
  ProgramOptions o;
  o.cwd = workspace.string();
  o.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  o.env_removed = {"MIRVAK_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
  std::string err;
  o.on_err = [&err](std::string_view piece) { err += piece; };
  // A few retries after the first failure, so that a row said again would be there.
  std::optional<std::chrono::steady_clock::time_point> unreachable_at;
  const auto retried = [&] {
    if (!unreachable_at && err.find("bridge unreachable") != std::string::npos) {
      unreachable_at = std::chrono::steady_clock::now();
    }
    return unreachable_at && std::chrono::steady_clock::now() - *unreachable_at > 2s;
  };
  o.stdin_later = {{retried, "/exit\n"}};
  const auto r = run_program({}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_rows_in_order(r.err,
                       {"[mirvak] companion connecting to the bridge\n", "[mirvak] companion bridge unreachable: "});
  const auto row_at = r.err.find("[mirvak] companion bridge unreachable: ");
  ASSERT_NE(row_at, std::string::npos) << r.err;
  const std::string row = r.err.substr(row_at, r.err.find('\n', row_at) - row_at);
  EXPECT_NE(row.find("certificate"), std::string::npos) << row;
  EXPECT_TRUE(row.ends_with("; retrying in 250 ms")) << row;
  EXPECT_EQ(r.err.find("connected to the bridge"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
}

// A call the phone is asked to approve, answered from the desk once it took control: the row says
// what the desk decided, the bar leaves its approval state and a denied command does not run.
TEST_F(ReplCompanion, TheDesksAnswerToAnApprovalSaysWhatItDid) {
  ServePhone phone(bridge_, "phone:1");
  const fs::path ws = root.path() / "ws-deny";
  phone.session = phone_controlled_session(ws);
  ASSERT_FALSE(phone.session.empty());
  auto pane = start("deny", ws);
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  const auto stderr_has = [&](const std::string& text) {
    return pane->wait_for(
        [&](const RcScreen&) { return read_file(root.path() / "deny.stderr").find(text) != std::string::npos; }, 60s);
  };
  for (auto& reply :
       test_support::tool_call_then_answer("bash", R"({"command":"echo denied > denied.txt"})", "Left it alone")) {
    server.push(std::move(reply));
  }
  phone.input("cmd-1", "make the file");
  ASSERT_TRUE(
      stderr_has("[mirvak] approval waiting for the current Session controller, the phone: bash "
                 "command=\"echo denied > denied.txt\"\n"))
      << read_file(root.path() / "deny.stderr");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return s.size() >= 22 && s[21].starts_with("approval | "); }))
      << rc_dump(pane->screen());
  // A look at the goal meanwhile takes the waiting call for nothing it is not: it was not cut off.
  submit(*pane, "/goal");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "[goal] none"); }))
      << rc_dump(pane->screen());
  submit(*pane, "/take-control");
  ASSERT_TRUE(stderr_has("[mirvak] desktop controls this Session at version 8\n"))
      << read_file(root.path() / "deny.stderr");
  submit(*pane, "/deny");
  ASSERT_TRUE(stderr_has("[mirvak] denied: bash command=\"echo denied > denied.txt\"\n"))
      << read_file(root.path() / "deny.stderr");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) {
    return rc_screen_has(s, "Left it alone") && s.size() >= 22 && s[21].starts_with("idle | ");
  })) << rc_dump(pane->screen());
  EXPECT_FALSE(fs::exists(ws / "denied.txt"));
  EXPECT_FALSE(rc_screen_has(pane->screen(), "outcome is unknown")) << rc_dump(pane->screen());
  // Nothing waits any more: the answer's usual row, then one that says the desk, which controls the
  // session already, has nothing to decide.
  submit(*pane, "/approve");
  ASSERT_TRUE(stderr_has("[mirvak] desktop is observing, or there is no single pending approval; use /take-control "
                         "first\n[mirvak] nothing to decide: no single tool call waits for an approval\n"))
      << read_file(root.path() / "deny.stderr");
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "deny"));
  EXPECT_EQ(read_file(root.path() / "deny.rc"), "0\n") << read_file(root.path() / "deny.stderr");
}

// Ctrl-C at the desk while a command waits for the phone's approval: the phone hears that the card
// no longer waits, live and in a full replay, as it hears the answer to a card it decided itself.
TEST_F(ReplCompanion, CtrlCClosesTheApprovalCardThePhoneWasShown) {
  ServePhone phone(bridge_, "phone:1");
  const fs::path ws = root.path() / "ws-closed-card";
  phone.session = phone_controlled_session(ws);
  ASSERT_FALSE(phone.session.empty());
  auto pane = start("closed-card", ws);
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  const auto stderr_text = [&] { return read_file(root.path() / "closed-card.stderr"); };
  const auto card_for = [&](const std::string& command) {
    const auto card = phone.until([](const json& m) { return serve_kind_is(m, "approvalCard"); });
    EXPECT_TRUE(card) << command << "\n" << stderr_text() << phone_read(phone);
    return card ? (*card).value("correlation_id", "") : std::string();
  };
  // The results the phone read for a card, in order.
  const auto results_for = [&](const std::string& correlation) {
    std::vector<json> out;
    for (const auto& m : phone.seen) {
      if (serve_kind_is(m, "approvalResult") && m.value("correlation_id", "") == correlation) out.push_back(m);
    }
    return out;
  };

  // The control: a card the phone approves is answered.
  for (auto& reply : test_support::tool_call_then_answer("bash", R"({"command":"touch approved"})", "Made it")) {
    server.push(std::move(reply));
  }
  phone.input("cmd-approved", "make the file");
  const std::string approved = card_for("cmd-approved");
  ASSERT_FALSE(approved.empty());
  phone.send({{"kind", "approvalDecision"},
              {"sessionId", phone.session},
              {"correlationId", approved},
              {"decisionId", "dec-approved"},
              {"allow", true}});
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "sessionStatus") && m.value("body", "") == "Ready for follow-up";
  })) << stderr_text()
      << phone_read(phone);
  ASSERT_EQ(results_for(approved).size(), 1u) << phone_read(phone);
  EXPECT_EQ(results_for(approved)[0].value("body", ""), "Approved");

  // The command Ctrl-C stops while its card waits on the phone.
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch never"})"));
  phone.input("cmd-stopped", "make another");
  const std::string stopped = card_for("cmd-stopped");
  ASSERT_FALSE(stopped.empty());
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return s.size() >= 22 && s[21].starts_with("approval | "); }))
      << rc_dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "sessionStatus") && m.value("body", "") == "Session stopped. Start a new session.";
  })) << stderr_text()
      << phone_read(phone);
  // Live: the card is closed, neither approved nor denied, since nobody decided it.
  const auto closed = results_for(stopped);
  ASSERT_EQ(closed.size(), 1u) << stderr_text() << phone_read(phone);
  EXPECT_EQ(closed[0].value("body", ""), "Cancelled");
  EXPECT_TRUE(closed[0].value("approved", json()).is_null()) << closed[0].dump();
  EXPECT_FALSE(fs::exists(ws / "never"));
  EXPECT_TRUE(fs::exists(ws / "approved"));
  ASSERT_TRUE(wait_exit(*pane, "closed-card")) << rc_dump(pane->screen());

  // The full replay a later REPL in the same folder gives: each card is followed by its result.
  auto again = start("closed-card-again", ws);
  const std::size_t before = phone.seen.size();
  ASSERT_TRUE(read_full_replay(phone)) << phone_read(phone);
  for (const auto& [correlation, body] :
       std::vector<std::pair<std::string, std::string>>{{approved, "Approved"}, {stopped, "Cancelled"}}) {
    std::optional<std::size_t> card_at;
    std::optional<std::size_t> result_at;
    for (std::size_t i = before; i < phone.seen.size(); ++i) {
      if (phone.seen[i].value("correlation_id", "") != correlation) continue;
      if (serve_kind_is(phone.seen[i], "approvalCard")) card_at = i;
      if (serve_kind_is(phone.seen[i], "approvalResult") && phone.seen[i].value("body", "") == body) result_at = i;
    }
    ASSERT_TRUE(card_at && result_at) << body << "\n" << phone_read(phone);
    EXPECT_LT(*card_at, *result_at) << phone_read(phone);
  }
  submit(*again, "/exit");
  ASSERT_TRUE(wait_exit(*again, "closed-card-again"));
}

// The receipts a companion-attached session keeps are read back whenever the REPL opens it. A last line
// that a crash cut short is left out and the session resumes (the line stays until an append sets it
// aside, which tells it: reading moves nothing and tells nothing); a damaged line inside the file
// leaves the session as it is and the REPL starts a new one, naming the file and the line.
TEST_F(ReplCompanion, DamagedReceiptsAreSetAsideOrTheSessionIsLeftForANewOne) {
  const auto line_repl = [&](const std::string& input) {
    ProgramOptions o;
    o.cwd = workspace.string();
    o.stdin_text = input;
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_program({}, o);
  };
  server.push(test_support::streamed_text_answer("First."));
  auto first = line_repl("hello\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(home / "sessions")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path receipts = folders[0] / "companion-receipts.jsonl";
  const std::string committed = R"({"kind":"committed","command_id":"cmd-1","txn_id":"t1","seq":1})";

  root.write(fs::relative(receipts, root.path()).string(), committed + "\n" + committed.substr(0, 30), 0600);
  server.push(test_support::streamed_text_answer("Second."));
  auto torn = line_repl("again\n");
  ASSERT_EQ(torn.exit_code, 0) << torn.err;
  EXPECT_EQ(torn.err.find("set aside"), std::string::npos) << torn.err;
  EXPECT_EQ(read_file(receipts), committed + "\n" + committed.substr(0, 30));
  EXPECT_NE(torn.err.find("[mirvak] resumed latest session, "), std::string::npos) << torn.err;
  EXPECT_NE(torn.out.find("Second."), std::string::npos) << torn.out;

  const std::string damaged = committed + "\nnot a receipt\n" + committed + "\n";
  root.write(fs::relative(receipts, root.path()).string(), damaged, 0600);
  const std::string journal = read_file(folders[0] / "journal.jsonl");
  server.push(test_support::streamed_text_answer("Third."));
  auto junk = line_repl("once more\n");
  ASSERT_EQ(junk.exit_code, 0) << junk.err;
  EXPECT_NE(junk.err.find("[mirvak] latest session " + folders[0].filename().string() + " cannot continue: parse " +
                          receipts.string() + " line 2: "),
            std::string::npos)
      << junk.err;
  EXPECT_NE(junk.err.find("; starting a new session\n"), std::string::npos) << junk.err;
  EXPECT_NE(junk.out.find("Third."), std::string::npos) << junk.out;
  EXPECT_EQ(read_file(receipts), damaged);
  EXPECT_EQ(read_file(folders[0] / "journal.jsonl"), journal);
  std::size_t now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / "sessions")) ++now;
  EXPECT_EQ(now, 2u);
}

// The desktop token of the home's enrollment gone or damaged, in whatever form, takes the phone link away
// from the REPL, never the REPL: each start says so once, naming the file, and how to enrol again, and the
// line is answered.
TEST_F(ReplCompanion, ADamagedDesktopTokenTakesThePhoneLinkAwayNotTheRepl) {
  const fs::path secrets = home / "secrets" / "companion";
  const fs::path token = secrets / "desktop-token-host-1.key";
  const std::string token_text = read_file(token);
  const fs::path identity =
      secrets / (nlohmann::json::parse(read_file(home / "companion.json")).at("identity_key_id").get<std::string>() +
                 ".key");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string told;  // after "[mirvak] "
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(token); }, "read " + token.string() + ": No such file or directory"},
      {"empty", [&] { root.write(fs::relative(token, root.path()).string(), "", 0600); },
       "companion identity is empty: " + token.string()},
      {"a folder",
       [&] {
         fs::remove(token);
         fs::create_directory(token);
       },
       "read " + token.string() + ": not a regular file"},
      {"a link",
       [&] {
         root.write("elsewhere.key", token_text, 0600);
         fs::remove(token);
         fs::create_symlink(root.path() / "elsewhere.key", token);
       },
       "read " + token.string() + ": not a regular file"},
      {"a FIFO",
       [&] {
         fs::remove(token);
         ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
       },
       "read " + token.string() + ": not a regular file"},
      // The desktop identity went with it, and is named first, as `companion serve` names it.
      {"the secrets folder deleted", [&] { fs::remove_all(secrets); },
       "read " + identity.string() + ": No such file or directory"},
  };
  const std::string saved = (root.path() / "secrets-saved").string();
  fs::copy(secrets, saved, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    ProgramOptions o;
    o.cwd = workspace.string();
    o.stdin_text = "hello\n";
    o.timeout_seconds = 60;
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
    server.push(test_support::streamed_text_answer("Answered."));
    const auto r = run_program({}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Answered."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[mirvak] " + c.told), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; this REPL runs without the phone link\n[mirvak] mirvak companion connect --bridge " +
                         bridge_.wss_url() + " enrols this desktop again\n"),
              std::string::npos)
        << r.err;
    fs::remove_all(secrets);
    fs::copy(saved, secrets, fs::copy_options::recursive);
  }
}

// The desktop identity of the home's enrollment damaged (junk, cut short, another desktop's) is refused
// by the REPL as `companion serve` refuses it: named by its file, the phone link taken away, never the REPL,
// with how to enrol again. A whole identity is the control: nothing is said of it.
TEST_F(ReplCompanion, ADamagedDesktopIdentityIsRefusedAsServeRefusesIt) {
  const fs::path state = home / "companion.json";
  const auto recorded = nlohmann::json::parse(read_file(state));
  const fs::path identity = home / "secrets" / "companion" / (recorded.at("identity_key_id").get<std::string>() + ".key");
  const std::string whole = read_file(identity);
  ASSERT_EQ(whole.size(), 64u);
  const std::string no_whole_secret = "identity secret " + identity.string() + " holds no whole secret";
  struct Case {
    const char* name;
    std::string text;  ///< what the identity secret then holds
    std::string told;  ///< the fault, empty for none
  };
  std::string another = whole;
  another[0] = another[0] == 'a' ? 'b' : 'a';
  const std::vector<Case> cases = {
      {"whole", whole, ""},
      {"junk", "not a secret at all", no_whole_secret},
      {"cut short", whole.substr(0, 20), no_whole_secret},
      {"another desktop's", another,
       "identity secret " + identity.string() + " is not the one " + state.string() +
           " records: its fingerprint differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(fs::relative(identity, root.path()).string(), c.text, 0600);
    ProgramOptions o;
    o.cwd = workspace.string();
    o.stdin_text = "hello\n";
    o.timeout_seconds = 60;
    o.env_overrides = {
        {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
    o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
    server.push(test_support::streamed_text_answer("Answered."));
    const auto r = run_program({}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Answered."), std::string::npos) << r.out;
    if (c.told.empty()) {
      EXPECT_EQ(r.err.find("[mirvak] identity secret "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("runs without the phone link"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("[mirvak] " + c.told +
                         "; this REPL runs without the phone link\n[mirvak] mirvak companion connect --bridge " +
                         bridge_.wss_url() + " enrols this desktop again\n"),
              std::string::npos)
        << r.err;
    // `companion serve` refuses the same identity in the same words.
    ProgramOptions serve = o;
    serve.stdin_text.clear();
    const auto refused = run_program({"companion", "serve"}, serve);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("companion serve refused: " + c.told +
                               "; run `mirvak companion connect --bridge " + bridge_.wss_url() +
                               "` to enrol this desktop again"),
              std::string::npos)
        << refused.err;
  }

  // The way out as the REPL printed it, typed into a shell: the desktop is enrolled again and the REPL
  // no longer refuses it.
  root.write(fs::relative(identity, root.path()).string(), "not a secret at all", 0600);
  ProgramOptions o;
  o.cwd = workspace.string();
  o.stdin_text = "hello\n";
  o.timeout_seconds = 60;
  o.env_overrides = {
      {"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"SSL_CERT_FILE", ca_file_.string()}};
  o.env_removed = {"MIRVAK_HOME", "SSL_CERT_DIR", "NO_COLOR", "CLICOLOR_FORCE"};
  server.push(test_support::streamed_text_answer("Answered."));
  const auto damaged = run_program({}, o);
  const std::string way_out = " enrols this desktop again\n";
  const auto to = damaged.err.find(way_out);
  const auto from = damaged.err.rfind("[mirvak] ", to);
  ASSERT_TRUE(to != std::string::npos && from != std::string::npos) << damaged.err;
  ProgramOptions typed = o;
  typed.stdin_text.clear();
  typed.env_overrides["PATH"] = fs::path(MIRVAK_BINARY).parent_path().string() + ":/usr/bin:/bin";
  const auto enrolled = run_binary("/bin/sh", {"-c", damaged.err.substr(from + 9, to - from - 9)}, typed);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  server.push(test_support::streamed_text_answer("Answered."));
  const auto again = run_program({}, o);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("runs without the phone link"), std::string::npos) << again.err;
}

TEST_F(ReplCompanion, APlainLineIsAnsweredWhileAWorkflowSentFromThePhoneRuns) {
  ProgramOptions o;
  ASSERT_NO_FATAL_FAILURE(approve_slow_workflow(o));
  const std::string session = run_session_the_phone_controls(o);
  ASSERT_FALSE(session.empty());

  ServePhone phone(bridge_, "phone:1");
  phone.session = session;
  auto pane = start("first", workspace, "MIRVAK_TEST_NO_RETRY_WAIT=1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));

  // The phone starts the workflow; its stage's model call is held open.
  server.push(test_support::Reply::hang());
  phone.input("cmd-1", "@workflow:slow @task:r1 the parser");
  ASSERT_TRUE(server.wait_for_chat_requests(2, 60s))
      << read_file(root.path() / "first.stderr");

  // A line typed meanwhile is answered while the workflow still runs, once the desktop controls the
  // session.
  server.push(test_support::streamed_text_answer("Desk answered"));
  submit(*pane, "/take-control");
  submit(*pane, "are you there?");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Desk answered"); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  fs::path journal;
  for (const auto& e : fs::directory_iterator(root.path() / ".mirvak" / "sessions")) {
    if (e.path().filename().string().starts_with("workflow-")) journal = e.path() / "journal.jsonl";
  }
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(read_file(journal).find("\"kind\":\"completed\""), std::string::npos);
  EXPECT_EQ(read_file(journal).find("\"kind\":\"halt\""), std::string::npos);

  // The held call fails once the server is gone; the workflow halts and the session ends failed.
  server.stop();
  ASSERT_TRUE(pane->wait_for(
      [&](const RcScreen&) { return read_file(journal).find("\"kind\":\"halt\"") != std::string::npos; }, 120s))
      << read_file(root.path() / "first.stderr") << read_file(journal) << rc_dump(pane->screen());
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "first"));
  EXPECT_EQ(read_file(root.path() / "first.rc"), "1\n") << read_file(root.path() / "first.stderr");
}

// A line from the phone that opens as a workflow request does but is none, or a request the router
// cannot read, is told to the phone and on the desk, with the desk's own words for it, and reaches no
// model, whether it comes at once or waits for a turn to end; the link stays. A plain line (the control)
// runs as a turn.
TEST_F(ReplCompanion, ARefusedWorkflowRequestFromThePhoneIsToldNotRun) {
  struct Refused {
    std::string line;
    std::string told;
  };
  const std::vector<Refused> refused = {
      {"@workflow: release-notes write the notes @task:REQ-1",
       "\"@workflow:\" names no workflow: a workflow request starts with @workflow:<id> @task:<task-id> <request>, "
       "no blank after the colon; the line was not sent"},
      {"@restart-workflow REQ-1",
       "@restart-workflow acts only in a workflow request, which starts with @workflow:<id> @task:<task-id> "
       "<request>; the line was not sent"},
      {"@workflow:release-notes write the notes", "workflow requires a @task:<req-id>"},
  };
  ServePhone phone(bridge_, "phone:1");
  const fs::path ws = root.path() / "ws-refused";
  phone.session = phone_controlled_session(ws);
  ASSERT_FALSE(phone.session.empty());
  auto pane = start("refused", ws);
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  const auto stderr_text = [&] { return read_file(root.path() / "refused.stderr"); };

  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].line);
    const std::string command = "cmd-" + std::to_string(i);
    phone.input(command, refused[i].line);
    ASSERT_TRUE(phone.until([&](const json& m) {
      return serve_kind_is(m, "errorRecoveryNotice") && m.value("command_id", "") == command;
    })) << stderr_text()
        << phone_read(phone);
    EXPECT_EQ(phone.seen.back().value("body", ""), refused[i].told);
    EXPECT_NE(stderr_text().find("workflow input rejected: " + refused[i].told + "\n"), std::string::npos)
        << stderr_text();
  }
  // The control, a plain line, runs as a turn; a near-miss sent while it runs waits for its end and is
  // told then.
  AnswerGate held;
  server.push(test_support::held_text_answer(held.released(), "Phone answered"));
  phone.input("cmd-plain", "hello from the phone");
  // Sent once the phone knows the turn runs, with the input lease that turn left.
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "sessionStatus") && m.value("body", "") == "Agent is working";
  })) << stderr_text()
      << phone_read(phone);
  phone.input("cmd-queued", refused[0].line);
  ASSERT_TRUE(phone.until([](const json& m) {
    return m.value("command_id", "") == "cmd-queued" && m.value("body", "") == "Queued at desktop safe boundary";
  })) << stderr_text()
      << phone_read(phone);
  held.release();
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "errorRecoveryNotice") && m.value("command_id", "") == "cmd-queued";
  })) << stderr_text()
      << phone_read(phone);
  EXPECT_EQ(phone.seen.back().value("body", ""), refused[0].told);
  EXPECT_TRUE(std::any_of(phone.seen.begin(), phone.seen.end(), [](const json& m) {
    return serve_kind_is(m, "finalAssistantMessage") && m.value("body", "").find("Phone answered") != std::string::npos;
  })) << phone_read(phone);
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u) << stderr_text();
  ASSERT_TRUE(sent[0].json);
  EXPECT_EQ((*sent[0].json)["messages"].back().value("content", ""), "hello from the phone");
  // The link was never dropped for them.
  const std::string told = stderr_text();
  const auto connecting = told.find("companion connecting to the bridge");
  EXPECT_NE(connecting, std::string::npos) << told;
  EXPECT_EQ(told.find("companion connecting to the bridge", connecting + 1), std::string::npos) << told;
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "refused"));
  EXPECT_EQ(read_file(root.path() / "refused.rc"), "0\n") << stderr_text();
}

// "/new" or "/exit" while a workflow sent from the phone runs: the session ends only once that run has
// ended, so the run never writes into a session whose lock is given up, nor draws through its closed
// terminal; the phone gets the run's answer, then the session's end.
TEST_F(ReplCompanion, NewWaitsForAWorkflowSentFromThePhone) {
  ProgramOptions o;
  ASSERT_NO_FATAL_FAILURE(approve_slow_workflow(o));
  struct Case {
    std::string closing;
    std::string taken;  // the acknowledgement's first row at 80 columns
  };
  const std::vector<Case> cases = {
      {"/new", kNewTakenForThePhone},
      {"/exit", "[mirvak] /exit taken: mirvak ends once the workflow run sent from the phone"},
  };
  ServePhone phone(bridge_, "phone:1");
  bool paired = false;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closing);
    const std::string name = "first" + std::to_string(++n);
    const std::string session = run_session_the_phone_controls(o);
    ASSERT_FALSE(session.empty());
    const fs::path folder = root.path() / ".mirvak" / "sessions" / session;

    phone.session = session;
    auto pane = start(name, workspace, "MIRVAK_TEST_NO_RETRY_WAIT=1");
    const auto stderr_text = [&] { return read_file(root.path() / (name + ".stderr")); };
    if (!paired) {
      ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
      phone.send_key_package();
      paired = true;
    }
    ASSERT_TRUE(phone.until([&](const json& m) {
      return serve_kind_is(m, "sessionHeader") && m.value("session_id", "") == session;
    })) << stderr_text();

    // The phone starts the workflow; its stage's answer waits until the test lets it go.
    AnswerGate held;
    server.push(test_support::held_text_answer(held.released(), "Took my time."));
    const auto chats_before = server.chat_requests().size();
    phone.input("cmd-" + std::to_string(n), "@workflow:slow @task:r" + std::to_string(n) + " the parser");
    ASSERT_TRUE(server.wait_for_chat_requests(chats_before + 1, 60s)) << stderr_text();

    submit(*pane, c.closing);
    ASSERT_TRUE(pane->wait_for([&](const RcScreen& s) { return rc_screen_has(s, c.taken); }))
        << rc_dump(pane->screen()) << stderr_text();
    // The session is still this REPL's while the run goes on.
    {
      const int fd = ::open((folder / "session.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    }
    EXPECT_FALSE(rc_screen_has(pane->screen(), "Starting new session.")) << rc_dump(pane->screen());
    EXPECT_FALSE(fs::exists(root.path() / (name + ".rc")));

    const std::size_t read_before = phone.seen.size();
    held.release();
    // The phone hears the run's answer, then that the session ended, as it would had the desk not typed.
    const auto answered = phone.until([](const json& m) {
      return serve_kind_is(m, "finalAssistantMessage") &&
             m.value("body", "").find("Took my time.") != std::string::npos;
    });
    EXPECT_TRUE(answered) << stderr_text() << phone_read(phone);
    for (std::size_t i = read_before; answered && i + 1 < phone.seen.size(); ++i) {
      EXPECT_FALSE(serve_kind_is(phone.seen[i], "sessionStatus") &&
                   phone.seen[i].value("body", "").starts_with("Session "))
          << "the session's end came before the run's\n"
          << phone_read(phone);
    }
    EXPECT_TRUE(phone.until([](const json& m) {
      return serve_kind_is(m, "sessionStatus") && m.value("body", "") == "Session finished";
    })) << stderr_text()
        << phone_read(phone);
    if (c.closing == "/new") {
      ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Starting new session."); }, 60s))
          << rc_dump(pane->screen()) << stderr_text();
      // Once the next session is open, the old one's records no longer change.
      ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Ask anything"); }));
    }
    const std::string journal = read_file(folder / "journal.jsonl");
    EXPECT_NE(journal.find("Took my time."), std::string::npos) << journal;
    if (c.closing == "/new") submit(*pane, "/exit");
    ASSERT_TRUE(wait_exit(*pane, name)) << rc_dump(pane->screen());
    EXPECT_EQ(read_file(root.path() / (name + ".rc")), "0\n") << stderr_text();
    EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
  }
}

// "/new" while a workflow sent from the phone runs, and Ctrl-C meanwhile: the REPL still reads its keys
// while it waits (and says once that Ctrl-C stops the run), so Ctrl-C stops that run where it is, as
// it stops a run of its own; the phone is told the run's end and that the session stopped before the
// session lets it go, and the next session starts and stays: no Ctrl-C is left behind for it to read.
TEST_F(ReplCompanion, CtrlCWhileNewWaitsForThePhonesWorkflowStopsItAndTheNextSessionStays) {
  ProgramOptions o;
  ASSERT_NO_FATAL_FAILURE(approve_slow_workflow(o));
  const std::string session = run_session_the_phone_controls(o);
  ASSERT_FALSE(session.empty());
  const fs::path folder = root.path() / ".mirvak" / "sessions" / session;

  ServePhone phone(bridge_, "phone:1");
  phone.session = session;
  auto pane = start("first", workspace, "MIRVAK_TEST_NO_RETRY_WAIT=1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));

  // The stage's answer never comes unless the test lets it: only a stop ends the run.
  AnswerGate held;
  server.push(test_support::held_text_answer(held.released(), "Took my time."));
  phone.input("cmd-1", "@workflow:slow @task:r1 the parser");
  ASSERT_TRUE(server.wait_until(
      [](const auto& log) {
        std::size_t chats = 0;
        for (const auto& r : log) chats += r.path.ends_with("/chat/completions") ? 1 : 0;
        return chats == 2;
      },
      60s))
      << read_file(root.path() / "first.stderr");

  submit(*pane, "/new");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, kNewTakenForThePhone); }))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  const std::size_t read_before = phone.seen.size();
  pane->key("C-c");
  // The phone hears of it as of any other end: the run's answer, then the session's state.
  const auto interrupted = phone.until([](const json& m) {
    return serve_kind_is(m, "finalAssistantMessage") &&
           m.value("body", "").find("workflow run interrupted") != std::string::npos;
  });
  EXPECT_TRUE(interrupted) << read_file(root.path() / "first.stderr");
  EXPECT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "sessionStatus") && m.value("body", "") == "Session stopped. Start a new session.";
  })) << read_file(root.path() / "first.stderr");
  // In that order: no end of the session comes before the run's.
  for (std::size_t i = read_before; i < phone.seen.size(); ++i) {
    const auto& m = phone.seen[i];
    if (serve_kind_is(m, "finalAssistantMessage") &&
        m.value("body", "").find("workflow run interrupted") != std::string::npos) {
      break;
    }
    EXPECT_FALSE(serve_kind_is(m, "sessionStatus") && m.value("body", "").starts_with("Session "))
        << "the session's end came before the run's\n"
        << phone_read(phone);
  }
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Starting new session."); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  // "/new" beside the phone's run is said once: its acknowledgement names the run, and nothing
  // says the wait again.
  EXPECT_EQ(rc_screen_count(pane->screen(), kNewTakenForThePhone), 1u) << rc_dump(pane->screen());
  EXPECT_EQ(read_file(root.path() / "first.stderr").find(kWaiting), std::string::npos)
      << read_file(root.path() / "first.stderr");
  // Stopped where it was: neither completed nor halted, resumable by the same request.
  fs::path journal;
  for (const auto& e : fs::directory_iterator(root.path() / ".mirvak" / "sessions")) {
    if (e.path().filename().string().starts_with("workflow-")) journal = e.path() / "journal.jsonl";
  }
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(read_file(journal).find("\"kind\":\"completed\""), std::string::npos) << read_file(journal);
  EXPECT_EQ(read_file(journal).find("\"kind\":\"halt\""), std::string::npos) << read_file(journal);
  EXPECT_EQ(read_file(folder / "journal.jsonl").find("Took my time."), std::string::npos);

  // The next session is up and takes input: nothing left over ended it.
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Ask anything"); }));
  server.push(test_support::streamed_text_answer("A fresh start."));
  submit(*pane, "hello again");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "A fresh start."); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  EXPECT_FALSE(fs::exists(root.path() / "first.rc"));
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "first"));
}

// A workflow request the phone sent behind its run in progress, still waiting for it when "/new"
// closes the session: it never runs, and the phone hears why, not only that the desk received it; the
// run in progress ends as it would have.
TEST_F(ReplCompanion, APhoneWorkflowRequestTheClosingSessionWillNotRunIsRefusedToThePhone) {
  ProgramOptions o;
  ASSERT_NO_FATAL_FAILURE(approve_slow_workflow(o));
  const std::string session = run_session_the_phone_controls(o);
  ASSERT_FALSE(session.empty());

  ServePhone phone(bridge_, "phone:1");
  phone.session = session;
  auto pane = start("first", workspace, "MIRVAK_TEST_NO_RETRY_WAIT=1");
  const auto stderr_text = [&] { return read_file(root.path() / "first.stderr"); };
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));
  const auto refusal_of = [&](const std::string& command) -> std::optional<json> {
    for (const auto& m : phone.seen) {
      if (serve_kind_is(m, "errorRecoveryNotice") && m.value("command_id", "") == command) return m;
    }
    return phone.until([&](const json& m) {
      return serve_kind_is(m, "errorRecoveryNotice") && m.value("command_id", "") == command;
    });
  };

  AnswerGate held;
  server.push(test_support::held_text_answer(held.released(), "Took my time."));
  const auto chats_before = server.chat_requests().size();
  phone.input("cmd-run", "@workflow:slow @task:r1 the parser");
  ASSERT_TRUE(server.wait_for_chat_requests(chats_before + 1, 60s)) << stderr_text();
  // The next request waits behind that run; sent once the phone has read the input lease the run
  // left.
  ASSERT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "committedUserMessage") && m.value("command_id", "") == "cmd-run";
  })) << stderr_text()
      << phone_read(phone);
  phone.input("cmd-behind", "@workflow:slow @task:r2 the lexer");
  ASSERT_TRUE(phone.until([](const json& m) {
    return m.value("command_id", "") == "cmd-behind" && m.value("body", "") == "Received by desktop";
  })) << stderr_text()
      << phone_read(phone);

  submit(*pane, "/new");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, kNewTakenForThePhone); }))
      << rc_dump(pane->screen()) << stderr_text();

  held.release();
  // The control: the run in progress answers.
  EXPECT_TRUE(phone.until([](const json& m) {
    return serve_kind_is(m, "finalAssistantMessage") && m.value("body", "").find("Took my time.") != std::string::npos;
  })) << stderr_text()
      << phone_read(phone);
  const auto behind = refusal_of("cmd-behind");
  ASSERT_TRUE(behind) << stderr_text() << phone_read(phone);
  EXPECT_EQ(behind->value("body", ""), "the session is closing");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Starting new session."); }, 60s))
      << rc_dump(pane->screen()) << stderr_text();
  // It never ran: the model was asked only for the run.
  EXPECT_EQ(server.chat_requests().size(), chats_before + 1) << stderr_text();
  // The desk is told once.
  const std::string told = stderr_text();
  const std::string rejected = "workflow input rejected: the session is closing\n";
  std::size_t rejections = 0;
  for (auto at = told.find(rejected); at != std::string::npos; at = told.find(rejected, at + 1)) ++rejections;
  EXPECT_EQ(rejections, 1u) << told;
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Ask anything"); }));
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "first"));
}

// The desk ends the session while a turn the phone started runs: by Ctrl-C while /new or /exit waits
// for it, by Ctrl-C alone (also while the turn's command runs), or by /exit, which lets the turn
// finish. Whichever way, the phone gets that turn's end as it gets any other turn's end, then what
// became of the session, before the session lets it go.
TEST_F(ReplCompanion, WhenTheDeskEndsTheSessionThePhoneGetsTheEndOfTheTurnItStarted) {
  enum class Turn { answer_stopped, answer_whole, command_stopped };
  struct Case {
    std::string name;
    std::vector<std::string> closing;  // what the desk types; "C-c" is the key
    Turn turn;
    bool next_session;
  };
  const std::vector<Case> cases = {
      {"new-ctrl-c", {"/new", "C-c"}, Turn::answer_stopped, true},
      {"exit-ctrl-c", {"/exit", "C-c"}, Turn::answer_stopped, false},
      {"ctrl-c", {"C-c"}, Turn::answer_stopped, false},
      {"exit", {"/exit"}, Turn::answer_whole, false},
      {"ctrl-c-command", {"C-c"}, Turn::command_stopped, false},
  };
  ServePhone phone(bridge_, "phone:1");
  bool paired = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = root.path() / ("ws-" + c.name);
    phone.session = phone_controlled_session(ws);
    ASSERT_FALSE(phone.session.empty());
    auto pane = start(c.name, ws);
    if (!paired) {
      ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
      phone.send_key_package();
      paired = true;
    }
    const auto stderr_text = [&] { return read_file(root.path() / (c.name + ".stderr")); };
    ASSERT_TRUE(phone.until([&](const json& m) {
      return serve_kind_is(m, "sessionHeader") && m.value("session_id", "") == phone.session;
    })) << stderr_text();

    // The phone's answer stops after its first words until the test lets it go; its command waits
    // far longer than the test.
    AnswerGate held;
    if (c.turn == Turn::command_stopped) {
      server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; exec sleep 300"})"));
    } else {
      server.push(test_support::Reply::stream(test_support::SseStream()
                                                  .role()
                                                  .text("Slowly, ")
                                                  .hold_until(held.released())
                                                  .text("and done.")
                                                  .finish("stop")
                                                  .done()));
    }
    phone.input("cmd-" + c.name, "take your time");
    if (c.turn == Turn::command_stopped) {
      const auto card = phone.until([](const json& m) { return serve_kind_is(m, "approvalCard"); });
      ASSERT_TRUE(card) << stderr_text();
      phone.send({{"kind", "approvalDecision"},
                  {"sessionId", phone.session},
                  {"correlationId", (*card)["correlation_id"]},
                  {"decisionId", "dec-" + c.name},
                  {"allow", true}});
      ASSERT_TRUE(pane->wait_for([&](const RcScreen&) { return fs::exists(ws / "started"); }, 60s))
          << rc_dump(pane->screen()) << stderr_text();
    } else {
      ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Slowly,"); }, 60s))
          << rc_dump(pane->screen()) << stderr_text();
    }

    for (const auto& key : c.closing) {
      if (key == "C-c") {
        pane->key("C-c");
      } else {
        submit(*pane, key);
        ASSERT_TRUE(pane->wait_for([&](const RcScreen& s) { return rc_screen_has(s, key + " taken"); }))
            << rc_dump(pane->screen());
      }
    }
    if (c.turn == Turn::answer_whole) {
      EXPECT_FALSE(rc_screen_has(pane->screen(), "Goodbye.")) << rc_dump(pane->screen());
      held.release();
      EXPECT_TRUE(phone.until([](const json& m) {
        return serve_kind_is(m, "finalAssistantMessage") && m.value("body", "").find("and done.") != std::string::npos;
      })) << stderr_text()
          << phone_read(phone);
    }
    // The turn's end, then the session's state: a command cut short leaves its outcome unknown.
    const std::string turn_end = c.turn == Turn::answer_whole ? "Ready for follow-up" : "Stopped";
    const std::string session_end =
        c.turn == Turn::command_stopped
            ? "Awaiting reconciliation: a command's outcome is unknown, so this session cannot continue. Start a "
              "new session."
            : "Session stopped. Start a new session.";
    // A phone left without them fails at once: the cases after it would only wait out their limits.
    ASSERT_TRUE(phone.until([&](const json& m) {
      return serve_kind_is(m, "sessionStatus") && m.value("body", "") == turn_end;
    })) << stderr_text()
        << phone_read(phone);
    ASSERT_TRUE(phone.until([&](const json& m) {
      return serve_kind_is(m, "sessionStatus") && m.value("body", "") == session_end;
    })) << stderr_text()
        << phone_read(phone);

    if (c.next_session) {
      ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Starting new session."); }, 60s))
          << rc_dump(pane->screen()) << stderr_text();
      ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Ask anything"); }));
      submit(*pane, "/exit");
    }
    ASSERT_TRUE(wait_exit(*pane, c.name)) << rc_dump(pane->screen());
    // Leaving is a normal end however the turn ended, unless a command cut short left the session
    // awaiting reconciliation (and no new session came after it).
    const bool unfinished = c.turn == Turn::command_stopped && !c.next_session;
    EXPECT_EQ(read_file(root.path() / (c.name + ".rc")), unfinished ? "1\n" : "0\n") << stderr_text();
  }
}


// A workflow sent from the phone that ends while a desk turn's command runs answers in the conversation
// after that turn, not between its tool call and the call's result: the desk's next prompts still go out.
TEST_F(ReplCompanion, APhoneWorkflowEndingDuringADeskCommandLeavesTheConversationSendable) {
  ProgramOptions o;
  ASSERT_NO_FATAL_FAILURE(approve_slow_workflow(o));
  const std::string session = run_session_the_phone_controls(o);
  ASSERT_FALSE(session.empty());

  ServePhone phone(bridge_, "phone:1");
  phone.session = session;
  auto pane = start("first", workspace, "MIRVAK_TEST_NO_RETRY_WAIT=1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));

  AnswerGate stage;
  server.push(test_support::Reply::error(400, R"({"error":{"message":"no"}})").held_until(stage.released()));
  phone.input("cmd-1", "@workflow:slow @task:r1 the parser");
  ASSERT_TRUE(server.wait_for_chat_requests(2, 60s)) << read_file(root.path() / "first.stderr");

  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; sleep 4; echo done"})"));
  server.push(test_support::streamed_text_answer("Desk answered"));
  server.push(test_support::streamed_text_answer("Second answer"));
  server.push(test_support::streamed_text_answer("Third answer"));
  submit(*pane, "/take-control");
  submit(*pane, "run it");
  ASSERT_TRUE(pane->wait_for([&](const RcScreen&) { return fs::exists(workspace / "started"); }, 60s))
      << rc_dump(pane->screen());
  stage.release();
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Desk answered"); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  submit(*pane, "and now?");
  ASSERT_TRUE(pane->wait_for([](const RcScreen& s) { return rc_screen_has(s, "Second answer"); }, 60s))
      << rc_dump(pane->screen()) << read_file(root.path() / "first.stderr");
  // The run's answer follows the desk's whole exchange in what the model is sent.
  const auto requests = server.chat_requests();
  ASSERT_GE(requests.size(), 5u);
  const std::string last = requests.back().body;
  const auto result_at = last.find("done\\n");
  const auto halt_at = last.find("Workflow halted at wait");
  EXPECT_NE(result_at, std::string::npos) << last;
  EXPECT_NE(halt_at, std::string::npos) << last;
  EXPECT_LT(result_at, halt_at) << last;
  submit(*pane, "/exit");
  ASSERT_TRUE(wait_exit(*pane, "first"));
}

}  // namespace
}  // namespace mirvak::e2e
