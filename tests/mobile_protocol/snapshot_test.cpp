// Endpoint snapshots: byte-identical round trips, the bounds a snapshot must keep, and an endpoint
// restored in the middle of a conversation.
#include "mobile_protocol/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "mobile_protocol/endpoint.hpp"
#include "mobile_protocol/joiner.hpp"

namespace mirvak::mobile_protocol {
namespace {

// The closing zero of a literal is not part of a string_view, so "x" becomes exactly one byte.
Bytes snapshot_text(std::string_view s) { return to_bytes(as_bytes(s)); }
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The parameter is a plain nlohmann::json, so an ordered_json argument is converted and its keys
// come out in alphabetical order. Restore must therefore accept the fields in an order other than
// the one export writes.
Bytes from_json(const nlohmann::json& j) { return snapshot_text(j.dump()); }

// Records a failed restore and returns null. EXPECT is used because the ASSERT macros return
// without a value and do not compile in a function that returns one.
std::unique_ptr<MlsEndpoint> restored(const Bytes& snapshot) {
  auto endpoint = MlsEndpoint::restore(snapshot);
  EXPECT_TRUE(endpoint);
  return endpoint ? std::move(*endpoint) : nullptr;
}

TEST(MlsEndpointSnapshot, ExportRestoreExportIsByteIdentical) {
  auto desktop_created = MlsEndpoint::create("desktop:host:endpoint");
  ASSERT_TRUE(desktop_created);
  auto desktop = std::move(*desktop_created);
  // Without a group: group_id is null and the restored endpoint has none.
  auto empty = desktop->export_state();
  ASSERT_TRUE(empty);
  // Parsed as ordered_json because the plain type would sort the keys and hide the order in which
  // they were written.
  auto json = nlohmann::ordered_json::parse(as_text(*empty));
  EXPECT_TRUE(json["group_id"].is_null());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // Byte-identical exports need a fixed field order, so the sequence is checked as well as the
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "identity", "signer_public", "storage", "group_id"}));
  EXPECT_EQ(json["schema_version"], 1);
  // The identity is stored as an array of byte values, here 21 of them. A JSON string would report
  // a size of 1.
  EXPECT_EQ(json["identity"].size(), std::string("desktop:host:endpoint").size());
  auto no_group = restored(*empty);
  EXPECT_FALSE(no_group->has_group());
  EXPECT_EQ(*no_group->export_state(), *empty);
  EXPECT_EQ(no_group->seal(snapshot_text("x")).error(), MlsEndpointError::UnusableState);

  // With a group, after some traffic.
  auto phone_created = MlsJoiner::create("phone");
  ASSERT_TRUE(phone_created);
  MlsJoiner phone = std::move(*phone_created);
  // The phone's key package has to exist first: create_group uses it to produce the welcome that
  // the phone then joins from.
  ASSERT_TRUE(phone.join(*desktop->create_group(phone.key_package_message())));
  // One message each way uses up keys on both the sending and the receiving side, so the snapshot
  // below holds more than a freshly created group.
  ASSERT_TRUE(phone.open(*desktop->seal(snapshot_text("one"))));
  ASSERT_TRUE(desktop->open(*phone.seal(snapshot_text("two"))));
  auto first = desktop->export_state();
  ASSERT_TRUE(first);
  auto again = restored(*first);
  EXPECT_TRUE(again->has_group());
  EXPECT_EQ(*again->export_state(), *first);
  EXPECT_EQ(again->signature_public_key(), desktop->signature_public_key());
  // Storage entries are written sorted by key.
  auto snapshot = read_snapshot(*first);
  ASSERT_TRUE(snapshot);
  // The strict comparison rules out duplicate keys as well as wrong order.
  for (std::size_t i = 1; i < snapshot->storage.size(); ++i) {
    EXPECT_LT(snapshot->storage[i - 1].first, snapshot->storage[i].first);
  }
}

TEST(MlsEndpointSnapshot, ARestoredEndpointCarriesOn) {
  auto desktop_created = MlsEndpoint::create("desktop:host:endpoint");
  ASSERT_TRUE(desktop_created);
  auto desktop = std::move(*desktop_created);
  auto phone_created = MlsJoiner::create("phone");
  ASSERT_TRUE(phone_created);
  MlsJoiner phone = std::move(*phone_created);
  ASSERT_TRUE(phone.join(*desktop->create_group(phone.key_package_message())));
  // Moves the desktop's sending side on by three messages. If the restored endpoint began again
  // from the first key, the phone would refuse the next message as a replay.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone.open(*desktop->seal(snapshot_text("before"))));
  // Sealed now but opened only after the restore, so the snapshot has to carry the keys for
  // receiving it.
  auto late = phone.seal(snapshot_text("sent before the restart"));
  ASSERT_TRUE(late);

  auto state = desktop->export_state();
  // The original is destroyed before its copy is used. Two live endpoints with the same state
  // would seal different messages under the same keys.
  desktop.reset();
  auto back = restored(*state);
  auto next = back->seal(snapshot_text("after restart"));
  ASSERT_TRUE(next);
  auto opened = phone.open(*next);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, snapshot_text("after restart"));
  EXPECT_EQ(*back->open(*late), snapshot_text("sent before the restart"));
  EXPECT_EQ(*back->open(*phone.seal(snapshot_text("reply"))), snapshot_text("reply"));
}

