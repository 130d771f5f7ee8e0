// MVMLS1 frames, MLS state kept through the identity store and the runtime descriptor.
#include "adapters/session_lock.hpp"
#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/runtime_descriptor.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "mobile_protocol/joiner.hpp"
#include "support/expected/front_end_texts.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::transport {
namespace {

// Covers the frame header, the MLS endpoint state kept in the identity store, and the runtime
// descriptor's JSON. The state tests use a real store in a temporary directory: an endpoint is
// saved, restored from its key and used again, and a restore also clears leftovers of interrupted
// saves. The descriptor tests recompute the hashes on their own and compare field order and
// capability lists exactly.
FrameBytes frame_bytes_of(std::string_view text) { return FrameBytes(text.begin(), text.end()); }

TEST(CompanionFrames, KindNeedsMagicAndAPayloadByte) {
  struct FrameKindRow {
    std::string bytes;
    std::optional<std::uint8_t> kind;
  };
  // A frame is six magic bytes, one kind byte and at least one payload byte. The first row has 7
  // bytes and so no payload, which gives no kind; one more byte, `x`, makes it kind 3. The magic
  // is matched exactly, including its digit and its case.
  const FrameKindRow rows[] = {
      {std::string("MVMLS1\x03", 7), std::nullopt},
      {std::string("MVMLS1\x03x", 8), 3},
      {std::string("MVMLS1\x01payload", 14), 1},
      {std::string("MVMLS2\x03x", 8), std::nullopt},
      {std::string("NVMLS1\x03x", 8), std::nullopt},
      {std::string("mvmls1\x03x", 8), std::nullopt},
      {std::string(""), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(frame_kind(frame_bytes_of(row.bytes)), row.kind);
  }
  const FrameBytes payload = {9, 8, 7};
  const FrameBytes wrapped = wrap_frame(2, payload);
  EXPECT_EQ(std::string(wrapped.begin(), wrapped.begin() + 6), "MVMLS1");
  // Six magic bytes, one kind byte and three payload bytes.
  ASSERT_EQ(wrapped.size(), 10u);
  EXPECT_EQ(frame_kind(wrapped), 2);
  auto back = frame_payload(wrapped);
  EXPECT_EQ(FrameBytes(back.begin(), back.end()), payload);
}

TEST(CompanionMlsState, RestoredEndpointKeepsSealingForThePhone) {
  using mobile_protocol::platform::MlsEndpoint;
  test_support::TempDir dir;
  FileCompanionIdentityStore store(dir.path() / "secrets" / "companion");
  const std::string key = single_session_mls_state_key("h1", "d1");
  EXPECT_EQ(key, "mls-state-h1-d1");
  // The same host and desktop ids give different keys for the two protocols, so their states can
  // sit in one store without overwriting each other.
  EXPECT_EQ(multi_session_mls_state_key("h1", "d1"), "mirvak-v2-mls-state-h1-d1");

  auto missing = restore_mls_endpoint(store, key);
  ASSERT_FALSE(missing) << "no stored state means no endpoint";

  auto phone = mobile_protocol::MlsJoiner::create("phone:test");
  ASSERT_TRUE(phone);
  auto desktop = MlsEndpoint::create(desktop_mls_identity("h1", "d1"));
  ASSERT_TRUE(desktop);
  auto welcome = desktop->create_group(phone->key_package_message());
  ASSERT_TRUE(welcome);
  // Saved after the group was created, so the stored state already contains the group. The first
  // round below restores from exactly this copy.
  ASSERT_TRUE(persist_mls_endpoint(store, key, *desktop));
  ASSERT_TRUE(phone->join(*welcome));

  // Each restart restores from the store, seals, and saves again before the frame leaves.
  for (int round = 0; round < 3; ++round) {
    auto restored = restore_mls_endpoint(store, key);
    ASSERT_TRUE(restored) << restored.error().message();
    const std::string text = "message " + std::to_string(round);
    auto sealed = restored->seal(FrameBytes(text.begin(), text.end()));
    ASSERT_TRUE(sealed);
    // Sealing moves the endpoint's sending state on. Without this save the next round would
    // restore the older state and seal with a message key the phone has already used up.
    ASSERT_TRUE(persist_mls_endpoint(store, key, *restored));
    auto opened = phone->open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  }
  // And the phone's replies open on a restored endpoint.
  const std::string reply = "from phone";
  auto sealed = phone->seal(FrameBytes(reply.begin(), reply.end()));
  ASSERT_TRUE(sealed);
  // Starts from the state saved in the last round, which shows that repeated saves keep the
  // receiving side usable too.
  auto restored = restore_mls_endpoint(store, key);
  ASSERT_TRUE(restored);
  auto opened = restored->open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), reply);
}

