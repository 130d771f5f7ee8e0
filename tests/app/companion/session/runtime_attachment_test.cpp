// The runtime attachment over a real runtime session and a scripted model: restore from the
// receipts, journal replay, delivery of phone input and the projections the phone receives.
#include "app/companion/session/runtime_attachment.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "adapters/fs_wal.hpp"
#include "app/companion/projection/activity_projection.hpp"
#include "kernel/runtime/runtime_fixture.hpp"
#include "kernel/util/uuid.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::session {
namespace {

namespace asio = boost::asio;
namespace mp = frontends::mobile_projection;
namespace model = kernel::model;
using kernel::engine::testing::answer;
using kernel::engine::testing::TurnRig;
using kernel::runtime::testing::eventually;
using V = std::vector<std::string>;

const std::string kPhonePrompt = "fix the failing test";

/// A session folder with a real journal, a workspace, and helpers to run an attached runtime.
struct Folder {
  test_support::TempDir home;
  std::filesystem::path session = home.path() / "sessions" / "s1";
  std::filesystem::path workspace = home.path() / "my-project";

  Folder() {
    std::filesystem::create_directories(session);
    std::filesystem::create_directories(workspace);
  }
  /// Appends the message; returns its transaction id.
  std::string journal(const model::Message& message) const {
    auto wal = adapters::FsWal::open(session);
    EXPECT_TRUE(wal);
    if (!wal) return {};
    const auto txn = kernel::util::random_uuid_v4();
    EXPECT_TRUE((*wal)->append(model::JournalEntryFull{txn, std::nullopt, message}));
    return txn;
  }
  /// The transaction ids of the journal's user messages, in journal order.
  [[nodiscard]] V user_txns() const {
    V out;
    const auto entries = adapters::FsWal::load_entries(session).value();
    for (const auto& e : entries) {
      if (auto* m = std::get_if<model::Message>(&e.payload); m && m->role == "user") out.push_back(e.txn_id);
    }
    return out;
  }
  [[nodiscard]] V user_texts() const {
    V out;
    std::error_code ec;
    if (!std::filesystem::exists(session / "journal.jsonl", ec)) return out;
    const auto entries = adapters::FsWal::load_entries(session).value();
    for (const auto& e : entries) {
      if (auto* m = std::get_if<model::Message>(&e.payload); m && m->role == "user") out.push_back(*m->content);
    }
    return out;
  }
  [[nodiscard]] std::vector<CompanionReceiptFact> receipts() const {
    return FileCompanionReceiptStore(session).load().value();
  }
  void pending_receipt(const std::string& command_id, const std::string& prompt, std::uint64_t version = 0) const {
    FileCompanionReceiptStore store(session);
    ASSERT_TRUE(
        store.append(receipt::Pending{"phone-a", command_id, payload_sha256(prompt), prompt, version, std::nullopt}));
  }
  /// A receipts line as the host writes it.
  void receipt_line(const std::string& line) const {
    std::ofstream(session / kReceiptsFileName, std::ios::app) << line << "\n";
  }
  /// The receipts file's lines of one command, each as its kind.
  [[nodiscard]] V receipt_kinds(const std::string& command_id) const {
    V out;
    std::ifstream in(session / kReceiptsFileName);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"command_id\":\"" + command_id + "\"") == std::string::npos) continue;
      const auto at = line.find("\"kind\":\"");
      if (at == std::string::npos) continue;
      const auto from = at + 8;
      out.push_back(line.substr(from, line.find('"', from) - from));
    }
    return out;
  }
  /// The transaction ids the Committed receipts of one command name.
  [[nodiscard]] V committed_txns(const std::string& command_id) const {
    V out;
    for (const auto& f : receipts()) {
      if (auto* c = std::get_if<receipt::Committed>(&f); c && c->command_id == command_id) out.push_back(c->txn_id);
    }
    return out;
  }
};

/// One runtime over the scripted model, journaling into the folder, with an attachment.
struct Attached {
  TurnRig rig;
  asio::io_context io;
  std::optional<kernel::runtime::RuntimeSession> rs;
  std::shared_ptr<CompanionApprovalCoordinator> approvals;

  explicit Attached(const Folder& folder, std::vector<kernel::engine::testing::ScriptedAttempt> script = {})
      : rig(std::move(script)) {
    rig.context.wal = std::shared_ptr<kernel::ports::Wal>(adapters::FsWal::open(folder.session).value().release());
    rig.context.workspace = folder.workspace;
    kernel::runtime::RuntimeOptions options;
    options.executor = io.get_executor();
    rs.emplace(kernel::runtime::testing::make_runtime(rig, options));
    CompanionApprovalOptions approval_options;
    approval_options.notice = [](std::string_view) {};
    approvals = CompanionApprovalCoordinator::create(folder.session, approval_options).value();
  }

