// The kernel's null and pass-through ports, and the defaults of the message journal port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/input_source.hpp"
#include "kernel/ports/journal_store.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/ports/session_lock.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::ports {
namespace {

// Gives each call its own io_context, so no pending work passes from one check to the next. The
// task is moved because a Boost awaitable cannot be copied.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return test_support::run_bounded(io, std::move(task));
}

// The null lock refuses both modes with an error instead of pretending to hold a lock. The null
// input has no prompt to give, and the pass-through policy gives no decision even for a
// destructive command, which is plain data here and is not run.
TEST(NullPorts, LockInputAndPolicy) {
  NullLock lock;
  EXPECT_EQ(lock.path(), ".");
  for (auto mode : {LockMode::Exclusive, LockMode::Shared}) {
    auto acquired = run(lock.acquire(mode));
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), LockError::io("no lock configured"));
    EXPECT_EQ(acquired.error().to_string(), "io: no lock configured");
  }
  NullInput input;
  EXPECT_EQ(run(input.next_prompt()), std::nullopt);
  PassThroughPolicy policy;
  EXPECT_EQ(policy.decide(ProposedToolAction{"s", 1, "bash", nlohmann::json{{"cmd", "rm -rf /"}}}), std::nullopt);
}

// A journal that keeps its messages in memory and counts the appends.
class MemoryJournal final : public JournalStore {
 public:
  // Together with load and exists this is all the class overrides, so append_entry and
  // load_entries run with the base class defaults under test.
  boost::asio::awaitable<JournalResult<void>> append(model::Message message) override {
    messages.push_back(std::move(message));
    co_return JournalResult<void>{};
  }
  // Returns a copy, which leaves the member intact for the comparison at the end of the test.
  boost::asio::awaitable<JournalResult<std::vector<model::Message>>> load() override { co_return messages; }
  boost::asio::awaitable<bool> exists() override { co_return true; }
  std::vector<model::Message> messages;
};

model::Message message(std::string text) {
  model::Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

TEST(JournalStoreDefaults, AppendEntryWritesOnlyMessagesAndLoadEntriesWrapsThem) {
  MemoryJournal journal;
  model::JournalEntryFull other;
  other.txn_id = "00000000-0000-4000-8000-000000000001";
  other.payload = model::InteractionFact{};
  // An entry that is not a message reports success although nothing is stored, so success does not
  // prove that the entry was kept.
  ASSERT_TRUE(run(journal.append_entry(other)));
  EXPECT_TRUE(journal.messages.empty());
  for (const char* text : {"one", "two", "three"}) {
    model::JournalEntryFull entry;
    entry.payload = message(text);
    ASSERT_TRUE(run(journal.append_entry(entry)));
  }
  // The journal kept bare messages, so the 36-character transaction ids checked below, the length
  // of a UUID in text form, are supplied on loading. The messages must come back in the order in
  // which they were appended.
  const auto entries = run(journal.load_entries());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<model::Message>((*entries)[i].payload), journal.messages[i]);
    EXPECT_EQ((*entries)[i].txn_id.size(), 36u);
  }
}

}  // namespace
}  // namespace mirvak::kernel::ports
