// `mirvak companion serve` without a session id end to end: the built program hosting sessions for a
// multi-session phone through the fake bridge over TLS, with the scripted model server behind them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "adapters/fs_event_store.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "e2e/companion_fixture.hpp"
#include "e2e/damaged_records.hpp"
#include "run_program.hpp"
#include "support/build_paths.hpp"
#include "support/expected/front_end_texts.hpp"
#include "support/fake_bridge.hpp"
#include "support/file_state.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"

namespace mirvak::e2e::host_serve {
namespace {

using app::companion::bridge_v2::test::V2Phone;
using nlohmann::json;
using test_support::file_text;
using namespace std::chrono_literals;

bool host_kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

/// Each line of a JSON-lines record, parsed; a line that does not parse fails the test.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

/// Whether another process holds the lock file.
bool lock_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

/// The receipt of one command, in the given state when one is named.
std::function<bool(const json&)> receipt_of(const std::string& command_id, const std::string& state = "") {
  return [command_id, state](const json& m) {
    return host_kind_is(m, "commandReceipt") && m.value("itemId", "") == command_id &&
           (state.empty() || m["payload"].value("state", "") == state);
  };
}

class CompanionHost : public CompanionProgramTest {
 protected:
  /// A background serve; a test that ends early stops it on the way out.
  struct Serving {
    std::future<ProgramResult> result;
    std::atomic<bool>* stop;
    Serving(std::future<ProgramResult> r, std::atomic<bool>* s) : result(std::move(r)), stop(s) {}
    Serving(Serving&&) = default;
    ~Serving() {
      if (!result.valid()) return;
      *stop = true;
      result.wait();
    }
  };

  /// `companion serve` in the background; `signal` once `stop_` is set.
  Serving serve(int signal = SIGTERM) {
    stop_ = false;
    auto o = options();
    o.interrupt_signal = signal;
    o.interrupt_when = [this] { return stop_.load(); };
    return Serving(std::async(std::launch::async, [o] { return run_program({"companion", "serve"}, o); }), &stop_);
  }
  /// Stops the background serve and checks that it ended the way a stop should; how it ended.
  ProgramResult expect_stopped(Serving& running) {
    stop_ = true;
    auto result = running.result.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The hosted sessions' turns are traced above the last line.
    EXPECT_TRUE(result.out == "companion Host stopped\n" || result.out.ends_with("\ncompanion Host stopped\n"))
        << result.out << result.err;
    return result;
  }

