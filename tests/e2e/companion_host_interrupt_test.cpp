// A phone interrupting a hosted turn while its command runs, end to end: the built `companion serve`
// hosting a session for the multi-session phone through the fake bridge, with the scripted model
// server behind it. The command's process must stop, the call must be recorded as cancelled with its
// effect unknown, and the phone must be told.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include <atomic>
#include <chrono>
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
};

TEST_F(CompanionHostInterrupt, APhoneInterruptStopsTheRunningCommandAndRecordsTheCancelledTurn) {
  auto running = serve();
  test_support::StopOnExit stop_on_exit{stop_, running};

  V2Phone phone(bridge_, "phone:1");
  ASSERT_TRUE(bridge_.wait_for_socket(30s));
  phone.send_key_package();
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  phone.start_session("cmd-start", "ws");
  auto started = phone.until(receipt_for("cmd-start", "mapped"));
  ASSERT_TRUE(started);
  const std::string id = (*started)["sessionId"];
  ASSERT_TRUE(phone.until([&](const json& m) { return kind_is(m, "controllerState") && m["sessionId"] == id; }));
  phone.request_control("cmd-control", id);
  ASSERT_TRUE(phone.until(receipt_for("cmd-control", "controllerGranted")));
  ASSERT_TRUE(phone.until([&](const json& m) {
    return kind_is(m, "controllerState") && m["sessionId"] == id && m["payload"]["holderKind"] == "mobile";
  }));

  // The command writes its process id, then waits far longer than the test.
  server_.push(
      test_support::streamed_tool_call("bash", R"({"command":"echo $$ > sleep.pid; exec sleep 300"})", "call_sleep"));
  phone.input("cmd-sleep", id, "sleep a while");
  auto card = phone.until_kind("approvalCard");
  ASSERT_TRUE(card);
  phone.send({{"kind", "approvalDecision"},
              {"sessionId", id},
              {"requestId", (*card)["payload"]["correlationId"]},
              {"decisionId", "dec-sleep"},
              {"allow", true},
              {"controllerVersion", phone.controller_version}});
  const auto pid_file = workspace_ / "sleep.pid";
  const auto written = test_support::pid_written_within(pid_file, 60s);
  ASSERT_TRUE(written) << "the command never ran";
  const pid_t pid = *written;
  ASSERT_TRUE(test_support::pid_alive(pid));

  phone.send({{"kind", "interrupt"},
              {"commandId", "cmd-stop"},
              {"sessionId", id},
              {"turnId", nullptr},
              {"expectedEpoch", phone.epoch},
              {"controllerVersion", phone.controller_version}});
  ASSERT_TRUE(phone.until(receipt_for("cmd-stop", "accepted")));
  // The phone learns that the call was cancelled.
  auto activity = phone.until([](const json& m) { return kind_is(m, "toolActivity"); });
  ASSERT_TRUE(activity) << read_so_far(phone);
  EXPECT_EQ((*activity)["payload"]["outcome"], "cancelled") << activity->dump();
  // The command's process went with the turn, while the host runs on.
  EXPECT_TRUE(test_support::gone_within(pid, 30s)) << "sleep " << pid << " outlived the interrupt";
  EXPECT_TRUE(running.wait_for(0s) == std::future_status::timeout) << "the host ended with the turn";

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

  stop_ = true;
  auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace mirvak::e2e::host_interrupt