  AttachInputs inputs(const Folder& folder, bool live = true) {
    AttachReplay replay;
    if (live) replay.live = rs->handle.subscribe_events();
    return AttachInputs{rs->handle,       rs->hub,   folder.session,
                        folder.workspace, approvals, std::make_shared<PassthroughPromptRouter>(),
                        std::move(replay)};
  }

  /// Spawns the runtime, attaches, runs `script` with the attachment, then finishes the runtime.
  void run(const Folder& folder, std::function<asio::awaitable<void>(CompanionRuntimeAttachment&)> script,
           bool live = true) {
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto task = kernel::async::spawn(ex, std::move(rs->task));
      auto attached = CompanionRuntimeAttachment::attach(inputs(folder, live), ex);
      EXPECT_TRUE(attached) << (attached ? "" : attached.error().message());
      if (!attached) co_return;
      auto scripted = script(**attached);
      co_await std::move(scripted);
      EXPECT_TRUE(rs->handle.send(kernel::runtime::intent::Finish{}));
      auto waiting = task.wait();
      co_await std::move(waiting);
    };
    test_support::run_bounded(io, body());
  }
};

std::vector<mp::MobileProjection> of_kind(const std::vector<mp::MobileProjection>& items, mp::MobileProjectionKind k) {
  std::vector<mp::MobileProjection> out;
  for (const auto& i : items) {
    if (i.kind == k) out.push_back(i);
  }
  return out;
}

bool has_committed(const Folder& folder, const std::string& command_id) {
  for (const auto& f : folder.receipts()) {
    if (auto* c = std::get_if<receipt::Committed>(&f); c && c->command_id == command_id) return true;
  }
  return false;
}

// The phone's "yes" waited when the process stopped; the journal holds an earlier desktop "yes".
// Only identity says whose a message is: the desktop's stays the desktop's, and the phone's input,
// which never ran, runs now and is committed in its own transaction.
TEST(RuntimeAttachment, AWaitingPhoneInputIsNeverTakenForAnEarlierMessageWithTheSameWords) {
  Folder folder;
  folder.journal(model::Message::user("typed at the desk"));
  folder.journal(model::Message::user(kPhonePrompt));
  folder.journal(model::Message{"assistant", "<think>hmm</think>Done.", {}, {}, {}, {}});
  folder.pending_receipt("cmd-1", kPhonePrompt);

  Attached a(folder, {answer("Fixed.")});
  std::vector<mp::MobileProjection> items;
  a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
    auto done = eventually([&] {
      for (auto& i : att.drain_projections()) items.push_back(std::move(i));
      return has_committed(folder, "cmd-1") &&
             of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).size() == 2;
    });
    EXPECT_TRUE(co_await std::move(done));
  });

  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].kind, mp::MobileProjectionKind::sessionHeader);
  EXPECT_EQ(items[0].fact_txn_id, "session-header-session-1");
  EXPECT_EQ(items[0].body, "{\"preview\":\"Coding session\",\"title\":\"my-project\",\"workspace\":\"my-project\"}");
  EXPECT_EQ(items[0].session_id, "session-1");
  auto users = of_kind(items, mp::MobileProjectionKind::committedUserMessage);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].body, "typed at the desk");
  EXPECT_EQ(users[0].command_id, std::nullopt);
  EXPECT_EQ(users[1].body, kPhonePrompt);
  EXPECT_EQ(users[1].command_id, std::nullopt) << "the desktop's message with the same words";
  EXPECT_EQ(users[2].body, kPhonePrompt);
  EXPECT_EQ(users[2].command_id, "cmd-1");
  EXPECT_EQ(users[2].origin, "phone-a");
  EXPECT_EQ(users[2].payload_sha256, std::nullopt);
  auto answers = of_kind(items, mp::MobileProjectionKind::finalAssistantMessage);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "Done.");
  EXPECT_EQ(answers[1].body, "Fixed.");

  // The model got the phone's input: it ran, after the desktop's.
  EXPECT_EQ(folder.user_texts(), (V{"typed at the desk", kPhonePrompt, kPhonePrompt}));
  auto facts = folder.receipts();
  ASSERT_EQ(facts.size(), 3u);
  const auto& committed = std::get<receipt::Committed>(facts[2]);
  // Handed on when the journal ended in the entry right before its message.
  const auto entries = adapters::FsWal::load_entries(folder.session).value();
  const auto own =
      std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.txn_id == committed.txn_id; });
  ASSERT_TRUE(own != entries.begin() && own != entries.end());
  // Handed on naming the transaction its message took.
  EXPECT_EQ(facts[1],
            CompanionReceiptFact(receipt::Dispatched{"phone-a", "cmd-1", std::prev(own)->txn_id, committed.txn_id}));
  EXPECT_EQ(committed.command_id, "cmd-1");
  EXPECT_EQ(committed.txn_id, *users[2].fact_txn_id);
  EXPECT_NE(committed.txn_id, *users[1].fact_txn_id);
}