  /// Pairs the phone; the runtime descriptor.
  json pair(V2Phone& phone) {
    EXPECT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.send_key_package();
    auto descriptor = phone.until_kind("runtimeDescriptor");
    EXPECT_TRUE(descriptor);
    return descriptor ? *descriptor : json();
  }
  /// A new session in the workspace, controlled by the phone; its id. `tag` tells the commands of one
  /// such session from another's.
  std::string started_and_controlled(V2Phone& phone, const std::string& tag = "") {
    phone.start_session("cmd-start" + tag, "ws");
    auto started = phone.until(receipt_of("cmd-start" + tag));
    EXPECT_TRUE(started);
    if (!started) return "";
    EXPECT_EQ((*started)["payload"]["state"], "mapped");
    const std::string id = (*started)["sessionId"];
    // The lease as the host reports it, before the phone asks for it.
    EXPECT_TRUE(phone.until([&](const json& m) { return host_kind_is(m, "controllerState") && m["sessionId"] == id; }));
    phone.request_control("cmd-control" + tag, id);
    EXPECT_TRUE(phone.until(receipt_of("cmd-control" + tag, "controllerGranted")));
    EXPECT_TRUE(phone.until([&](const json& m) {
      return host_kind_is(m, "controllerState") && m["sessionId"] == id && m["payload"]["holderKind"] == "mobile";
    }));
    return id;
  }
  /// Approves the next approval card of the session.
  void approve_next(V2Phone& phone, const std::string& id, const std::string& decision_id) {
    auto card = phone.until_kind("approvalCard");
    ASSERT_TRUE(card);
    phone.send({{"kind", "approvalDecision"},
                {"sessionId", id},
                {"requestId", (*card)["payload"]["correlationId"]},
                {"decisionId", decision_id},
                {"allow", true},
                {"controllerVersion", phone.controller_version}});
  }
};

TEST_F(CompanionHost, PairsListsSessionsAndStopsOnSigterm) {
  auto running = serve();
  V2Phone phone(bridge_, "phone:1");
  const json descriptor = pair(phone);
  EXPECT_EQ(phone.welcomes, 1);
  EXPECT_EQ(descriptor["descriptor"]["driverId"], "mirvakAgentV2");
  EXPECT_EQ(descriptor["descriptor"]["capabilities"], json(test_support::expected::multi_session_capabilities(false)));

  // Nothing to list yet; then one session started and listed with its header.
  phone.list_sessions("cmd-list-empty");
  ASSERT_TRUE(phone.until(receipt_of("cmd-list-empty", "mapped")));
  phone.start_session("cmd-start", "ws");
  auto started = phone.until(receipt_of("cmd-start", "mapped"));
  ASSERT_TRUE(started);
  const std::string id = (*started)["sessionId"];
  EXPECT_TRUE(id.starts_with("mobile-")) << id;
  phone.list_sessions("cmd-list");
  ASSERT_TRUE(phone.until(receipt_of("cmd-list", "mapped")));
  // One header came with the start, another with the listing (each sent once it is due, so either
  // may come before or after the receipts).
  const auto host_headers = [&] {
    std::set<std::string> out;
    for (const auto& m : phone.seen) {
      // The host's header of the session, not the session's own history item.
      if (!host_kind_is(m, "sessionHeader") || m["itemId"] != id) continue;
      EXPECT_EQ(m["payload"]["status"], "online") << m.dump();
      EXPECT_EQ(m["payload"]["workspace"], "ws") << m.dump();
      out.insert(m["projectionId"].get<std::string>());
    }
    return out;
  };
  ASSERT_TRUE(host_headers().size() == 2 || phone.until([&](const json&) { return host_headers().size() == 2; }));
  EXPECT_TRUE(lock_held(home_ / "sessions" / id / "session.lock"));
  // One companion runtime per home.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"companion", "serve"},
                                               std::vector<std::string>{"companion", "serve", "--session-id", "s2"}}) {
    auto second = program(args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another companion runtime is running in"), std::string::npos) << second.err;
  }

  expect_stopped(running);
  // The hosted session gave its lock back and the gateway kept its log.
  EXPECT_FALSE(lock_held(home_ / "sessions" / id / "session.lock"));
  EXPECT_NE(file_text(home_ / "mobile-gateway-v2" / "gateway.jsonl").find("cmd-list"), std::string::npos);
}

TEST_F(CompanionHost, APhoneTurnStreamsDeltasAndCommitsTheReceipt) {
  auto running = serve(SIGINT);
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  const std::string id = started_and_controlled(phone);
  ASSERT_FALSE(id.empty());

  server_.push(test_support::streamed_text_answer("Hello from the desk"));
  phone.input("cmd-input", id, "hi there");
  ASSERT_TRUE(phone.until(receipt_of("cmd-input", "accepted")));
  auto answer = phone.until_kind("assistantMessageCommitted");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["text"], "Hello from the desk");
  EXPECT_EQ((*answer)["durable"], true);
  // The input was committed to the session's history before the turn answered.
  EXPECT_TRUE(std::any_of(phone.seen.begin(), phone.seen.end(), receipt_of("cmd-input", "committed")));
  std::string streamed;
  for (const auto& m : phone.seen) {
    if (!host_kind_is(m, "assistantTextDelta")) continue;
    EXPECT_EQ(m["durable"], false);
    streamed += m["payload"]["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello from the desk");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("hi there"), std::string::npos);

  expect_stopped(running);
}

