// Capability documents, cache freshness and the provider's context digests.
#include "adapters/openai_compat/capability.hpp"

#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::adapters::openai_compat {

namespace ports = kernel::ports;

// All other fields stay at their defaults, so a profile returned early through here carries no
// capability document digest.
ModelContextProfile profile_with_resolution(ProfileResolution resolution) {
  ModelContextProfile profile;
  profile.resolution = resolution;
  return profile;
}

// A value of the wrong type and a string of the wrong length or alphabet give the same empty
// result, so callers cannot tell them apart.
std::optional<std::array<std::uint8_t, 32>> parse_artifact_sha256(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // This check keeps the index 2 * i + 1 in the loop below within the text, as it reaches 63 at
  // most.
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    // The -1 marker must be caught before the cast, which would turn it into a plausible byte.
    // Valid digits combine high first: "a7" gives 10 * 16 + 7 = 167.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

ModelContextProfile model_context_profile_from_document(std::string_view model, const nlohmann::json& listing) {
  // A listing that is no object, or whose "data" is missing or no array, resolves to invalid
  // rather than absent.
  const nlohmann::json* data = listing.is_object() && listing.contains("data") ? &listing.at("data") : nullptr;
  if (data == nullptr || !data->is_array()) return profile_with_resolution(ProfileResolution::invalid);
  const nlohmann::json* entry = nullptr;
  // Malformed items are skipped without rejecting the listing, and the first of several entries
  // with the same id wins.
  for (const nlohmann::json& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == model) {
      entry = &item;
      break;
    }
  }
  if (entry == nullptr) return profile_with_resolution(ProfileResolution::absent);
  auto caps_it = entry->find("mirvak_capabilities");
  if (caps_it == entry->end() || !caps_it->is_object()) return profile_with_resolution(ProfileResolution::absent);
  const nlohmann::json& caps = *caps_it;

  ModelContextProfile profile;
  // A value tree keeps its keys sorted, so its canonical text is the sorted compact form.
  const std::string canonical = kernel::json::value_text(caps).value_or(std::string());
  // Set before any check of the content, so a profile that ends up invalid still carries the
  // digest of the document that was rejected.
  profile.capability_document_digest =
      kernel::util::Sha256().update("mirvak/model-capability-document/v1").update_zero().update(canonical).finish();

  // The unsigned test comes first because an unsigned value above the int64 range could read as
  // negative. -1, 1.0 and 4294967296 all fail here and leave the field at its default.
  if (auto it = caps.find("schema_version"); it != caps.end() && it->is_number_integer() &&
                                             (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) &&
                                             it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    profile.schema_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  bool acceptable = true;
  // A missing key is accepted, but a present one that does not parse, JSON null included, makes
  // the whole document unacceptable.
  auto read_artifact = [&](const char* key, std::optional<std::array<std::uint8_t, 32>>& target) {
    auto it = caps.find(key);
    if (it == caps.end()) return;
    target = parse_artifact_sha256(*it);
    if (!target) acceptable = false;
  };
  read_artifact("model_artifact_sha256", profile.model_artifact_digest);
  read_artifact("tokenizer_artifact_sha256", profile.tokenizer_artifact_digest);

  ports::ReasoningWireFormat wire = ports::ReasoningWireFormat::structured_fields;
  if (auto it = caps.find("reasoning_wire_format"); it != caps.end() && it->is_string()) {
    const std::string& name = it->get_ref<const std::string&>();
    if (name == "tagged_content")
      wire = ports::ReasoningWireFormat::tagged_content;
    else if (name != "structured_fields")
      acceptable = false;
  }
  auto history = caps.find("reasoning_history");
  const bool preserve =
      history != caps.end() && history->is_string() && history->get_ref<const std::string&>() == "preserve_and_replay";
  // Reasoning history and wire format are written only on success; an invalid profile keeps their
  // defaults, though its version and artifact digests may be filled in.
  if (acceptable && profile.schema_version == 1u && preserve) {
    profile.reasoning_history = ports::ReasoningHistory::preserve_and_replay;
    profile.reasoning_wire_format = wire;
    profile.resolution = ProfileResolution::declared;
  } else {
    profile.resolution = ProfileResolution::invalid;
  }
  return profile;
}

bool capability_cache_entry_is_fresh(const CapabilityCacheEntry& entry, std::chrono::steady_clock::time_point now) {
  const auto ttl = entry.profile.resolution == ProfileResolution::declared
                       ? std::chrono::steady_clock::duration(kAcceptedProfileTtl)
                       : std::chrono::steady_clock::duration(kFallbackProfileTtl);
  // A time before the fetch counts as zero age, so the entry is fresh.
  const auto elapsed = now > entry.fetched_at ? now - entry.fetched_at : std::chrono::steady_clock::duration::zero();
  // The limit itself is stale: a declared entry passes at 299 s and fails at 300 s.
  return elapsed < ttl;
}

std::string trim_base_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string endpoint_class_digest(std::string_view base_url) {
  // Trimming first gives base URLs ending in "v1" and "v1/" the same digest.
  return kernel::util::tagged_digest("mirvak/openai-compatible-endpoint/v1", trim_base_url(base_url));
}

std::string request_options_digest(const std::optional<std::string>& reasoning_effort) {
  // The JSON quotes keep an effort spelled "null" distinct from an absent one, and the replace
  // handler substitutes invalid UTF-8 where dump would otherwise throw.
  const std::string text =
      reasoning_effort
          ? nlohmann::json(*reasoning_effort).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
          : "null";
  return kernel::util::tagged_digest("mirvak/openai-compatible-request-options/v1", text);
}

}  // namespace mirvak::adapters::openai_compat
