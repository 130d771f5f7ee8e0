// Workflow exchanges in the conversation history: journal first, hub after, guidance once.
#include "app/workflow_run/workflow_history.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "adapters/fs_wal.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/util/uuid.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;

// Keeps a copy of each entry the hub hands over, in delivery order, so that a test can compare
// what was published with what was journaled.
struct HistoryRecordingSubscriber final : kernel::engine::Subscriber {
  std::vector<kernel::model::JournalEntryFull> seen;
  void on_entry(const kernel::model::JournalEntryFull& entry) override { seen.push_back(entry); }
};

// Refuses each append and stores nothing; its text "disk full" comes back to the caller behind the
// prefix "workflow history WAL: ".
struct HistoryFailingWal final : kernel::ports::Wal {
  std::expected<void, kernel::ports::WalError> append(const kernel::model::JournalEntryFull&) override {
    return std::unexpected(kernel::ports::WalError::io("disk full"));
  }
};

// One session folder with one hub. The recorder subscribes in the constructor, before a test can
// publish, so its list misses no entry.
struct HistoryRig {
  test_support::TempDir session;
  std::shared_ptr<kernel::engine::MessageHub> hub = std::make_shared<kernel::engine::MessageHub>();
  std::shared_ptr<HistoryRecordingSubscriber> seen = std::make_shared<HistoryRecordingSubscriber>();

  HistoryRig() { hub->subscribe(seen); }

  // Opens the session folder anew on each call but shares the hub, so two histories from one rig
  // behave like two openings of the same session.
  [[nodiscard]] WorkflowHistory history() const {
    return WorkflowHistory(std::shared_ptr<kernel::ports::Wal>(adapters::FsWal::open(session.path()).value()), hub);
  }
  // Reads the entries back from disk, not from a history object, so a test sees what append really
  // left there.
  [[nodiscard]] std::vector<kernel::model::JournalEntryFull> journal() const {
    return adapters::FsWal::load_entries(session.path()).value();
  }
};

TEST(WorkflowHistoryPublish, JournalsThenPublishesAndPublishesNothingAfterAFailedAppend) {
  HistoryRig rig;
  auto history = rig.history();
  ASSERT_TRUE(history.publish(kernel::model::Message::user("@workflow:demo @task:r1 go")).has_value());
  auto journal = rig.journal();
  ASSERT_EQ(journal.size(), 1u);
  ASSERT_EQ(rig.seen->seen.size(), 1u);
  // The whole entry is compared, transaction id included: the hub must pass on the journaled
  // entry, not one built a second time.
  EXPECT_EQ(rig.seen->seen[0], journal[0]);
  EXPECT_TRUE(kernel::util::Uuid::parse(journal[0].txn_id).has_value());
  EXPECT_EQ(std::get<kernel::model::Message>(journal[0].payload).content, "@workflow:demo @task:r1 go");

  // This history shares the hub with the one above, so a message published despite the failed
  // append would raise the recorder's count to 2.
  WorkflowHistory broken(std::make_shared<HistoryFailingWal>(), rig.hub);
  auto failed = broken.publish(kernel::model::Message::assistant("Workflow completed.", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "workflow history WAL: disk full");
  EXPECT_EQ(rig.seen->seen.size(), 1u);
}

// Entries published in one burst must never share an identity: a journal refuses a second entry
// under an id it holds, which would stop the session. The ids are random, so nothing of them (the
// tail included) is derived from the process or the clock.
TEST(WorkflowHistoryPublish, EveryEntryOfABurstGetsItsOwnRandomTransactionId) {
  HistoryRig rig;
  auto history = rig.history();
  constexpr int kBurst = 32;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(history.publish(kernel::model::Message::assistant("step " + std::to_string(i), {})).has_value());
  }
  const auto journal = rig.journal();
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(kBurst));
  std::set<std::string> ids;
  std::set<std::string> tails;
  for (const auto& entry : journal) {
    auto id = kernel::util::Uuid::parse(entry.txn_id);
    ASSERT_TRUE(id.has_value()) << entry.txn_id;
    EXPECT_EQ(id->version(), 4) << entry.txn_id;
    // The mask keeps the top two bits, which must be binary 10, the standard UUID variant: 0xa7 &
    // 0xc0 gives 0x80 and passes, while 0xc7 & 0xc0 gives 0xc0 and fails.
    EXPECT_EQ(id->bytes()[8] & 0xc0, 0x80) << entry.txn_id;
    ids.insert(entry.txn_id);
    // The groups of a UUID's text are 8-4-4-4-12 digits long, so with four hyphens the last one
    // starts at 8+4+4+4+4 = 24.
    tails.insert(entry.txn_id.substr(24));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(tails.size(), static_cast<std::size_t>(kBurst)) << "ids share their last group";
}

TEST(WorkflowHistoryPublish, GuidanceIsPublishedOncePerSession) {
  HistoryRig rig;
  auto history = rig.history();
  ASSERT_TRUE(publish_workflow_guidance_once(history, rig.session.path(), "Connected. A").has_value());
  // The repeat goes through a newly opened history, so what was already said has to be found in
  // the session folder, not in the object.
  ASSERT_TRUE(publish_workflow_guidance_once(rig.history(), rig.session.path(), "Connected. A").has_value());
  EXPECT_EQ(rig.journal().size(), 1u);
  // Another text (the registered workflows changed) is published again.
  ASSERT_TRUE(publish_workflow_guidance_once(history, rig.session.path(), "Connected. B").has_value());
  EXPECT_EQ(rig.journal().size(), 2u);
  EXPECT_EQ(rig.seen->seen.size(), 2u);

  // With a journal that can't be read, nobody can tell whether the guidance was given. The call
  // has to return the load error instead of taking the journal for an empty one and publishing
  // again.
  rig.session.write("journal.jsonl", "not json\n{}\n");
  auto unreadable = publish_workflow_guidance_once(history, rig.session.path(), "Connected. A");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message().rfind("load Workflow guidance history: ", 0), 0u)
      << unreadable.error().message();
}

}  // namespace
}  // namespace mirvak::app::workflow_run