// Several phone inputs without outcome: those handed on before the stop run again in the order they
// were offered, ahead of the one still waiting; a committed one is recognised by its transaction.
TEST(RuntimeAttachment, InputsLeftInFlightRunAgainInOrderAndCommittedOnesStayCommitted) {
  Folder folder;
  FileCompanionReceiptStore store(folder.session);
  folder.journal(model::Message::user("zero"));
  const std::string txn = [&] {
    const auto entries = adapters::FsWal::load_entries(folder.session).value();
    return entries.back().txn_id;
  }();
  ASSERT_TRUE(store.append(receipt::Pending{"phone-a", "cmd-0", payload_sha256("zero"), "zero", 0, std::nullopt}));
  ASSERT_TRUE(store.append(receipt::Committed{"cmd-0", txn, 2}));
  ASSERT_TRUE(store.append(receipt::Pending{"phone-a", "cmd-1", payload_sha256("one"), "one", 1, std::nullopt}));
  ASSERT_TRUE(store.append(receipt::Pending{"phone-a", "cmd-2", payload_sha256("two"), "two", 2, std::nullopt}));

  Attached a(folder, {answer("first"), answer("second")});
  std::vector<mp::MobileProjection> items;
  a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
    auto done = eventually([&] {
      for (auto& i : att.drain_projections()) items.push_back(std::move(i));
      return has_committed(folder, "cmd-1") && has_committed(folder, "cmd-2") && att.restored_delivery_done() &&
             !att.active_turn();
    });
    EXPECT_TRUE(co_await std::move(done));
  });
  EXPECT_EQ(folder.user_texts(), (V{"zero", "one", "two"}));
  auto users = of_kind(items, mp::MobileProjectionKind::committedUserMessage);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].command_id, "cmd-0");
  EXPECT_EQ(users[1].command_id, "cmd-1");
  EXPECT_EQ(users[2].command_id, "cmd-2");
}

TEST(RuntimeAttachment, APendingReceiptWithoutOutcomeIsDispatchedExactlyOnce) {
  Folder folder;
  folder.pending_receipt("cmd-7", kPhonePrompt);
  {
    Attached a(folder, {answer("On it.")});
    a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
      auto done = eventually([&] { return has_committed(folder, "cmd-7") && att.restored_delivery_done(); });
      EXPECT_TRUE(co_await std::move(done));
      auto idle = eventually([&] {
        auto items = att.drain_projections();
        for (const auto& i : items) {
          if (i.body == "Ready for follow-up") return true;
        }
        return false;
      });
      EXPECT_TRUE(co_await std::move(idle));
    });
  }
  EXPECT_EQ(folder.user_texts(), V{kPhonePrompt});
  // A second attach finds the Committed receipt and sends nothing.
  {
    Attached again(folder);
    again.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
      EXPECT_TRUE(att.restored_delivery_done());
      auto users = of_kind(att.drain_projections(), mp::MobileProjectionKind::committedUserMessage);
      EXPECT_EQ(users.size(), 1u);
      if (!users.empty()) {
        EXPECT_EQ(users[0].command_id, "cmd-7");
      }
      co_return;
    });
  }
  EXPECT_EQ(folder.user_texts(), V{kPhonePrompt});
  std::size_t committed = 0;
  for (const auto& f : folder.receipts()) committed += std::holds_alternative<receipt::Committed>(f) ? 1 : 0;
  EXPECT_EQ(committed, 1u);
}