// A kill between writing the state's temporary and renaming it leaves a copy of the group's secrets
// beside the key files. The next restore deletes such leftovers, and nothing else: whatever their age
// while no command holds the home's enrollment lock, only stale ones while one does (it may be storing).
TEST(CompanionMlsState, ARestoreDeletesTemporariesOfCutShortStores) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "secrets" / "companion";
  FileCompanionIdentityStore store(folder);
  const std::string key = multi_session_mls_state_key("h1", "d1");
  auto desktop = mobile_protocol::platform::MlsEndpoint::create(desktop_mls_identity("h1", "d1"));
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(persist_mls_endpoint(store, key, *desktop));

  // The names differ in one respect each. `stale` and `fresh` both match the pattern and differ
  // only in age, `not_ours` has no UUID, and `other` has the wrong prefix. The entry ending in
  // `05` matches the pattern but is a directory.
  const std::string uuid = "01a274ee-63dc-78f2-b631-e327f648ff03";
  const std::string stale = ".identity-" + uuid + ".tmp";
  const std::string fresh = ".identity-01a274ee-63dc-78f2-b631-e327f648ff04.tmp";
  const std::string not_ours = ".identity-not-a-uuid.tmp";
  const std::string other = ".other-" + uuid + ".tmp";
  for (const auto& name : {stale, fresh, not_ours, other})
    dir.write("secrets/companion/" + name, "secret digits", 0600);
  std::filesystem::create_directory(folder /
                                    (".identity-" + std::string("01a274ee-63dc-78f2-b631-e327f648ff05") + ".tmp"));
  // Sets access and modification time ten minutes back. `fresh` is left out of the loop and keeps
  // its current time; the entries that must survive are aged as well, so that their youth cannot
  // be what saves them.
  const struct timeval past[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  for (const auto& name : {stale, not_ours, other, std::string(".identity-01a274ee-63dc-78f2-b631-e327f648ff05.tmp")}) {
    ASSERT_EQ(::utimes((folder / name).c_str(), past), 0) << name;
  }

  {
    // A command holds the enrollment lock: it may be storing right now.
    auto command = adapters::lock_file_now(dir.path() / "companion.lock", /*exclusive=*/true);
    ASSERT_TRUE(command);
    ASSERT_TRUE(restore_mls_endpoint(store, key));
    EXPECT_FALSE(std::filesystem::exists(folder / stale));
    EXPECT_TRUE(std::filesystem::exists(folder / fresh)) << "a store may be writing it right now";
  }
  // `fresh` is still only moments old here. The free lock alone makes the difference, as no
  // command can be in the middle of a store.
  ASSERT_TRUE(restore_mls_endpoint(store, key));
  EXPECT_FALSE(std::filesystem::exists(folder / fresh)) << "with the lock free, nobody is";
  EXPECT_TRUE(std::filesystem::exists(folder / not_ours));
  EXPECT_TRUE(std::filesystem::exists(folder / other));
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".identity-01a274ee-63dc-78f2-b631-e327f648ff05.tmp"));
  EXPECT_TRUE(restore_mls_endpoint(store, key)) << "the stored state itself stays";
}