// A tool the user disabled stays off in the sessions the phone drives: it is not offered to the model,
// and a call the model makes to it anyway runs nothing.
TEST_F(CompanionHost, ToolsTheConfigurationDisablesStayOffForThePhone) {
  std::ofstream(home_ / "config.toml", std::ios::app) << "\n[tools]\ndisabled = [\"bash\"]\n";
  auto running = serve();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  const std::string id = started_and_controlled(phone);
  ASSERT_FALSE(id.empty());

  server_.push(test_support::tool_call_then_answer("bash", R"({"command":"touch ran.txt"})", "tried"));
  phone.input("cmd-input", id, "touch a file");
  const auto is_chat = [](const test_support::RecordedRequest& r) { return r.path.ends_with("/chat/completions"); };
  ASSERT_TRUE(server_.wait_until([&](const auto& log) { return std::any_of(log.begin(), log.end(), is_chat); }, 60s));
  const auto first = server_.chat_requests().front();
  std::vector<std::string> offered;
  for (const auto& tool : (*first.json)["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_TRUE(std::find(offered.begin(), offered.end(), "read_file") != offered.end()) << json(offered).dump();
  EXPECT_TRUE(std::find(offered.begin(), offered.end(), "bash") == offered.end()) << json(offered).dump();
  // Nor does the system prompt name it among the available tools.
  EXPECT_EQ((*first.json)["messages"][0]["content"].get<std::string>().find("bash"), std::string::npos);

  auto answer = phone.until_kind("assistantMessageCommitted");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["text"], "tried");
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "ran.txt")) << "the disabled tool ran";
  EXPECT_EQ(server_.chat_requests().size(), 2u);

  expect_stopped(running);
}

TEST_F(CompanionHost, AQuestionIsAnsweredFromThePhoneAndAbandonedByAStop) {
  auto running = serve();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  const std::string id = started_and_controlled(phone);
  ASSERT_FALSE(id.empty());
  const std::string question =
      R"({"questions":[{"id":"color","question":"Which colour?","options":[{"label":"Red","description":"warm"}]}]})";
  for (auto& reply : test_support::tool_call_then_answer("request_user_input", question, "Red it is")) {
    server_.push(std::move(reply));
  }
  phone.input("cmd-ask", id, "ask me");
  auto card = phone.until_kind("userInputCard");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["sessionId"], id);
  EXPECT_EQ((*card)["payload"]["request"]["questions"][0]["question"], "Which colour?");
  const std::string asked = (*card)["payload"]["requestId"];
  phone.answer_user_input(id, asked, "resp-1", {{"color", {"Red"}}});
  auto resolved = phone.until(
      [&](const json& m) { return host_kind_is(m, "serverRequestResolved") && m["payload"]["requestId"] == asked; });
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["payload"]["responseKind"], "structuredUserInput");
  auto answer = phone.until_kind("assistantMessageCommitted");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["text"], "Red it is");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Red"), std::string::npos);

  // A second question is still open when the host stops: the phone learns after the restart that
  // nobody waits for it any more.
  server_.push(test_support::streamed_tool_call("request_user_input", question));
  phone.input("cmd-ask-again", id, "ask again");
  auto open = phone.until(
      [&](const json& m) { return host_kind_is(m, "userInputCard") && m["payload"]["requestId"] != asked; });
  ASSERT_TRUE(open);
  const std::string left = (*open)["payload"]["requestId"];
  expect_stopped(running);

  auto again = serve();
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  auto abandoned = phone.until(
      [&](const json& m) { return host_kind_is(m, "serverRequestResolved") && m["payload"]["requestId"] == left; });
  ASSERT_TRUE(abandoned);
  EXPECT_EQ((*abandoned)["payload"]["state"], "abandoned");
  EXPECT_EQ((*abandoned)["payload"]["responseKind"], "structuredUserInput");
  EXPECT_EQ(phone.welcomes, 1) << "the group was restored, not paired again";
  expect_stopped(again);
}