// A kill after a phone input was handed on, before its Committed receipt was written. The receipts say
// where the journal stood when it was handed on and which transaction its message was to take: the
// host started again takes that message as the input's, commits it there and runs nothing again; it
// runs the input when the journal does not hold it, whatever other messages read, such as the same
// words typed at the desk before the host started again. A receipt written before inputs named their
// transaction has the first message with the input's words after that place taken as the input's; a
// message with the same words from before the hand-off, or one another command's receipt already
// names, is never the input's.
TEST(RuntimeAttachment, AnInputHandedOnBeforeAKillIsLookedForAfterItsPlaceInTheJournal) {
  // What the Dispatched receipt names of the message: nothing (an older receipt), a transaction the
  // journal does not hold, or else the message `after[names]`.
  constexpr int kNothing = -2;
  constexpr int kNowhere = -1;
  struct Row {
    std::string name;
    // User messages journaled before the hand-off and after it, each followed by an answer.
    V before;
    V after;
    // The message the input's Committed receipt must name: an index into `after`, or none when it
    // runs again (its own new message).
    std::optional<std::size_t> claims;
    // cmd-0, with the same words, was handed on at the same place and committed in `after[0]`.
    bool earlier_command_owns_the_first = false;
    int names = kNothing;
  };
  const std::vector<Row> rows = {
      {"its message is in the journal", {"typed at the desk"}, {kPhonePrompt}, 0},
      {"its message never reached the journal", {"typed at the desk"}, {}, std::nullopt},
      {"the same words before the hand-off are the desktop's", {kPhonePrompt}, {}, std::nullopt},
      {"the same words before and after the hand-off", {kPhonePrompt}, {kPhonePrompt}, 0},
      {"handed on while the journal was empty", {}, {kPhonePrompt}, 0},
      {"the first copy after the hand-off is another command's", {}, {kPhonePrompt, kPhonePrompt}, 1, true},
      {"named: its message is in the journal", {"typed at the desk"}, {kPhonePrompt}, 0, false, 0},
      {"named: the desk typed its words after the hand-off, before the restart",
       {},
       {kPhonePrompt},
       std::nullopt,
       false,
       kNowhere},
      {"named: its message follows the desk's with the same words", {}, {kPhonePrompt, kPhonePrompt}, 1, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    std::string place = "null";
    for (const auto& text : row.before) {
      folder.journal(model::Message::user(text));
      place = "\"" + folder.journal(model::Message{"assistant", "ok", {}, {}, {}, {}}) + "\"";
    }
    V after_txns;
    for (const auto& text : row.after) {
      after_txns.push_back(folder.journal(model::Message::user(text)));
      folder.journal(model::Message{"assistant", "ok", {}, {}, {}, {}});
    }
    const auto dispatched = [&](const std::string& command_id) {
      std::string named;
      if (row.names == kNowhere) named = R"(,"message_txn_id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
      if (row.names >= 0) named = R"(,"message_txn_id":")" + after_txns.at(static_cast<std::size_t>(row.names)) + "\"";
      folder.receipt_line(R"({"kind":"dispatched","device_id":"phone-a","command_id":")" + command_id +
                          R"(","after_txn_id":)" + place + named + "}");
    };
    if (row.earlier_command_owns_the_first) {
      folder.pending_receipt("cmd-0", kPhonePrompt);
      dispatched("cmd-0");
      folder.receipt_line(R"({"kind":"committed","command_id":"cmd-0","txn_id":")" + after_txns[0] + R"(","seq":1})");
    }
    folder.pending_receipt("cmd-1", kPhonePrompt, row.earlier_command_owns_the_first ? 1 : 0);
    dispatched("cmd-1");

    Attached a(folder, {answer("Fixed.")});
    std::vector<mp::MobileProjection> items;
    a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
      auto done = eventually([&] {
        for (auto& i : att.drain_projections()) items.push_back(std::move(i));
        return has_committed(folder, "cmd-1") && att.restored_delivery_done() && !att.active_turn() &&
               (row.claims || !of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).empty());
      });
      EXPECT_TRUE(co_await std::move(done));
    });

    V texts = row.before;
    texts.insert(texts.end(), row.after.begin(), row.after.end());
    if (!row.claims) texts.push_back(kPhonePrompt);
    EXPECT_EQ(folder.user_texts(), texts) << "the input runs once";
    const auto txns = folder.user_txns();
    const std::string owned = row.claims ? after_txns.at(*row.claims) : (txns.empty() ? "" : txns.back());
    EXPECT_EQ(folder.committed_txns("cmd-1"), V{owned});
    EXPECT_EQ(folder.receipt_kinds("cmd-1"), row.claims ? (V{"pending", "dispatched", "committed"})
                                                        : (V{"pending", "dispatched", "dispatched", "committed"}));
    // The phone sees the input committed once, in its own message; every other message is shown as
    // it was.
    V owners;
    for (const auto& u : of_kind(items, mp::MobileProjectionKind::committedUserMessage)) {
      owners.push_back(u.command_id.value_or("-"));
      if (u.command_id == "cmd-1") {
        EXPECT_EQ(u.fact_txn_id, owned);
      }
    }
    V expected_owners(row.before.size(), "-");
    for (std::size_t i = 0; i < row.after.size(); ++i) {
      expected_owners.push_back(row.claims == i ? "cmd-1" : row.earlier_command_owns_the_first ? "cmd-0" : "-");
    }
    if (!row.claims) expected_owners.push_back("cmd-1");
    EXPECT_EQ(owners, expected_owners);
  }
}