TEST(MlsEndpointSnapshot, OutOfBoundsSnapshotsAreInvalidInput) {
  auto desktop_created = MlsEndpoint::create("desktop:host:endpoint");
  ASSERT_TRUE(desktop_created);
  auto desktop = std::move(*desktop_created);
  auto good = nlohmann::ordered_json::parse(as_text(*desktop->export_state()));

  // Both helpers change a copy of the good snapshot, so each case built with them differs from a
  // valid one in a single field.
  auto with = [&](const char* key, nlohmann::ordered_json value) {
    auto copy = good;
    copy[key] = std::move(value);
    return from_json(copy);
  };
  auto without = [&](const char* key) {
    auto copy = good;
    copy.erase(key);
    return from_json(copy);
  };
  // Fills the storage up to 4097 entries. Each added key is made from the current size, for
  // example 0, 16, 1 at size 4096, so the keys differ from one another and the count is what
  // breaks the bound.
  nlohmann::ordered_json many = good["storage"];
  while (many.size() < 4097) many.push_back({{many.size() & 0xff, many.size() >> 8, 1}, nlohmann::json::array()});
  nlohmann::ordered_json big_value = good["storage"];
  big_value.push_back({{0xff}, nlohmann::json::array()});
  // One byte more than 1 MiB. Written as "0," per byte this comes to about 2 MiB of text, which
  // stays below the 4 MiB limit on the whole snapshot, so it is the limit on a single value that
  // is tested.
  big_value.back()[1] = std::vector<int>((1u << 20) + 1, 0);

  struct Case {
    const char* name;
    Bytes snapshot;
  };
  // The byte values 256 and -1 lie just outside 0 to 255. They have to be refused, because
  // narrowing them to a byte would silently turn them into 0 and 255.
  std::vector<Case> cases = {
      {"schema 2", with("schema_version", 2)},
      {"4097 entries", with("storage", many)},
      {"value over 1 MiB", with("storage", big_value)},
      {"empty key", with("storage", nlohmann::ordered_json::array({{nlohmann::json::array(), {1}}}))},
      {"identity of 257 bytes", with("identity", std::vector<int>(257, 'a'))},
      {"empty identity", with("identity", nlohmann::json::array())},
      {"byte over 255", with("identity", std::vector<int>{256})},
      {"negative byte", with("identity", std::vector<int>{-1})},
      {"missing storage", without("storage")},
      {"missing identity", without("identity")},
      {"unknown signer", with("signer_public", std::vector<int>(32, 1))},
      {"not json", snapshot_text("{")},
      {"empty", {}},
      {"4194305 bytes", Bytes((4u << 20) + 1, ' ')},
  };
  for (const Case& c : cases) {
    auto result = MlsEndpoint::restore(c.snapshot);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), MlsEndpointError::InvalidInput) << c.name;
  }
  // group_id may be left out, and a group the storage does not hold leaves the endpoint without one.
  EXPECT_FALSE(restored(without("group_id"))->has_group());
  EXPECT_FALSE(restored(with("group_id", std::vector<int>(16, 3)))->has_group());
  // 4194304 bytes is within bounds (JSON may carry trailing white space).
  Bytes padded = from_json(good);
  // Pads with spaces to exactly 4194304 bytes, the largest size accepted. The case above with one
  // byte more is refused.
  padded.resize(4u << 20, ' ');
  EXPECT_TRUE(MlsEndpoint::restore(padded));
}

TEST(MlsEndpointSnapshot, CorruptGroupEntryIsInvalidInput) {
  auto desktop_created = MlsEndpoint::create("desktop:host:endpoint");
  ASSERT_TRUE(desktop_created);
  auto desktop = std::move(*desktop_created);
  auto phone_created = MlsJoiner::create("phone");
  ASSERT_TRUE(phone_created);
  MlsJoiner phone = std::move(*phone_created);
  // The phone never joins here, since only the group stored on the desktop's side matters.
  ASSERT_TRUE(desktop->create_group(phone.key_package_message()));
  auto json = nlohmann::ordered_json::parse(as_text(*desktop->export_state()));
  // Entries whose key starts with the byte 'g' get a value that cannot be decoded, while the
  // snapshot itself stays well formed. Unlike a group that is absent from storage, which restores
  // without a group, a damaged one makes the whole restore fail.
  for (auto& entry : json["storage"]) {
    if (entry[0][0] == 'g') entry[1] = std::vector<int>{1, 2, 3};
  }
  auto result = MlsEndpoint::restore(from_json(json));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), MlsEndpointError::InvalidInput);
}

}  // namespace
}  // namespace mirvak::mobile_protocol
