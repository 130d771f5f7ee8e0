// A phone interrupting a hosted turn while its command runs, end to end: the built `companion serve`
// hosting a session for the multi-session phone through the fake bridge, with the scripted model
// server behind it. The command's process must stop, the call must be recorded as cancelled with its
// effect unknown, and the phone must be told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "e2e/companion_fixture.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "run_program.hpp"
#include "support/file_state.hpp"
#include "support/journal_replay.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"
#include "support/stop_on_exit.hpp"

namespace mirvak::e2e::host_interrupt {
namespace {

using app::companion::bridge_v2::test::V2Phone;
using nlohmann::json;
using test_support::file_text;
using namespace std::chrono_literals;

bool kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

/// What the phone read, one message a line, for failure messages.
std::string read_so_far(const V2Phone& phone) {
  std::string out;
  for (const auto& m : phone.seen) out += m.dump().substr(0, 300) + "\n";
  return out;
}

std::function<bool(const json&)> receipt_for(const std::string& command_id, const std::string& state) {
  return [command_id, state](const json& m) {
    return kind_is(m, "commandReceipt") && m.value("itemId", "") == command_id &&
           m["payload"].value("state", "") == state;
  };
}

/// The events of the session's log of one type, in order.
std::vector<json> logged(const std::filesystem::path& folder, const std::string& type) {
  std::vector<json> out;
  std::istringstream lines(file_text(folder / "log.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto record = json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    // The event sits in the envelope's payload; look for it wherever the type is named.
    const auto& event = record.contains("event") ? record["event"] : record;
    if (event.value("type", "") == type) out.push_back(event);
  }
  return out;
}

class CompanionHostInterrupt : public CompanionProgramTest {
 protected:
  std::future<ProgramResult> serve() {
    auto o = options();
    o.interrupt_signal = SIGTERM;
    o.interrupt_when = [this] { return stop_.load(); };
    return std::async(std::launch::async, [o] { return run_program({"companion", "serve"}, o); });
  }

  /// A session started and controlled by the phone, running an approved command that waits far
  /// longer than the test; the session's id and the command's process id.
  std::pair<std::string, pid_t> start_waiting_command(V2Phone& phone) {
    EXPECT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.send_key_package();
    EXPECT_TRUE(phone.until_kind("runtimeDescriptor"));
    const std::string id = controlled_session(phone, "cmd-start");
    // The command writes its process id, then waits.
    server_.push(test_support::streamed_tool_call("bash", R"({"command":"echo $$ > sleep.pid; exec sleep 300"})",
                                                  "call_sleep"));
    phone.input("cmd-sleep", id, "sleep a while");
    auto card = phone.until_kind("approvalCard");
    EXPECT_TRUE(card);
    if (!card) return {id, 0};
    phone.send({{"kind", "approvalDecision"},
                {"sessionId", id},
                {"requestId", (*card)["payload"]["correlationId"]},
                {"decisionId", "dec-sleep"},
                {"allow", true},
                {"controllerVersion", phone.controller_version}});
    const auto written = test_support::pid_written_within(workspace_ / "sleep.pid", 60s);
    EXPECT_TRUE(written) << "the command never ran";
    return {id, written ? *written : 0};
  }

  /// A new session the phone controls; its id.
  static std::string controlled_session(V2Phone& phone, const std::string& command_id) {
    phone.start_session(command_id, "ws");
    auto started = phone.until(receipt_for(command_id, "mapped"));
    EXPECT_TRUE(started);
    if (!started) return "";
    const std::string id = (*started)["sessionId"];
    EXPECT_TRUE(phone.until([&](const json& m) { return kind_is(m, "controllerState") && m["sessionId"] == id; }));
    phone.request_control(command_id + "-control", id);
    EXPECT_TRUE(phone.until(receipt_for(command_id + "-control", "controllerGranted")));
    EXPECT_TRUE(phone.until([&](const json& m) {
      return kind_is(m, "controllerState") && m["sessionId"] == id && m["payload"]["holderKind"] == "mobile";
    }));
    return id;
  }

  void interrupt(V2Phone& phone, const std::string& id) {
    phone.send({{"kind", "interrupt"},
                {"commandId", "cmd-stop"},
                {"sessionId", id},
                {"turnId", nullptr},
                {"expectedEpoch", phone.epoch},
                {"controllerVersion", phone.controller_version}});
  }
};

TEST_F(CompanionHostInterrupt, APhoneInterruptStopsTheRunningCommandAndRecordsTheCancelledTurn) {
  auto running = serve();
  test_support::StopOnExit stop_on_exit{stop_, running};

  V2Phone phone(bridge_, "phone:1");
  const auto [id, pid] = start_waiting_command(phone);
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(test_support::pid_alive(pid));

  interrupt(phone, id);
  ASSERT_TRUE(phone.until(receipt_for("cmd-stop", "accepted")));
  // The phone learns that the call was cancelled.
  auto activity = phone.until([](const json& m) { return kind_is(m, "toolActivity"); });
  ASSERT_TRUE(activity) << read_so_far(phone);
  EXPECT_EQ((*activity)["payload"]["outcome"], "cancelled") << activity->dump();
  // The command's process went with the turn, while the host runs on.
  EXPECT_TRUE(test_support::gone_within(pid, 30s)) << "sleep " << pid << " outlived the interrupt";
  EXPECT_TRUE(running.wait_for(0s) == std::future_status::timeout) << "the host ended with the turn";

  // The records are read once the host has stopped and closed them, so a turn end written late is seen.
  stop_ = true;
  auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // What the session recorded: the call ended as cancelled, its effect unknown. Such a call stops the
  // turn until a reconciliation settles it, so no turn end follows and the model is asked nothing more.
  const auto folder = home_ / "sessions" / id;
  const auto finished = logged(folder, "tool_finished");
  ASSERT_EQ(finished.size(), 1u) << file_text(folder / "log.jsonl");
  EXPECT_EQ(finished[0]["outcome"], "cancelled");
  EXPECT_EQ(logged(folder, "tool_cancelled").size(), 1u);
  EXPECT_TRUE(logged(folder, "turn_finished").empty());
  const auto replayed = test_support::replay_journal(folder);
  ASSERT_EQ(replayed.load_error, "");
  const auto& terminals = replayed.terminals;
  EXPECT_EQ(replayed.integrity_failure, std::nullopt);
  EXPECT_TRUE(replayed.unresolved);
  ASSERT_EQ(terminals.size(), 1u);
  ASSERT_TRUE(terminals[0].execution);
  EXPECT_EQ(terminals[0].execution->outcome, kernel::model::ToolExecutionOutcome::Cancelled);
  EXPECT_EQ(terminals[0].execution->effect_state, kernel::model::ToolEffectState::OutcomeUnknown);
  auto events = adapters::FsEventStore::open(folder);
  EXPECT_TRUE(events) << "event log chain does not verify: " << events.error().to_string();
  EXPECT_EQ(server_.chat_requests().size(), 1u);
}

// The interrupted command's outcome is unknown, so the session cannot go on: the phone and the desktop
// learn that its turn ended cancelled and that it awaits reconciliation, the session takes no more
// input, and the phone goes on in a new session.
TEST_F(CompanionHostInterrupt, BothSidesLearnTheTurnEndedAndTheSessionAwaitsReconciliation) {
  auto running = serve();
  test_support::StopOnExit stop_on_exit{stop_, running};

  V2Phone phone(bridge_, "phone:1");
  const auto [id, pid] = start_waiting_command(phone);
  ASSERT_NE(pid, 0);
  interrupt(phone, id);
  ASSERT_TRUE(phone.until(receipt_for("cmd-stop", "accepted")));

  // What the phone reads, in whatever order its projections come.
  const auto sees = [&](const std::function<bool(const json&)>& want) {
    return std::any_of(phone.seen.begin(), phone.seen.end(), want) || phone.until(want).has_value();
  };
  const auto turn_ended = [&](const json& m) {
    return kind_is(m, "turnStatus") && m["sessionId"] == id && m["turnId"] == "turn-0" &&
           m["payload"].value("status", "") == "cancelled";
  };
  const auto status_row = [&](std::string body) {
    return [&, body](const json& m) {
      return kind_is(m, "sessionStatus") && m["sessionId"] == id && m["payload"].value("body", "").starts_with(body);
    };
  };
  ASSERT_TRUE(sees(turn_ended)) << read_so_far(phone);
  EXPECT_TRUE(sees(status_row("Stopped"))) << read_so_far(phone);
  EXPECT_TRUE(sees(status_row("Awaiting reconciliation: a command's outcome is unknown"))) << read_so_far(phone);

  // The session takes nothing more; the model is asked nothing more.
  phone.input("cmd-after", id, "go on");
  auto refused = phone.until(receipt_for("cmd-after", "failed"));
  ASSERT_TRUE(refused) << read_so_far(phone);
  EXPECT_EQ((*refused)["payload"]["errorClass"], "runtimeOffline");
  EXPECT_EQ(server_.chat_requests().size(), 1u);

  // A new session works.
  const std::string fresh = controlled_session(phone, "cmd-fresh");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, id);
  server_.push(test_support::streamed_text_answer("fresh start"));
  phone.epoch = 0;  // the new session's, as its mapped receipt says (the phone keeps only non-zero ones)
  phone.input("cmd-hello", fresh, "hello");
  auto answer = phone.until([&](const json& m) {
    return kind_is(m, "assistantMessageCommitted") && m["sessionId"] == fresh;
  });
  ASSERT_TRUE(answer) << read_so_far(phone);
  EXPECT_EQ((*answer)["payload"]["text"], "fresh start");

  stop_ = true;
  auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("[mirvak] session " + id + ": turn 0 cancelled; awaiting reconciliation: "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("requires explicit reconciliation"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("; the phone can start a new session\n"), std::string::npos) << result.err;
  // With every record closed, the interrupted session still holds no turn end, and the model was asked
  // once for each session.
  const auto folder = home_ / "sessions" / id;
  EXPECT_TRUE(logged(folder, "turn_finished").empty()) << file_text(folder / "log.jsonl");
  EXPECT_EQ(server_.chat_requests().size(), 2u);
}

}  // namespace
}  // namespace mirvak::e2e::host_interrupt