TEST_F(CompanionHost, AnMcpElicitationIsRelayedToThePhoneAndAnswered) {
  const auto mcp_log = dir_.path() / "mcp.log";
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[[companion.mcp_servers]]\nid = \"srv\"\nexecutable = \"" << test_support::mcp_test_server_binary()
      << "\"\nargs = [\"normal\", \"" << mcp_log.string() << "\"]\nallow_mobile_elicitation = true\n";
  auto running = serve();
  V2Phone phone(bridge_, "phone:1");
  const json descriptor = pair(phone);
  EXPECT_EQ(descriptor["descriptor"]["capabilities"], json(test_support::expected::multi_session_capabilities(true)));
  const std::string id = started_and_controlled(phone);
  ASSERT_FALSE(id.empty());

  const json form = json::parse(R"({"message":"Token?","requestedSchema":{"type":"object",
      "properties":{"name":{"type":"string"}}}})");
  const json call = {{"server", "srv"}, {"tool", "ask"}, {"arguments", {{"params", form}}}};
  for (auto& reply : test_support::tool_call_then_answer("mcp_call", call.dump(), "Got the name")) {
    server_.push(std::move(reply));
  }
  phone.input("cmd-mcp", id, "ask the server");
  std::optional<json> card;
  // The call itself may wait for an approval first.
  ASSERT_TRUE(phone.until([&](const json& m) {
    if (host_kind_is(m, "approvalCard")) {
      phone.send({{"kind", "approvalDecision"},
                  {"sessionId", id},
                  {"requestId", m["payload"]["correlationId"]},
                  {"decisionId", "dec-mcp"},
                  {"allow", true},
                  {"controllerVersion", phone.controller_version}});
    }
    if (host_kind_is(m, "mcpElicitationCard")) card = m;
    return card.has_value();
  }));
  EXPECT_EQ((*card)["sessionId"], id);
  EXPECT_NE((*card)["payload"]["request"].dump().find("Token?"), std::string::npos) << card->dump();
  const std::string request_id = (*card)["payload"]["requestId"];
  phone.send({{"kind", "mcpElicitationResponse"},
              {"sessionId", id},
              {"requestId", request_id},
              {"responseId", "resp-mcp"},
              {"action", "accept"},
              {"content", {{"name", "Ada"}}},
              {"controllerVersion", phone.controller_version}});
  auto resolved = phone.until([&](const json& m) {
    return host_kind_is(m, "serverRequestResolved") && m["payload"]["requestId"] == request_id;
  });
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["payload"]["action"], "accept");
  auto answer = phone.until_kind("assistantMessageCommitted");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["text"], "Got the name");
  // The server got the phone's answer and passed it back to the model.
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Ada"), std::string::npos);
  EXPECT_NE(file_text(mcp_log).find("Ada"), std::string::npos);

  expect_stopped(running);
}

// Sessions the phone started whose records were damaged afterwards (a journal line that does not read, a
// journal that repeats an entry's id with other content, an event-log line sealed over an event of a
// newer kind) are refused when the phone sends them input: serve tells the desktop once for each which
// file and line, nothing is written or asked of the model, and a new session goes on.
TEST_F(CompanionHost, ASessionWithDamagedRecordsIsRefusedWithANoticeNamingTheFileAndLine) {
  const std::vector<RecordDamage> damages = {junk_journal_line(), repeated_journal_entry(), unknown_event_sealed()};
  struct Stored {
    std::string id;
    std::uint64_t controller_version = 0;
    std::string error;  // what the notice says of it
    std::string records;
  };
  std::vector<Stored> stored;
  const auto committed_in = [](const std::string& id) {
    return
        [id](const json& m) { return host_kind_is(m, "assistantMessageCommitted") && m.value("sessionId", "") == id; };
  };
  V2Phone phone(bridge_, "phone:1");
  {
    auto running = serve();
    pair(phone);
    for (std::size_t i = 0; i < damages.size(); ++i) {
      const std::string tag = "-" + std::to_string(i);
      const std::string id = started_and_controlled(phone, tag);
      ASSERT_FALSE(id.empty());
      stored.push_back({id, phone.controller_version});
      server_.push(test_support::streamed_text_answer("First."));
      phone.epoch = 0;  // a new session's, not the one before's
      phone.input("cmd-input" + tag, id, "hello");
      ASSERT_TRUE(phone.until(committed_in(id)));
    }
    expect_stopped(running);
  }
  const auto records_of = [&](const std::string& id) {
    return file_text(home_ / "sessions" / id / "journal.jsonl") + file_text(home_ / "sessions" / id / "log.jsonl");
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    const auto file = home_ / "sessions" / stored[i].id / damages[i].file;
    std::vector<std::string> lines;
    std::istringstream in(file_text(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    stored[i].error = (damages[i].file == "journal.jsonl" ? "resume session " + stored[i].id + ": " : "") +
                      file.string() + ": " + damages[i].damage(lines);
    std::string damaged;
    for (const auto& line : lines) damaged += line + "\n";
    dir_.write(std::filesystem::relative(file, dir_.path()).string(), damaged, 0600);
    stored[i].records = records_of(stored[i].id);
  }
  const auto requests = server_.chat_requests().size();

  auto running = serve();
  ASSERT_TRUE(bridge_.wait_for_socket(30s));
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].name);
    phone.controller_version = stored[i].controller_version;
    for (const char* attempt : {"a", "b"}) {
      const std::string command = "cmd-again-" + std::to_string(i) + attempt;
      phone.input(command, stored[i].id, "again");
      auto receipt = phone.until(receipt_of(command));
      ASSERT_TRUE(receipt);
      EXPECT_EQ((*receipt)["payload"]["state"], "failed") << receipt->dump();
    }
    EXPECT_FALSE(lock_held(home_ / "sessions" / stored[i].id / "session.lock"));
  }
  const std::string fresh = started_and_controlled(phone, "-fresh");
  ASSERT_FALSE(fresh.empty());
  server_.push(test_support::streamed_text_answer("Fresh."));
  phone.epoch = 0;
  phone.input("cmd-fresh", fresh, "again");
  ASSERT_TRUE(phone.until(committed_in(fresh)));

  const auto stopped = expect_stopped(running);
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].name);
    const std::string told = "[mirvak] session " + stored[i].id + " cannot be hosted: ";
    const auto at = stopped.err.find(told + stored[i].error);
    EXPECT_NE(at, std::string::npos) << stopped.err;
    EXPECT_EQ(stopped.err.find(told, at + 1), std::string::npos) << "told once: " << stopped.err;
    EXPECT_EQ(records_of(stored[i].id), stored[i].records) << "the damaged session is left as it is";
  }
  EXPECT_EQ(server_.chat_requests().size(), requests + 1);
}

