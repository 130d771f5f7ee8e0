// JSON form of the endpoint snapshot.
#include "mobile_protocol/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace mirvak::mobile_protocol {
namespace {

using Json = nlohmann::ordered_json;

// Writes each byte as a number, so the bytes 1 and 255 become [1,255]. Starting from an explicit
// array makes empty input [] rather than null.
Json byte_array(ByteView bytes) {
  Json out = Json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// The field name serves only the error text.
Result<Bytes> read_byte_array(const Json& value, std::string_view field) {
  if (!value.is_array()) return fail(ErrorCode::kInvalidArgument, std::string(field) + ": expected an array of bytes");
  Bytes out;
  out.reserve(value.size());
  for (const Json& item : value) {
    // The type test turns away negative numbers, fractions and strings. The range is checked on
    // the 64-bit value before narrowing, otherwise 256 would become 0.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
      return fail(ErrorCode::kInvalidArgument, std::string(field) + ": expected a byte (0 to 255)");
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// The returned pointer refers into object, so it is usable only while that JSON value lives. A
// field that is present but null counts as found and is left to the caller's type check.
Result<const Json*> required(const Json& object, const char* field) {
  auto it = object.find(field);
  if (it == object.end()) return fail(ErrorCode::kInvalidArgument, std::string("missing field `") + field + "`");
  return &*it;
}

}  // namespace

// The JSON library and allocation report failure by throwing; the catch turns that into an error
// result for the caller. Keys come out in the order assigned here, because ordered_json keeps
// insertion order.
Result<Bytes> write_snapshot(const MlsEndpointSnapshot& snapshot) {
  try {
    Json out = Json::object();
    out["schema_version"] = kSnapshotSchemaVersion;
    out["identity"] = byte_array(snapshot.identity);
    out["signer_public"] = byte_array(snapshot.signer_public);
    Json storage = Json::array();
    for (const auto& [key, value] : snapshot.storage)
      storage.push_back(Json::array({byte_array(key), byte_array(value)}));
    out["storage"] = std::move(storage);
    // An empty group id is written as [] and so stays distinct from no group, which is null.
    out["group_id"] = snapshot.group_id ? byte_array(*snapshot.group_id) : Json(nullptr);
    std::string text = out.dump();
    return Bytes(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(ErrorCode::kCryptoFailure, std::string("write snapshot: ") + e.what());
  }
}

Result<MlsEndpointSnapshot> read_snapshot(ByteView bytes) {
  // Checked before parsing, so the size limit also bounds the parser's work.
  if (bytes.empty() || bytes.size() > kMaxSnapshotBytes) {
    return fail(ErrorCode::kInvalidArgument, "snapshot must be 1 to 4194304 bytes");
  }
  // With exceptions off, a syntax error yields a discarded value, which the next test catches.
  Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object())
    return fail(ErrorCode::kInvalidArgument, "snapshot is not a JSON object");

  MLS_TRY(version, required(root, "schema_version"));
  // The type is tested first, so a version given as "1" or 1.0 is refused rather than converted.
  if (!version->is_number_integer() || version->get<std::int64_t>() != kSnapshotSchemaVersion) {
    return fail(ErrorCode::kInvalidArgument, "unsupported snapshot schema version");
  }
  MlsEndpointSnapshot out;
  MLS_TRY(identity_json, required(root, "identity"));
  MLS_TRY(identity, read_byte_array(*identity_json, "identity"));
  MLS_TRY(signer_json, required(root, "signer_public"));
  MLS_TRY(signer, read_byte_array(*signer_json, "signer_public"));
  // Fetched ahead of the size checks, so a missing storage field is reported before an identity of
  // the wrong length.
  MLS_TRY(storage_json, required(root, "storage"));
  if (identity.empty() || identity.size() > kMaxSnapshotIdentityBytes) {
    return fail(ErrorCode::kInvalidArgument, "identity must be 1 to 256 bytes");
  }
  if (signer.empty() || signer.size() > kMaxSnapshotSignerBytes) {
    return fail(ErrorCode::kInvalidArgument, "signer_public must be 1 to 256 bytes");
  }
  if (!storage_json->is_array()) return fail(ErrorCode::kInvalidArgument, "storage: expected an array");
  if (storage_json->size() > kMaxSnapshotEntries) {
    return fail(ErrorCode::kInvalidArgument, "storage holds more than 4096 entries");
  }
  for (const Json& entry : *storage_json) {
    if (!entry.is_array() || entry.size() != 2) {
      return fail(ErrorCode::kInvalidArgument, "storage: expected [key, value] pairs");
    }
    MLS_TRY(key, read_byte_array(entry[0], "storage key"));
    MLS_TRY(value, read_byte_array(entry[1], "storage value"));
    // A key must not be empty, while an empty value is allowed.
    if (key.empty() || key.size() > kMaxSnapshotKeyBytes) {
      return fail(ErrorCode::kInvalidArgument, "storage key must be 1 to 4096 bytes");
    }
    if (value.size() > kMaxSnapshotValueBytes) {
      return fail(ErrorCode::kInvalidArgument, "storage value exceeds 1048576 bytes");
    }
    out.storage.emplace_back(std::move(key), std::move(value));
  }
  auto group = root.find("group_id");
  // An absent field and an explicit null both leave group_id unset; anything else must be a byte
  // array.
  if (group != root.end() && !group->is_null()) {
    MLS_TRY(group_id, read_byte_array(*group, "group_id"));
    out.group_id = std::move(group_id);
  }
  out.identity = std::move(identity);
  out.signer_public = std::move(signer);
  return out;
}

}  // namespace mirvak::mobile_protocol
