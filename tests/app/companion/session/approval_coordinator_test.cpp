// The approval coordinator: waiting calls, decisions from the desktop and the phone, receipts first.
#include "app/companion/session/approval_coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>

#include "kernel/async/clock.hpp"
#include "kernel/async/join_handle.hpp"
#include "support/bounded_run.hpp"
#include "support/temp_dir.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion::session {
namespace {

using test_support::value_of;

namespace asio = boost::asio;
namespace ports = kernel::ports;
using test_support::TempDir;
using Reply = std::expected<ports::ApprovalDecision, kernel::error::Error>;

// Fresh coordinator on its own temporary folder, driven by a manual clock so that timeouts need no
// real waiting. Members are destroyed in reverse order, so the rig lets go of the coordinator
// before the notices and the folder it uses.
struct Rig {
  TempDir dir;
  std::shared_ptr<kernel::async::ManualClock> clock = std::make_shared<kernel::async::ManualClock>();
  std::vector<std::string> notices;
  std::shared_ptr<CompanionApprovalCoordinator> coordinator;

  Rig() {
    CompanionApprovalOptions options;
    options.clock = clock;
    // The callback keeps a pointer to this rig, so a rig must stay where it was built; moving or
    // copying it would leave the callback writing to the old object.
    options.notice = [this](std::string_view text) { notices.emplace_back(text); };
    coordinator = value_of(CompanionApprovalCoordinator::create(dir.path(), options));
  }
  // Loads the receipts through the coordinator's store on each call, so a test sees what is
  // recorded at that moment. A failed load throws from value() and fails the test.
  std::vector<CompanionReceiptFact> receipts() const { return coordinator->receipts()->load().value(); }
};

// Fills in just the tool name and the correlation id. The id has to parse as a UUID, otherwise
// value() throws.
ports::ApprovalRequest request(std::string tool, std::string uuid) {
  ports::ApprovalRequest r;
  r.tool_name = std::move(tool);
  r.correlation_id = kernel::util::Uuid::parse(uuid).value();
  return r;
}

const std::string kCorr1 = "00000000-0000-4000-8000-000000000001";
const std::string kCorr2 = "00000000-0000-4000-8000-000000000002";

/// Runs `script` beside one waiting request; returns the request's reply.
Reply with_waiting_call(Rig& rig, ports::ApprovalRequest req, std::function<asio::awaitable<void>()> script) {
  asio::io_context io;
  // The coroutine reads its captures through this closure, so the closure has to live until the
  // run is over.
  auto body = [&]() -> asio::awaitable<Reply> {
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited: the request stays suspended until someone decides, so awaiting
    // it here would keep the script that makes the decision from ever starting.
    auto call = kernel::async::spawn(ex, rig.coordinator->request_approval(std::move(req)));
    auto scripted = script();
    co_await std::move(scripted);
    // Joined only after the script ends, so the script must have settled the call, by a decision
    // or by the clock, or this wait has nothing to wake it.
    auto waiting = call.wait();
    auto joined = co_await std::move(waiting);
    // Takes off the join layer and hands on the request's own reply, which may itself hold an
    // error.
    co_return std::move(*joined);
  };
  return test_support::run_bounded(io, body());
}

/// Yields until `done` holds. Giving up fails the test at the caller's line and ends its script: what
/// follows would act on a state that never came.
asio::awaitable<void> until(std::function<bool()> done, std::source_location where = std::source_location::current()) {
  // Polls by giving up the thread between checks, which lets the other coroutines on the same
  // context move on. The bound of 10000 rounds turns a condition that never holds into a failure
  // instead of a hang.
  for (int i = 0; i < 10000 && !done(); ++i) {
    auto y = test_support::yield_a_few(1);
    co_await std::move(y);
  }
  // An ASSERT macro cannot be used here, since it expands to a plain return, which a coroutine
  // does not allow. The failure is recorded first and the exception then unwinds the script.
  if (!done()) {
    // The default argument is evaluated at the call, so this position is that of the test line
    // which waited.
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "gave up waiting for the condition";
    throw std::runtime_error("gave up waiting");
  }
}

TEST(ApprovalCoordinator, ToolsWithoutApprovalAreAllowedAtOnceWithoutNotice) {
  Rig rig;
  // Both tools use the same correlation id, and the second is still granted: an automatic grant
  // does not use up the id the way a decided call does.
  for (const char* tool : {"request_user_input", "mcp_list_tools"}) {
    asio::io_context io;
    auto reply = test_support::run_bounded(io, rig.coordinator->request_approval(request(tool, kCorr1)));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<ports::ApprovalGranted>(*reply));
  }
  EXPECT_TRUE(rig.notices.empty());
  EXPECT_EQ(rig.coordinator->pending_count(), 0u);
}