// The host's own receipts end to end: a phone input runs, then a kill cuts its Committed receipt off.
// The host started again commits the input's message as it stands in the journal, never the desktop's
// same words from before it, and the model does not get the input again.
TEST(RuntimeAttachment, AnInputWhoseCommittedReceiptAKillCutOffDoesNotRunAgain) {
  for (const bool desktop_first : {false, true}) {
    SCOPED_TRACE(desktop_first ? "the desktop sent the same words first" : "the phone's words alone");
    Folder folder;
    if (desktop_first) folder.journal(model::Message::user(kPhonePrompt));
    folder.pending_receipt("cmd-1", kPhonePrompt);
    {
      Attached a(folder, {answer("Fixed.")});
      a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
        auto done = eventually(
            [&] { return has_committed(folder, "cmd-1") && att.restored_delivery_done() && !att.active_turn(); });
        EXPECT_TRUE(co_await std::move(done));
      });
    }
    const V texts = desktop_first ? V{kPhonePrompt, kPhonePrompt} : V{kPhonePrompt};
    ASSERT_EQ(folder.user_texts(), texts);
    const std::string phone_txn = folder.user_txns().back();
    ASSERT_EQ(folder.committed_txns("cmd-1"), V{phone_txn});

    // What a kill between the message's journal line and its receipt leaves.
    std::string kept;
    {
      std::ifstream in(folder.session / kReceiptsFileName);
      for (std::string line; std::getline(in, line);) {
        if (line.find("\"kind\":\"committed\"") == std::string::npos) kept += line + "\n";
      }
    }
    std::ofstream(folder.session / kReceiptsFileName, std::ios::trunc) << kept;
    ASSERT_TRUE(folder.committed_txns("cmd-1").empty());

    Attached again(folder, {answer("Fixed again.")});
    std::vector<mp::MobileProjection> items;
    again.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
      auto done = eventually([&] {
        for (auto& i : att.drain_projections()) items.push_back(std::move(i));
        return has_committed(folder, "cmd-1") && att.restored_delivery_done() && !att.active_turn();
      });
      EXPECT_TRUE(co_await std::move(done));
    });
    EXPECT_EQ(folder.user_texts(), texts) << "the model got the phone's input again";
    EXPECT_EQ(folder.committed_txns("cmd-1"), V{phone_txn});
    V owners;
    for (const auto& u : of_kind(items, mp::MobileProjectionKind::committedUserMessage)) {
      owners.push_back(u.command_id.value_or("-") + " " + u.fact_txn_id.value_or(""));
    }
    V expected;
    if (desktop_first) expected.push_back("- " + folder.user_txns().front());
    expected.push_back("cmd-1 " + phone_txn);
    EXPECT_EQ(owners, expected);
  }
}

/// A desktop prompt, then a phone input offered and delivered through the arbiter while attached.
std::vector<mp::MobileProjection> desktop_then_phone(Folder& folder, bool receipts_writable) {
  Attached a(folder, {answer("first"), answer("second")});
  std::vector<mp::MobileProjection> items;
  a.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
    auto take = [&] {
      for (auto& i : att.drain_projections()) items.push_back(std::move(i));
    };
    EXPECT_TRUE(a.rs->handle.send(kernel::runtime::intent::Prompt{"hello from the desk"}));
    auto first = eventually([&] {
      take();
      return !of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).empty() && !att.active_turn();
    });
    EXPECT_TRUE(co_await std::move(first));

    auto input = att.input_handle();
    std::optional<InputCandidate> taken;
    const auto version = att.lease_version();
    {
      std::lock_guard lock(input.arbiter->mu);
      auto offer = InputCandidate::mobile("phone-a", "cmd-2", kPhonePrompt, payload_sha256(kPhonePrompt));
      EXPECT_EQ(input.arbiter->arbiter.offer_mobile(offer, version), InputAdmission::AcceptedPending);
      taken = input.arbiter->arbiter.dispatch_next();
    }
    if (!receipts_writable) std::filesystem::create_directory(att.receipts()->path());
    auto delivering = input.deliver(taken->prompt);
    EXPECT_TRUE(co_await std::move(delivering));
    auto second = eventually([&] {
      take();
      return of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).size() == 2 && !att.active_turn();
    });
    EXPECT_TRUE(co_await std::move(second));
  });
  return items;
}

