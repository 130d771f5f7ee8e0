// The companion host's checks and mappings, the event log tail and the phone pairing rules.
#include "app/companion/host/companion_host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <stdexcept>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/companion/bridge_v1/event_log_tail.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/phone_pairing.hpp"
#include "kernel/async/block_on.hpp"
#include "kernel/model/event.hpp"
#include "kernel/util/uuid.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_package.hpp"
#include "support/temp_dir.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion {
namespace {

using test_support::value_of;

// Checks the host's id rule, its mapping of a joined runtime result and its session loading, then
// the event log tail and the admission of phones, with real files in temporary directories where
// state is kept. Session loading and the tail are run repeatedly over one directory, since what
// matters is how a later call treats what an earlier one left behind. Pairing works the same way:
// the enrollment window and the pinned phone live in a store shared by all steps of the test, so
// the order of those steps is part of what is tested.
TEST(CompanionHostIds, OnlyShortAsciiWordIdsPass) {
  struct HostIdRow {
    std::string id;
    bool ok;
  };
  // Lengths 64 and 65 sit on either side of the limit. Dots, spaces and slashes are refused, so
  // "../x" cannot pass as an id, and the last row is one non-ASCII letter in two UTF-8 bytes.
  const HostIdRow rows[] = {{"a", true},
                            {"A-b_9", true},
                            {std::string(64, 'x'), true},
                            {"", false},
                            {std::string(65, 'x'), false},
                            {"a.b", false},
                            {"a b", false},
                            {"../x", false},
                            {"\xc3\xbc", false}};
  for (const auto& row : rows) {
    auto checked = host::validate_session_id(row.id);
    EXPECT_EQ(checked.has_value(), row.ok) << row.id;
    // The error may be read only if there is one: calling error() on an expected that holds a
    // value is undefined.
    if (!row.ok && !checked) {
      EXPECT_EQ(checked.error().message(), host::kSessionIdMessage);
    }
  }
}

TEST(CompanionHostRuntimeResult, JoinFailuresBecomeTheirText) {
  using Joined = std::expected<kernel::runtime::RuntimeResult, kernel::async::JoinError>;
  // An aborted task carries no exception, so its text has to come from the kind alone and the null
  // pointer must not be rethrown.
  const Joined aborted = std::unexpected(kernel::async::JoinError{kernel::async::JoinError::Kind::aborted, nullptr});
  EXPECT_EQ(host::map_runtime_result(aborted).error().message(), "runtime task aborted");
  // The text after the colon is what() of the stored exception.
  const Joined failed = std::unexpected(kernel::async::JoinError{kernel::async::JoinError::Kind::failed,
                                                                 std::make_exception_ptr(std::runtime_error("boom"))});
  EXPECT_EQ(host::map_runtime_result(failed).error().message(), "runtime task failed: boom");
  const Joined ok = kernel::runtime::RuntimeResult{kernel::engine::TurnOutcome{}};
  EXPECT_TRUE(host::map_runtime_result(ok).has_value());
}

TEST(CompanionHostSessionLoad, EmptyOrMissingJournalIsANewSessionAndABadOneFails) {
  test_support::TempDir dir;
  kernel::engine::EngineContext context;
  context.session_id = "s1";
  context.workspace = dir.path();
  // No journal.jsonl exists yet; the next load finds an empty one, and both must give a new
  // session.
  auto fresh = host::load_or_create_session(context, dir.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->snapshot_messages().empty());
  dir.write("journal.jsonl", "");
  ASSERT_TRUE(host::load_or_create_session(context, dir.path()));
  // A journal with content that cannot be read must fail the load; starting a new session instead
  // would hide the old conversation.
  dir.write("journal.jsonl", "not a journal line\n");
  auto broken = host::load_or_create_session(context, dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("resume session s1: ")) << broken.error().message();
}

// Reopened for the phone, a session stopped right after the model's tool call was journaled goes on: the
// call, which never started, is answered as not executed through the kernel's journal, once.
TEST(CompanionHostSessionLoad, ACallCutOffBeforeItStartedIsAnsweredOnce) {
  test_support::TempDir dir;
  auto wal = adapters::FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  const kernel::model::ToolCall call{"c1", "function", {"bash", R"({"command":"ls"})"}};
  // The journal ends with an assistant message whose call c1 has no tool message after it, the
  // state left when a session stops before the call starts.
  ASSERT_TRUE((*wal)->append({kernel::util::random_uuid_v4(), std::nullopt, kernel::model::Message::user("go")}));
  ASSERT_TRUE(
      (*wal)->append({kernel::util::random_uuid_v4(), std::nullopt, kernel::model::Message::assistant("", {call})}));
  kernel::engine::EngineContext context;
  context.session_id = "s1";
  context.workspace = dir.path();
  // The open journal moves into the context, through which the reload can append the missing
  // answer. From here on the test reads the journal by its directory with load_entries.
  context.wal = std::shared_ptr<kernel::ports::Wal>(std::move(*wal));

  auto reopened = host::load_or_create_session(context, dir.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  const auto messages = reopened->snapshot_messages();
  // The user message, the assistant's call and the answer added on reopening.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].role, "tool");
  EXPECT_EQ(messages[2].content, "tool bash not executed: interrupted before it started");
  const auto journal = adapters::FsWal::load_entries(dir.path());
  ASSERT_TRUE(journal);
  // The answer was also written to the journal, not just added to the messages in memory.
  EXPECT_EQ(journal->size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tasks.json"));

  // The second load finds c1 already answered, so the journal stays at three entries; a fourth
  // would answer the same call twice.
  ASSERT_TRUE(host::load_or_create_session(context, dir.path()));
  EXPECT_EQ(adapters::FsWal::load_entries(dir.path())->size(), 3u);
}

TEST(CompanionEventLogTail, ReadsOnlyWhatWasAppendedAndWaitsForUnfinishedLines) {
  namespace ev = kernel::model::events;
  test_support::TempDir dir;
  boost::asio::thread_pool pool(1);
  auto store = adapters::FsEventStore::open(dir.path());
  ASSERT_TRUE(store);
  // The lambda returns void because ASSERT_TRUE needs that, and a failure leaves only the lambda.
  // Offsets count from 1, so here each turn number equals its event's offset.
  const auto append = [&](std::uint32_t turn) {
    auto appended = kernel::async::block_on(pool.get_executor(), (*store)->append(ev::TurnInput{turn, "x"}));
    ASSERT_TRUE(appended);
  };
  append(1);
  append(2);
  // Starting at the end takes over offset 2 without returning the two events already there.
  auto tail = session::EventLogTail::at_end(dir.path());
  EXPECT_EQ(tail.last_offset(), 2u);
  EXPECT_TRUE(tail.read_new().empty());
  append(3);
  append(4);
  auto fresh = tail.read_new();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].offset, 3u);
  EXPECT_EQ(fresh[1].offset, 4u);

  // A line still being written waits; once finished, a line that is no envelope is skipped.
  const auto log = dir.path() / "log.jsonl";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the tail reads. They have no newline, which marks the line as unfinished.
  std::ofstream(log, std::ios::app) << "{\"offset\":";
  EXPECT_TRUE(tail.read_new().empty());
  // The finished line is {"offset":5}: valid JSON, but not an event. Skipping it must also leave
  // last_offset at 4, so its number is not taken over.
  std::ofstream(log, std::ios::app) << "5}\n";
  EXPECT_TRUE(tail.read_new().empty());
  EXPECT_EQ(tail.last_offset(), 4u);

  // A log cut back is read again from its start; offsets already seen are not returned twice.
  std::filesystem::resize_file(log, 10);
  // The file is now shorter than what was already read, and its ten bytes are only a piece of the
  // first line, so there is no whole line to return.
  EXPECT_TRUE(tail.read_new().empty());
}

// Keeps one host, one device id and a clock fixed at 1000, so each test step varies only the
// window, the signing key or the revocations.
class CompanionPairing : public ::testing::Test {
 protected:
  // Each package carries the same credential identity, 'p', so two phones differ by their signing
  // key and not by name.
  std::vector<std::uint8_t> key_package(const mobile_protocol::SignatureKeyPair& signer) {
    auto bundle = mobile_protocol::make_key_package(
        mobile_protocol::Credential{mobile_protocol::kBasicCredential, {'p'}, {}}, signer);
    return mobile_protocol::MlsJoiner::from_key_package(signer, value_of(std::move(bundle))).key_package_message();
  }
  // `package` is only a view, so the tests keep each package in a named vector while its request
  // is in use.
  transport::PairingRequest request(std::span<const std::uint8_t> package) {
    transport::PairingRequest r;
    r.host_id = "host-1";
    r.device_id = "mob-1";
    r.key_package_message = package;
    r.now_unix_seconds = 1000;
    return r;
  }
  // The window is stored as its closing time in decimal text. Storing it again replaces the
  // earlier one, which is how the test moves the window.
  void open_window(std::uint64_t until) {
    ASSERT_TRUE(store_.store(transport::enrollment_window_key_id("host-1"), transport::Secret(std::to_string(until))));
  }