// Follows one denied call through its life: waiting, duplicate request, decision, repeated
// decision, and a new request under the used id.
TEST(ApprovalCoordinator, DesktopDecisionIsRecordedBeforeTheReplyAndRepeatsAreIdempotent) {
  Rig rig;
  auto reply = with_waiting_call(rig, request("bash", kCorr1), [&]() -> asio::awaitable<void> {
    // The spawned request has not necessarily run yet, so the script waits for its entry before
    // acting on it.
    auto w = until([&] { return rig.coordinator->is_pending(kCorr1); });
    co_await std::move(w);
    // A second call with the same correlation id while the first waits.
    auto dup = rig.coordinator->request_approval(request("bash", kCorr1));
    // The duplicate fails at once instead of joining the first wait, and the first call stays
    // pending for the decision below.
    auto second = co_await std::move(dup);
    EXPECT_EQ(second.error().to_string(), "duplicate approval correlation");
    EXPECT_TRUE(rig.coordinator->decide_desktop(kCorr1, "dec.1_a-b", false));
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<ports::ApprovalDenied>(*reply).reason, "denied from companion");
  // One notice for two requests: the rejected duplicate does not announce itself.
  EXPECT_EQ(rig.notices, std::vector<std::string>{"[mirvak] approval waiting for the current Session controller\n"});
  // The receipt carries the correlation id, decision id, verdict, origin and lease version. The
  // version is 1 because a new lease starts there and nobody has taken it over.
  EXPECT_EQ(rig.receipts(),
            (std::vector<CompanionReceiptFact>{receipt::ApprovalDecided{kCorr1, "dec.1_a-b", false, "desktop", 1}}));

  // Repeated: true, nothing more written; another decision conflicts.
  EXPECT_TRUE(rig.coordinator->decide_desktop(kCorr1, "dec.1_a-b", false));
  // Same decision id with the verdict flipped from deny to allow. The answer is Conflicting rather
  // than NotPending, so the coordinator still knows the earlier decision after the call has ended.
  EXPECT_EQ(rig.coordinator->decide(kCorr1, "dec.1_a-b", true, "desktop", 1), DecisionOutcome::Conflicting);
  EXPECT_EQ(rig.receipts().size(), 1u);
  // A decided id cannot wait again.
  asio::io_context io;
  auto again = test_support::run_bounded(io, rig.coordinator->request_approval(request("bash", kCorr1)));
  EXPECT_EQ(again.error().to_string(), "duplicate approval correlation");
}

// No call is waiting in this rig, which separates the two checks: a malformed id yields Invalid,
// while a well-formed one gets as far as the lookup and yields NotPending. The length limit sits
// between 128 and 129 characters.
TEST(ApprovalCoordinator, DecisionIdsFollowThePhoneIdentifierRule) {
  Rig rig;
  struct Case {
    std::string decision_id;
    DecisionOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"", DecisionOutcome::Invalid},
      {std::string(129, 'a'), DecisionOutcome::Invalid},
      {"has space", DecisionOutcome::Invalid},
      {"caf\xc3\xa9", DecisionOutcome::Invalid},
      {"ok.with_dots-and_underscores", DecisionOutcome::NotPending},
      {std::string(128, 'a'), DecisionOutcome::NotPending},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.coordinator->decide(kCorr1, c.decision_id, true, "desktop", 1), c.outcome) << c.decision_id;
  }
  // The correlation id is checked as well: "d" is an acceptable decision id, so the empty first
  // argument alone makes this Invalid.
  EXPECT_EQ(rig.coordinator->decide("", "d", true, "desktop", 1), DecisionOutcome::Invalid);
}