TEST(CompanionMlsState, CorruptStoredStateIsAnError) {
  test_support::TempDir dir;
  FileCompanionIdentityStore store(dir.path() / "companion");
  // The store accepts whatever text it is given, so the damage only shows on restore. `abc` is an
  // odd number of hex digits, `zz` an even number of characters that are not hex digits; neither
  // may yield an endpoint.
  ASSERT_TRUE(store.store("mls-state-h-d", Secret("abc")));
  EXPECT_FALSE(restore_mls_endpoint(store, "mls-state-h-d"));
  ASSERT_TRUE(store.store("mls-state-h-d", Secret("zz")));
  EXPECT_FALSE(restore_mls_endpoint(store, "mls-state-h-d"));
}

TEST(CompanionRuntimeDescriptor, SingleSessionEnvelope) {
  auto d = make_runtime_descriptor(RuntimeProtocol::SingleSession, "/home/u/.mirvak", "desk-1", true);
  ASSERT_TRUE(d) << d.error().message();
  // Read in blocks: this program is hundreds of megabytes in the sanitizer build, where a
  // character-at-a-time copy took the better part of a minute.
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  kernel::util::Sha256 hasher;
  std::vector<char> block(1 << 20);
  // The final read usually comes up short and reports failure, yet its bytes still count, hence
  // the check of `gcount()`. With 2.5 MiB there are two full blocks, then a failed read with half
  // a block that is hashed, then a read of 0 bytes that ends the loop.
  while (exe.read(block.data(), static_cast<std::streamsize>(block.size())) || exe.gcount() > 0) {
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(exe.gcount())));
  }
  // Tells the end of the file from a failed open or a read error, either of which would leave a
  // hash of too few bytes.
  ASSERT_TRUE(exe.eof());
  const std::string expected_source = hasher.finish_hex();

  const std::string text = encode_runtime_descriptor(*d);
  // `ordered_json` keeps the fields in the order of the text. Plain `nlohmann::json` sorts its
  // keys, and the order check below would then say nothing about the encoder.
  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
  EXPECT_EQ(json.begin().key(), "kind");
  EXPECT_EQ(json["kind"], "runtimeDescriptor");
  const auto& body = json["descriptor"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "endpointIdentity", "agentIdentity", "driverId",
                                            "protocolIdentity", "protocolVersion", "runtimeVersion", "sourceIdentity",
                                            "projectionEpoch", "capabilities"}));
  EXPECT_EQ(body["schemaVersion"], 1);
  EXPECT_EQ(body["endpointIdentity"], "desk-1");
  EXPECT_EQ(body["driverId"], "mirvakAgentV1");
  EXPECT_EQ(body["protocolVersion"], "1");
  // The source identity is the SHA-256 of the running executable, here the test program itself, in
  // hex.
  EXPECT_EQ(body["sourceIdentity"], expected_source);
  // The epoch is the hash of the home path, a colon and the endpoint id, so it stays the same
  // across restarts and changes when either part does.
  EXPECT_EQ(body["projectionEpoch"], kernel::util::sha256_hex("/home/u/.mirvak:desk-1"));
  const auto caps = body["capabilities"].get<std::vector<std::string>>();
  // Comparing the lists whole checks their order as well as their content.
  EXPECT_EQ(caps, test_support::expected::single_session_capabilities());
}

TEST(CompanionRuntimeDescriptor, MultiSessionCapabilitiesInByteOrder) {
  namespace expected = test_support::expected;
  // The flag changes what is expected, so both of its values are compared.
  EXPECT_EQ(runtime_capabilities(RuntimeProtocol::MultiSession, true), expected::multi_session_capabilities(true));
  EXPECT_EQ(runtime_capabilities(RuntimeProtocol::MultiSession, false), expected::multi_session_capabilities(false));
}

}  // namespace
}  // namespace mirvak::app::companion::transport