  test_support::TempDir dir_;
  // Declared after dir_ because its path comes from there; it is also destroyed first, before the
  // directory goes.
  transport::FileCompanionIdentityStore store_{dir_.path() / "secrets"};
};

TEST_F(CompanionPairing, FirstPhoneInsideTheWindowThenOnlyThatPhone) {
  const auto phone = mobile_protocol::generate_signature_key_pair();
  const auto other = mobile_protocol::generate_signature_key_pair();
  const auto first_package = key_package(phone);

  // No window at all, then a closed one: refused.
  EXPECT_NE(transport::admit_key_package(store_, request(first_package)).error().message().find("no enrollment window"),
            std::string::npos);
  // The window ends at 1000 and the request's clock reads 1000, so the closing second itself is
  // already outside.
  open_window(1000);
  EXPECT_NE(transport::admit_key_package(store_, request(first_package)).error().message().find("window has closed"),
            std::string::npos);

  open_window(1300);
  auto admitted = transport::admit_key_package(store_, request(first_package));
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_TRUE(admitted->first_pairing);
  EXPECT_EQ(admitted->fingerprint.size(), 64u);
  // The pin is stored by this separate call after admission, and the steps below depend on it.
  ASSERT_TRUE(transport::pin_phone(store_, "host-1", *admitted));

  // Another phone is refused even inside the window; the pinned one pairs again, even after it.
  const auto other_package = key_package(other);
  auto refused = transport::admit_key_package(store_, request(other_package));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("[mirvak] phone pairing refused: a different phone is already paired"));
  EXPECT_NE(refused.error().message().find("mirvak companion connect"), std::string::npos);
  // Closing time 1 is long past at clock 1000, so the admission below can rest only on the pin.
  open_window(1);
  // A newly made package from the same key pair: the phone is recognised by its signing key, not
  // by the bytes of its first package.
  const auto again_package = key_package(phone);
  auto again = transport::admit_key_package(store_, request(again_package));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->first_pairing);

  // A revoked device is refused whatever key it brings.
  auto revoked_request = request(again_package);
  // The device is second in the list, so a check of the first entry alone would miss it. The key
  // is the pinned one, so revocation has to outrank the pin.
  revoked_request.revoked_devices = {"mob-0", "mob-1"};
  EXPECT_NE(transport::admit_key_package(store_, revoked_request).error().message().find("device mob-1 was revoked"),
            std::string::npos);
  // So is every device, the pinned phone too, while the revoked list cannot be read.
  auto unknown_request = request(again_package);
  // A reason set here refuses the request, and its text goes into the message after the usual
  // prefix.
  unknown_request.revocations_unreadable = "the revoked devices in companion.json cannot be read: it is not JSON";
  EXPECT_TRUE(transport::admit_key_package(store_, unknown_request)
                  .error()
                  .message()
                  .starts_with("[mirvak] phone pairing refused: the revoked devices in companion.json cannot be read"));

  // Bytes that are no key package are refused without touching the pin.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(transport::admit_key_package(store_, request(junk)));
  EXPECT_TRUE(transport::admit_key_package(store_, request(again_package)));
}

}  // namespace
}  // namespace mirvak::app::companion