TEST(ApprovalCoordinator, TimeOutRemovesThePendingEntry) {
  Rig rig;
  auto reply = with_waiting_call(rig, request("write_file", kCorr1), [&]() -> asio::awaitable<void> {
    // Waits for the timer to be registered on the manual clock, not merely for the pending entry,
    // because the steps below act on that timer.
    auto w = until([&] { return rig.clock->waiting() == 1; });
    co_await std::move(w);
    // The limit is 600 seconds: after 599 the call still waits, and the one further second
    // completes it.
    rig.clock->advance(std::chrono::seconds(599));
    EXPECT_TRUE(rig.coordinator->is_pending(kCorr1));
    rig.clock->advance(std::chrono::seconds(1));
  });
  // Running out of time is an error reply, not an ApprovalDenied, so callers can tell it from a
  // person's refusal.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "approval timed out");
  EXPECT_FALSE(rig.coordinator->is_pending(kCorr1));
  // A decision that comes too late finds no entry and leaves no receipt behind.
  EXPECT_EQ(rig.coordinator->decide(kCorr1, "late", true, "desktop", 1), DecisionOutcome::NotPending);
  EXPECT_TRUE(rig.receipts().empty());
}

// Recording comes before releasing the call. If the receipt cannot be stored, the decision does
// not take effect and the caller keeps waiting, so no tool runs on an approval that was never
// recorded.
TEST(ApprovalCoordinator, AReceiptThatCannotBeWrittenKeepsTheCallWaiting) {
  Rig rig;
  const auto receipts = rig.coordinator->receipts()->path();
  auto reply = with_waiting_call(rig, request("edit", kCorr1), [&]() -> asio::awaitable<void> {
    auto w = until([&] { return rig.coordinator->is_pending(kCorr1); });
    co_await std::move(w);
    std::filesystem::create_directory(receipts);  // appends now fail
    // decide gives the precise reason, while decide_desktop below folds the same failure into
    // false.
    EXPECT_EQ(rig.coordinator->decide(kCorr1, "d1", true, "desktop", 1), DecisionOutcome::NotPersisted);
    EXPECT_FALSE(rig.coordinator->decide_desktop(kCorr1, "d1", true));
    EXPECT_TRUE(rig.coordinator->is_pending(kCorr1));
    // Removing the empty folder makes the path writable again. The retry reuses "d1" and succeeds,
    // so a failed write does not use up the decision id.
    std::filesystem::remove(receipts);
    EXPECT_TRUE(rig.coordinator->decide_desktop(kCorr1, "d1", true));
  });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<ports::ApprovalGranted>(*reply));
}

// The shortcut takes no correlation id, so it acts only when the target is unambiguous: it refuses
// with zero calls waiting and with two.
TEST(ApprovalCoordinator, DecideLatestDesktopNeedsExactlyOnePending) {
  Rig rig;
  EXPECT_FALSE(rig.coordinator->decide_latest_desktop(true));  // none
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = kernel::async::spawn(ex, rig.coordinator->request_approval(request("bash", kCorr1)));
    auto second = kernel::async::spawn(ex, rig.coordinator->request_approval(request("bash", kCorr2)));
    auto w = until([&] { return rig.coordinator->pending_count() == 2; });
    co_await std::move(w);
    EXPECT_FALSE(rig.coordinator->decide_latest_desktop(true));  // two
    // Settling the second call leaves kCorr1 as the single one pending, which makes the next
    // shortcut valid and fixes the receipt order: kCorr2 first, kCorr1 second.
    EXPECT_TRUE(rig.coordinator->decide(kCorr2, "d2", false, "desktop", 1) == DecisionOutcome::Decided);
    EXPECT_TRUE(rig.coordinator->decide_latest_desktop(true));  // one
    auto w1 = first.wait();
    auto r1 = co_await std::move(w1);
    // Two layers are opened: the outer one is the result of joining the task, the inner one the
    // approval reply.
    EXPECT_TRUE(std::holds_alternative<ports::ApprovalGranted>(value_of(value_of(std::move(r1)))));
    auto w2 = second.wait();
    auto r2 = co_await std::move(w2);
    EXPECT_TRUE(std::holds_alternative<ports::ApprovalDenied>(value_of(value_of(std::move(r2)))));
  };
  test_support::run_bounded(io, body());
  auto facts = rig.receipts();
  // Must stop the test on a mismatch, since facts[1] is read next.
  ASSERT_EQ(facts.size(), 2u);
  const auto& latest = std::get<receipt::ApprovalDecided>(facts[1]);
  EXPECT_EQ(latest.correlation_id, kCorr1);
  // The caller supplied no decision id, so the coordinator made one with this prefix.
  EXPECT_TRUE(latest.decision_id.starts_with("desktop-"));
  EXPECT_EQ(latest.origin, "desktop");
}

