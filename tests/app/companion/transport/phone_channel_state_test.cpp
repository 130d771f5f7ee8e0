// The paired phone's channel when the enrollment's record, "companion.json", is gone: the devices this
// desktop revoked are no longer known, which the channel says once, and says again only after the file
// came back and went again.
#include "app/companion/transport/phone_channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion/transport/mls_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::transport {
namespace {

TEST(CompanionPhoneChannelState, AMissingEnrollmentRecordIsToldOnceWhileItStaysGone) {
  test_support::TempDir dir;
  std::vector<std::string> notices;
  PhoneChannel channel(PhoneChannelSettings{dir.path(), "host-1", "desk-1", "mob-1",
                                            single_session_mls_state_key("host-1", "desk-1"),
                                            [&notices](std::string_view text) { notices.emplace_back(text); },
                                            "wss://bridge.example.invalid/v1"});
  const std::vector<std::string> told = {"[mirvak] companion: " + (dir.path() / "companion.json").string() +
                                             " is missing, so no device this desktop revoked is kept out\n",
                                         "[mirvak] mirvak companion connect --bridge wss://bridge.example.invalid/v1 "
                                         "enrols this desktop again\n"};

  EXPECT_FALSE(channel.drop_if_revoked()) << "nothing it does not know of is kept out";
  EXPECT_FALSE(channel.drop_if_revoked());
  EXPECT_EQ(notices, told);

  dir.write("companion.json", R"({"revoked_devices":[]})", 0600);
  EXPECT_FALSE(channel.drop_if_revoked());
  EXPECT_EQ(notices, told) << "a record that reads again says nothing";

  std::filesystem::remove(dir.path() / "companion.json");
  EXPECT_FALSE(channel.drop_if_revoked());
  EXPECT_EQ(notices.size(), 4u) << "gone again: told again";
}

}  // namespace
}  // namespace mirvak::app::companion::transport