TEST(RuntimeAttachment, LiveInputIsProjectedWithItsCommandIdAndTurnActivity) {
  Folder folder;
  auto items = desktop_then_phone(folder, /*receipts_writable=*/true);
  auto users = of_kind(items, mp::MobileProjectionKind::committedUserMessage);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].command_id, std::nullopt);
  EXPECT_EQ(users[1].command_id, "cmd-2");
  EXPECT_EQ(users[1].lease_version, 1u);
  EXPECT_TRUE(has_committed(folder, "cmd-2"));
  V statuses;
  for (const auto& s : of_kind(items, mp::MobileProjectionKind::sessionStatus)) {
    statuses.push_back(*s.fact_txn_id + " " + s.body);
  }
  EXPECT_EQ(statuses, (V{"turn-0-started Agent is working", "turn-0-finished Ready for follow-up",
                         "turn-1-started Agent is working", "turn-1-finished Ready for follow-up"}));
  // Sequence numbers rise by one per item.
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i].seq, items[i - 1].seq + 1);
}

// The event feed is written after its sync and read on a task of its own, so the journal can
// overtake it; a step's answer must still reach the phone after the news that the agent works on it.
TEST(RuntimeAttachment, EachAnswerFollowsItsStepsWorkingStatus) {
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "with the event feed" : "with the event feed never read");
    Folder folder;
    Attached a(folder, {answer("first"), answer("second")});
    std::vector<mp::MobileProjection> items;
    a.run(
        folder,
        [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
          for (std::size_t n = 1; n <= 2; ++n) {
            EXPECT_TRUE(a.rs->handle.send(kernel::runtime::intent::Prompt{"prompt " + std::to_string(n)}));
            auto answered = eventually([&] {
              for (auto& i : att.drain_projections()) items.push_back(std::move(i));
              return of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).size() == n &&
                     !a.rs->handle.active_turn();
            });
            EXPECT_TRUE(co_await std::move(answered));
          }
        },
        live);
    V order;
    for (const auto& i : items) {
      if (i.kind == mp::MobileProjectionKind::finalAssistantMessage) order.push_back(i.body);
      if (i.kind == mp::MobileProjectionKind::sessionStatus && i.body == "Agent is working") {
        order.push_back(*i.fact_txn_id);
      }
    }
    EXPECT_EQ(order, (V{"turn-0-started", "first", "turn-1-started", "second"}));
  }
}

// The session's owner ends it while the phone's input runs: the runtime finishes that turn and ends,
// and the attachment still brings the phone the turn's end and the runtime's. A phone input offered
// after that is not run by this session: it keeps its Pending receipt and runs where the session is
// hosted next.
TEST(RuntimeAttachment, OnceItsInputIsClosedTheRuntimeEndsAfterItsTurnAndALaterPhoneInputWaitsForTheNextHost) {
  Folder folder;
  const std::string later = "and then the docs";
  Attached a(folder, {answer("First.")});
  std::vector<mp::MobileProjection> items;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = kernel::async::spawn(ex, std::move(a.rs->task));
    auto attached = CompanionRuntimeAttachment::attach(a.inputs(folder), ex);
    EXPECT_TRUE(attached) << (attached ? "" : attached.error().message());
    if (!attached) co_return;
    auto& att = **attached;
    const auto input = att.input_handle();
    const auto offer = [&](const std::string& id, const std::string& prompt) {
      const auto version = att.lease_version();
      folder.pending_receipt(id, prompt, version);
      std::lock_guard lock(input.arbiter->mu);
      auto candidate = InputCandidate::mobile("phone-a", id, prompt, payload_sha256(prompt));
      EXPECT_EQ(input.arbiter->arbiter.offer_mobile(candidate, version), InputAdmission::AcceptedPending);
      return input.arbiter->arbiter.dispatch_next().value();
    };
    EXPECT_FALSE(att.phone_turn_running());
    {
      auto handing = hand_on(input, att.receipts(), att.subscriber(), offer("cmd-1", kPhonePrompt));
      EXPECT_TRUE(co_await std::move(handing));
    }
    EXPECT_TRUE(att.phone_turn_running());
    EXPECT_TRUE(att.close_input());
    {
      auto ending = task.wait();
      co_await std::move(ending);
    }
    {
      auto handled = att.runtime_end_handled(std::chrono::hours(1));
      co_await std::move(handled);
    }
    EXPECT_FALSE(att.phone_turn_running());
    items = att.drain_projections();
    {
      auto handing = hand_on(input, att.receipts(), att.subscriber(), offer("cmd-2", later));
      EXPECT_TRUE(co_await std::move(handing));
    }
  };
  test_support::run_bounded(a.io, body());
  V shown;
  for (const auto& i : items) {
    if (i.kind == mp::MobileProjectionKind::finalAssistantMessage ||
        i.kind == mp::MobileProjectionKind::sessionStatus) {
      shown.push_back(i.body);
    }
  }
  EXPECT_EQ(shown, (V{"Agent is working", "First.", "Ready for follow-up", "Session finished"}));
  EXPECT_EQ(folder.user_texts(), V{kPhonePrompt});
  EXPECT_EQ(folder.receipt_kinds("cmd-2"), V{"pending"});

  Attached again(folder, {answer("Second.")});
  again.run(folder, [&](CompanionRuntimeAttachment& att) -> asio::awaitable<void> {
    auto done = eventually([&] { return has_committed(folder, "cmd-2") && att.restored_delivery_done(); });
    EXPECT_TRUE(co_await std::move(done));
  });
  EXPECT_EQ(folder.user_texts(), (V{kPhonePrompt, later}));
}