class CompanionHostStop : public CompanionHost, public ::testing::WithParamInterface<int> {};

TEST_P(CompanionHostStop, CancelsARunningToolAndLeavesNoProcess) {
  auto running = serve(GetParam());
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  const std::string id = started_and_controlled(phone);
  ASSERT_FALSE(id.empty());
  // Only the call: the cancelled turn asks the model nothing more.
  server_.push(test_support::streamed_tool_call("bash", R"({"command":"echo $$ > sleep.pid; exec sleep 100"})"));
  phone.input("cmd-sleep", id, "sleep a while");
  approve_next(phone, id, "dec-sleep");
  const auto pid_file = workspace_ / "sleep.pid";
  const auto written = test_support::pid_written_within(pid_file, 60s);
  ASSERT_TRUE(written) << "the command never ran";
  const pid_t pid = *written;
  ASSERT_TRUE(test_support::pid_alive(pid));

  expect_stopped(running);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (test_support::pid_alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(test_support::pid_alive(pid)) << "sleep " << pid << " outlived the host";
  EXPECT_FALSE(lock_held(home_ / "sessions" / id / "session.lock"));

  // What the hosted session recorded: the command's end as cancelled, its effect unknown, so the session
  // is left for reconciliation without a session_end; the event log's chain verifies and ends with the
  // cancellation; the cancelled turn asked the model nothing more.
  const auto folder = home_ / "sessions" / id;
  const auto journal = json_lines(file_text(folder / "journal.jsonl"));
  ASSERT_FALSE(journal.empty()) << file_text(folder / "journal.jsonl");
  EXPECT_EQ(journal.back()["payload"]["execution"].value("outcome", ""), "cancelled") << journal.back().dump();
  for (const auto& line : journal) EXPECT_NE(line["payload"].value("type", ""), "session_end") << line.dump();
  auto store = adapters::FsEventStore::open(folder);
  EXPECT_TRUE(store) << store.error().to_string();
  const auto log = json_lines(file_text(folder / "log.jsonl"));
  ASSERT_GE(log.size(), 2u);
  const auto& finished = log[log.size() - 2]["event"];
  EXPECT_EQ(finished.value("type", ""), "tool_finished") << finished.dump();
  EXPECT_EQ(finished.value("name", ""), "bash");
  EXPECT_EQ(finished.value("outcome", ""), "cancelled");
  EXPECT_EQ(log.back()["event"].value("type", ""), "tool_cancelled") << log.back().dump();
  EXPECT_EQ(server_.chat_requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, CompanionHostStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Interrupt");
                         });

}  // namespace
}  // namespace mirvak::e2e::host_serve
