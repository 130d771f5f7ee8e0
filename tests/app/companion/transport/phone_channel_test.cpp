// The paired phone's channel: what it lets in from a phone that never paired or was revoked, and
// what a revocation removes.
#include "app/companion/transport/phone_channel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/phone_pairing.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::transport {
namespace {

// Follows PhoneChannel as it decides what a phone's frame may do, with the revoked list in
// "companion.json" and the secrets in the store as its inputs. The channel reads the list again on
// each drop_if_revoked call, so the tests rewrite the file under a living channel and watch the
// answer change. A phone on the list loses its saved group and its pin; a list that cannot be read
// only keeps the phone out. This helper wraps a dummy payload, enough because admit sorts these
// frames by kind.
FrameBytes phone_frame(FrameKind kind) {
  const std::string payload = "payload";
  return wrap_frame(static_cast<std::uint8_t>(kind),
                    std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// The notice callback writes into notices_ through this, so a channel must not outlive the
// fixture; each test keeps its own as a local variable. store() opens the folder the channel
// itself uses, which lets a test plant secrets before the channel exists and look afterwards at
// what is left.
class CompanionPhoneChannel : public ::testing::Test {
 protected:
  PhoneChannelSettings settings() {
    return PhoneChannelSettings{dir_.path(),
                                "host-1",
                                "desk-1",
                                "mob-1",
                                single_session_mls_state_key("host-1", "desk-1"),
                                [this](std::string_view text) { notices_.emplace_back(text); }};
  }
  [[nodiscard]] FileCompanionIdentityStore store() const {
    return FileCompanionIdentityStore(dir_.path() / "secrets" / "companion");
  }

  test_support::TempDir dir_;
  std::vector<std::string> notices_;
};

TEST_F(CompanionPhoneChannel, BeforePairingOnlyAKeyPackageIsLetIn) {
  // With a readable list that names nobody there is nothing to report, which the check for no
  // notices at the end relies on.
  dir_.write("companion.json", R"({"revoked_devices":[]})", 0600);
  PhoneChannel channel(settings());
  struct Row {
    FrameBytes frame;
    PhoneChannel::Frame admitted;
  };
  // The last row is too garbled to be a frame and is dropped quietly like the kinds that come too
  // early. The key package is let in although its payload is only dummy text: admit does not judge
  // the content.
  const Row rows[] = {
      {phone_frame(FrameKind::KeyPackage), PhoneChannel::Frame::KeyPackage},
      {phone_frame(FrameKind::ApplicationMessage), PhoneChannel::Frame::Dropped},
      {phone_frame(FrameKind::Welcome), PhoneChannel::Frame::Dropped},
      {FrameBytes{'x', 'y'}, PhoneChannel::Frame::Dropped},
  };
  for (const auto& row : rows) EXPECT_EQ(channel.admit(row.frame), row.admitted);
  EXPECT_FALSE(channel.paired());
  EXPECT_FALSE(channel.persist_state());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(CompanionPhoneChannel, ARevokedPhoneIsForgottenOnceAndNothingItSendsIsOpened) {
  const auto key = single_session_mls_state_key("host-1", "desk-1");
  // Leftovers of an earlier pairing, stored under the two ids the channel uses. The values need
  // not be a real group or key, since the test only asks whether they are still there.
  ASSERT_TRUE(store().store(key, kernel::ports::Secret("saved group")));
  ASSERT_TRUE(store().store(paired_phone_key_id("host-1"), kernel::ports::Secret("00ff")));
  dir_.write("companion.json", R"({"revoked_devices":[]})", 0600);
  PhoneChannel channel(settings());
  // One remembered fact, so that the empty map checked after the revocation means it was cleared.
  channel.sent()["fact-1"] = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.drop_if_revoked());

  dir_.write("companion.json", R"({"revoked_devices":["mob-1"]})", 0600);
  EXPECT_TRUE(channel.drop_if_revoked());
  // The answer stays true for as long as the phone is listed, while the notice and the deletion
  // belong to the first call only.
  EXPECT_TRUE(channel.drop_if_revoked());
  const std::string revoked =
      "[mirvak] companion device mob-1 was revoked: its channel is closed and nothing it sends is read\n";
  EXPECT_EQ(notices_, std::vector<std::string>{revoked});
  EXPECT_FALSE(store().load(key)) << "the saved group is deleted";
  EXPECT_FALSE(store().load(paired_phone_key_id("host-1"))) << "the pinned phone is forgotten";
  EXPECT_TRUE(channel.sent().empty());
  EXPECT_EQ(channel.admit(phone_frame(FrameKind::ApplicationMessage)), PhoneChannel::Frame::Dropped);
  // A key package still reaches admission, which refuses a revoked device with its own text.
  EXPECT_EQ(channel.admit(phone_frame(FrameKind::KeyPackage)), PhoneChannel::Frame::KeyPackage);
  EXPECT_FALSE(channel.persist_state());

  // Taken off the list and revoked again: noticed again.
  dir_.write("companion.json", R"({"revoked_devices":[]})", 0600);
  // This false answer also ends the revocation for the channel, so the next one counts as new and
  // is told again. There "mob-1" stands second, which shows that the whole list is searched.
  EXPECT_FALSE(channel.drop_if_revoked());
  dir_.write("companion.json", R"({"revoked_devices":["other","mob-1"]})", 0600);
  EXPECT_TRUE(channel.drop_if_revoked());
  EXPECT_EQ(notices_, (std::vector<std::string>{revoked, revoked}));
}

// A revoked list that cannot be read lets nothing of the phone in, since it may name the phone, and
// deletes nothing, since it may not: the phone is kept out, told once per cause, until the list reads.
TEST_F(CompanionPhoneChannel, AnUnreadableRevokedListKeepsThePhoneOutAndDeletesNothing) {
  const auto key = single_session_mls_state_key("host-1", "desk-1");
  ASSERT_TRUE(store().store(key, kernel::ports::Secret("saved group")));
  ASSERT_TRUE(store().store(paired_phone_key_id("host-1"), kernel::ports::Secret("00ff")));
  PhoneChannel channel(settings());
  EXPECT_FALSE(channel.drop_if_revoked()) << "no companion.json: nobody revoked";

  const auto state = dir_.path() / "companion.json";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string why;
  };
  // Each case breaks a later step of reading: text that does not parse, JSON whose list is a
  // string, a list with a number in it, and a path that cannot be read as a file. In the third the
  // readable entries do not name "mob-1", yet the phone is kept out, because a list that is partly
  // unreadable counts as unreadable.
  const std::vector<Case> cases = {
      {"cut short", [&] { dir_.write("companion.json", R"({"revoked_devices":["mob)", 0600); }, "it is not JSON"},
      {"no list", [&] { dir_.write("companion.json", R"({"revoked_devices":"mob-1"})", 0600); },
       "it holds no list of revoked devices"},
      {"more than text", [&] { dir_.write("companion.json", R"({"revoked_devices":["other",7]})", 0600); },
       "its list of revoked devices holds more than text"},
      {"a folder in its place",
       [&] {
         // The round before leaves a regular file at this path, and a folder cannot be created
         // until it is gone.
         std::filesystem::remove(state);
         std::filesystem::create_directory(state);
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notices of earlier rounds would otherwise be counted with this one's.
    notices_.clear();
    c.damage();
    EXPECT_TRUE(channel.drop_if_revoked());
    EXPECT_TRUE(channel.drop_if_revoked());
    // Two calls, one notice: the same cause is not told again while it lasts.
    EXPECT_EQ(notices_, std::vector<std::string>{"[mirvak] companion: the revoked devices in " + state.string() +
                                                 " cannot be read: " + c.why +
                                                 "; nothing device mob-1 sends is read until they can\n"});
    EXPECT_EQ(channel.admit(phone_frame(FrameKind::ApplicationMessage)), PhoneChannel::Frame::Dropped);
    EXPECT_FALSE(channel.persist_state());
    EXPECT_TRUE(store().load(key)) << "the saved group stays";
    EXPECT_TRUE(store().load(paired_phone_key_id("host-1"))) << "the pinned phone stays";

    // The damage may be a folder, which writing a file cannot replace, so whatever stands there is
    // removed first.
    std::filesystem::remove_all(state);
    dir_.write("companion.json", R"({"revoked_devices":["other"]})", 0600);
    // The readable list names another device, so the phone is no longer kept out. This also
    // readies the channel for the next case, whose cause is told afresh; the recovery itself adds
    // no notice, so the count stays at one.
    EXPECT_FALSE(channel.drop_if_revoked()) << "let in again once the list reads";
    EXPECT_EQ(notices_.size(), 1u);
  }
}

}  // namespace
}  // namespace mirvak::app::companion::transport