TEST(RuntimeAttachment, ACommittedReceiptThatCannotBeWrittenSuppressesTheProjection) {
  Folder folder;
  auto items = desktop_then_phone(folder, /*receipts_writable=*/false);
  auto users = of_kind(items, mp::MobileProjectionKind::committedUserMessage);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].body, "hello from the desk");
  // The turn itself ran and its answer is still shown.
  EXPECT_EQ(of_kind(items, mp::MobileProjectionKind::finalAssistantMessage).size(), 2u);
  EXPECT_EQ(folder.user_texts(), (V{"hello from the desk", kPhonePrompt}));
}

TEST(RuntimeAttachment, StoredEventsRestoreARunningTurnAndUnreadableFilesFailTheAttach) {
  Folder folder;
  Attached a(folder);
  auto ex = a.io.get_executor();
  // A turn the stored events leave open stays open while the runtime runs it; when the runtime runs
  // none, the process that ran it is gone (killed mid-turn) and the turn is closed, so inputs do not
  // wait behind it. Its start is shown either way. The end of an earlier runtime among them is not:
  // the session runs again.
  struct OpenTurnRow {
    std::optional<std::uint32_t> running;
    std::optional<std::string> active;
  };
  const OpenTurnRow rows[] = {{5u, "5"}, {std::nullopt, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.running ? "runtime runs step 5" : "runtime runs nothing");
    std::const_pointer_cast<kernel::runtime::RuntimeLiveState>(a.rs->handle.live_state())->set_active_turn(row.running);
    auto inputs = a.inputs(folder, /*live=*/false);
    kernel::model::Envelope ended;
    ended.event = model::CoreEvent{model::events::SessionEnd{4, 0, 0, 0, "epoch:1"}};
    inputs.replay.stored.push_back(ended);
    kernel::model::Envelope started;
    started.event = model::CoreEvent{model::events::TurnStarted{5, std::nullopt}};
    inputs.replay.stored.push_back(started);
    auto attached = CompanionRuntimeAttachment::attach(inputs, ex);
    ASSERT_TRUE(attached) << attached.error().message();
    EXPECT_EQ((*attached)->active_turn(), row.active);
    auto items = (*attached)->drain_projections();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].fact_txn_id, "turn-5-started");
  }

  // A broken receipts line and a broken journal each fail the attach with their own text.
  Folder broken;
  std::ofstream(broken.session / "companion-receipts.jsonl") << "{}\n";
  // Without a coordinator the attachment keeps its own store on the folder's receipts.
  auto broken_inputs = a.inputs(broken, false);
  broken_inputs.approvals = nullptr;
  auto refused = CompanionRuntimeAttachment::attach(broken_inputs, ex);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("parse ")) << refused.error().message();

  Folder bad_journal;
  std::ofstream(bad_journal.session / "journal.jsonl") << "not json\n";
  bad_journal.journal(model::Message::user("after the damage"));
  auto journal_inputs = a.inputs(bad_journal, false);
  journal_inputs.approvals = nullptr;
  auto no_journal = CompanionRuntimeAttachment::attach(journal_inputs, ex);
  ASSERT_FALSE(no_journal);
  EXPECT_TRUE(no_journal.error().message().find("journal line 1") != std::string::npos) << no_journal.error().message();
}

