// The enrollment serve runs on: the state, the identity secret it names and the configuration alike.
#include "cli/serve_enrollment.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include <sodium/utils.h>

#include "app/companion/transport/identity_store.hpp"
#include "cli/companion_state.hpp"
#include "kernel/util/hex.hpp"

namespace mirvak::cli {
namespace {

std::string serve_refusal(const std::string& fault) {
  return "companion serve refused: " + fault + "; run `mirvak companion connect` to enrol this desktop again";
}

// The secret's 64 hex digits as 32 bytes; none when it holds anything else.
std::optional<std::array<unsigned char, 32>> whole_identity_secret(std::string_view hex) {
  std::array<unsigned char, 32> raw{};
  if (hex.size() != raw.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int high = kernel::util::hex_digit_value(hex[2 * i]);
    const int low = kernel::util::hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      sodium_memzero(raw.data(), raw.size());
      return std::nullopt;
    }
    raw[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return raw;
}

std::expected<void, std::string> check_serve_identity(const std::filesystem::path& home, const std::filesystem::path& path,
                                                const CompanionState& state) {
  const app::companion::transport::FileCompanionIdentityStore store(home / "secrets" / "companion");
  auto key = store.key_file_path(state.identity_key_id);
  if (!key) return std::unexpected(path.string() + " names no identity secret");
  auto secret = store.load(state.identity_key_id);
  if (!secret) {
    if (secret.error().code() != app::ErrorCode::InvalidRecord) return std::unexpected(secret.error().message());
    return std::unexpected("identity secret " + key->string() + " holds no whole secret");
  }
  auto raw = whole_identity_secret(secret->expose());
  if (!raw) return std::unexpected("identity secret " + key->string() + " holds no whole secret");
  const std::string fingerprint = app::companion::transport::identity_fingerprint(*raw);
  sodium_memzero(raw->data(), raw->size());
  if (fingerprint != state.desktop_fingerprint) {
    return std::unexpected("identity secret " + key->string() + " is not the one " + path.string() +
                           " records: its fingerprint differs");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_serve_enrollment(const std::filesystem::path& home,
                                                        const app::CompanionOpts& configured) {
  const std::filesystem::path path = home / "companion.json";
  auto state = CompanionState::load(path);
  if (!state) return std::unexpected(serve_refusal(state.error()));
  if (auto identity = check_serve_identity(home, path, *state); !identity) return std::unexpected(serve_refusal(identity.error()));
  for (const auto& [key, recorded, named] :
       {std::tuple{"bridge_url", &state->bridge_url, &configured.bridge_url},
        std::tuple{"host_id", &state->host_id, &configured.host_id},
        std::tuple{"desktop_endpoint_id", &state->desktop_endpoint_id, &configured.desktop_endpoint_id},
        std::tuple{"mobile_endpoint_id", &state->mobile_endpoint_id, &configured.mobile_endpoint_id},
        std::tuple{"desktop_token_key_id", &state->desktop_token_key_id, &configured.desktop_token_key_id}}) {
    if (*recorded == *named) continue;
    return std::unexpected(serve_refusal(path.string() + " and " + (home / "config.toml").string() +
                                   " name different enrollments: " + key + " is \"" + *recorded + "\" in the one, \"" +
                                   *named + "\" in the other"));
  }
  return {};
}

}  // namespace mirvak::cli