TEST(ApprovalCoordinator, PhoneDecisionsNeedTheLeaseAndRepeatWithoutSending) {
  Rig rig;
  // Taking the lease at version 1 raises it to 2, so phone-a has to quote 2 in its decisions
  // below.
  ASSERT_TRUE(rig.coordinator->lease().request_mobile("phone-a", 1));
  auto reply = with_waiting_call(rig, request("bash", kCorr1), [&]() -> asio::awaitable<void> {
    auto w = until([&] { return rig.coordinator->is_pending(kCorr1); });
    co_await std::move(w);
    // The three refusals share the id "d" and leave the call waiting. Holder and version must both
    // match: phone-b fails on the holder, phone-a with version 1 on the version.
    EXPECT_FALSE(rig.coordinator->decide_desktop(kCorr1, "d", true));               // observer
    EXPECT_FALSE(rig.coordinator->decide_mobile("phone-b", 2, kCorr1, "d", true));  // not the holder
    EXPECT_FALSE(rig.coordinator->decide_mobile("phone-a", 1, kCorr1, "d", true));  // stale version
    EXPECT_TRUE(rig.coordinator->decide_mobile("phone-a", 2, kCorr1, "m.1", true));
    EXPECT_TRUE(rig.coordinator->decide_mobile("phone-a", 2, kCorr1, "m.1", true));  // repeated
  });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<ports::ApprovalGranted>(*reply));
  // Two identical phone decisions leave one receipt. Its origin joins "mobile:" with the client
  // id, and its version is that of the phone's lease.
  EXPECT_EQ(rig.receipts(),
            (std::vector<CompanionReceiptFact>{receipt::ApprovalDecided{kCorr1, "m.1", true, "mobile:phone-a", 2}}));

  // After the desktop took the lease back, the phone's decision fails the lease check.
  ASSERT_TRUE(rig.coordinator->lease().take_desktop());
  // The second call shows that the lease is checked anew for each decision: phone-a's earlier
  // approval gives it no standing here, and the desktop can decide again.
  auto later = with_waiting_call(rig, request("bash", kCorr2), [&]() -> asio::awaitable<void> {
    auto w = until([&] { return rig.coordinator->is_pending(kCorr2); });
    co_await std::move(w);
    EXPECT_FALSE(rig.coordinator->decide_mobile("phone-a", 2, kCorr2, "m.2", true));
    EXPECT_TRUE(rig.coordinator->decide_desktop(kCorr2, "d.2", true));
  });
  ASSERT_TRUE(later);
}

// The waiting caller goes away without any decision or timeout, and its entry must go with it;
// otherwise a later decision would settle a call nobody is waiting for.
TEST(ApprovalCoordinator, ACancelledCallLeavesNothingPending) {
  Rig rig;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto call = kernel::async::spawn(ex, rig.coordinator->request_approval(request("bash", kCorr1)));
    auto w = until([&] { return rig.coordinator->is_pending(kCorr1); });
    co_await std::move(w);
    call.abort();
    // The abort takes effect when the cancelled coroutine gets to run again, so the script yields
    // until the entry is gone instead of checking at once.
    auto gone = until([&] { return !rig.coordinator->is_pending(kCorr1); });
    co_await std::move(gone);
  };
  test_support::run_bounded(io, body());
  EXPECT_FALSE(rig.coordinator->is_pending(kCorr1));
  EXPECT_EQ(rig.coordinator->decide(kCorr1, "d", true, "desktop", 1), DecisionOutcome::NotPending);
}

}  // namespace
}  // namespace mirvak::app::companion::session