// A projection subscriber of its own, over a folder of its own.
struct SubscriberRig {
  std::shared_ptr<SharedArbiter> arbiter = std::make_shared<SharedArbiter>("s1");
  std::shared_ptr<ProjectionQueue> pending = std::make_shared<ProjectionQueue>();
  test_support::TempDir dir;
  std::shared_ptr<FileCompanionReceiptStore> receipts = std::make_shared<FileCompanionReceiptStore>(dir.path());
  CompanionProjectionSubscriber sub{"s1", arbiter, pending, receipts};
};

// The session's end waits while its owner holds it (a run the phone started still has its own end to
// tell), comes once when released, and at once when nothing holds it.
TEST(RuntimeAttachment, ASessionEndHeldBackComesOnceItIsReleased) {
  SubscriberRig rig;
  auto& [arbiter, pending, dir, receipts, sub] = rig;
  const auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& item : pending->drain()) out.push_back(item.body);
    return out;
  };
  const model::CoreEvent end{model::events::SessionEnd{2, 0, 0, 0, "epoch:1"}};

  sub.hold_session_end();
  project_activity(sub, end, dir.path());
  project_activity(sub, end, dir.path());  // the event log's tail brings it a second time
  EXPECT_EQ(bodies(), std::vector<std::string>{});
  sub.project(mp::ProjectionFact::status("run-ended", sub.next_fact_seq(), "Run interrupted"));
  sub.release_session_end();
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Run interrupted", "Session finished"}));
  sub.release_session_end();
  project_activity(sub, end, dir.path());
  EXPECT_EQ(bodies(), std::vector<std::string>{});

  CompanionProjectionSubscriber unheld("s2", arbiter, pending, receipts);
  project_activity(unheld, end, dir.path());
  EXPECT_EQ(bodies(), std::vector<std::string>{"Session finished"});
}

TEST(RuntimeAttachment, ApprovalActivityProjectsCardsOnlyForToolsThatHaveOne) {
  SubscriberRig rig;
  auto& [arbiter, pending, dir, receipts, sub] = rig;
  const std::string corr = "00000000-0000-4000-8000-00000000000a";

  project_activity(sub,
                   model::CoreEvent{model::events::ToolApprovalRequested{1, corr, "task_create", {{"title", "x"}}, {}}},
                   dir.path());
  EXPECT_TRUE(pending->drain().empty());

  project_activity(sub,
                   model::CoreEvent{model::events::ToolApprovalRequested{1, corr, "bash", {{"command", "ls"}}, {}}},
                   dir.path());
  model::events::ToolApprovalDecided decided;
  decided.correlation_id = corr;
  decided.name = "bash";
  decided.approved = true;
  project_activity(sub, model::CoreEvent{decided}, dir.path());
  model::events::ToolFinished finished;
  finished.correlation_id = corr;
  finished.name = "bash";
  project_activity(sub, model::CoreEvent{finished}, dir.path());

  auto items = pending->drain();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].fact_txn_id, "approval-waiting-" + corr);
  EXPECT_EQ(items[0].body, "Waiting for approval");
  EXPECT_EQ(items[1].kind, mp::MobileProjectionKind::approvalCard);
  EXPECT_EQ(items[1].fact_txn_id, "approval-request-" + corr);
  EXPECT_EQ(items[1].correlation_id, corr);
  EXPECT_EQ(items[1].mobile_actionable, true);
  EXPECT_EQ(items[2].kind, mp::MobileProjectionKind::approvalResult);
  EXPECT_EQ(items[2].approved, true);
  EXPECT_EQ(items[3].kind, mp::MobileProjectionKind::toolActivitySummary);
  EXPECT_EQ(items[3].body, "Run command · ok");
  EXPECT_EQ(sub.replay().size(), 4u);

  sub.project_preemption("local-3", "cmd-9");
  auto notice = pending->drain();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].kind, mp::MobileProjectionKind::errorRecoveryNotice);
  EXPECT_EQ(notice[0].fact_txn_id, "input-preempted-local-3");
  EXPECT_EQ(notice[0].command_id, "cmd-9");
  EXPECT_EQ(notice[0].redaction, "coarse-allowlist-v1; displaced=local-3");
}

}  // namespace
}  // namespace mirvak::app::companion::session
