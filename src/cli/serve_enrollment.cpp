// The enrollment serve runs on: the state, the identity secret it names and the configuration alike.
#include "cli/serve_enrollment.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <tuple>

#include <sys/stat.h>

#include <sodium/utils.h>

#include "app/companion/transport/identity_store.hpp"
#include "cli/companion_state.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::cli {
namespace {

// `move_aside`: what stands at the path would stop `companion connect` from writing there too.
std::string serve_refusal(const std::string& fault, bool move_aside = false) {
  return "companion serve refused: " + fault + (move_aside ? "; move it aside, then run" : "; run") +
         " `mirvak companion connect` to enrol this desktop again";
}

// The desktop token every connection to the bridge carries: one that is gone, empty or holds what no
// header can carry would fail each connection alike, so serve says so, naming the file, before it starts.
std::expected<void, std::string> check_serve_token(const std::filesystem::path& home, const std::string& key_id) {
  const app::companion::transport::FileCompanionIdentityStore store(home / "secrets" / "companion");
  auto path = store.key_file_path(key_id);
  if (!path) return std::unexpected(serve_refusal("the configured desktop token key id is invalid"));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(serve_refusal("desktop token " + path->string() + " is missing"));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(serve_refusal(
        "desktop token " + path->string() + " is not a regular file (" + kernel::util::file_kind_text(st.st_mode) + ")",
        /*move_aside=*/true));
  } else if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        serve_refusal("desktop token " + path->string() + " is group/world accessible", /*move_aside=*/true));
  } else if (st.st_size == 0) {
    return std::unexpected(serve_refusal("desktop token " + path->string() + " is empty"));
  }
  auto token = app::companion::transport::load_desktop_token(store, key_id);
  if (!token) return std::unexpected(serve_refusal(token.error().message()));
  return {};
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
  return check_serve_token(home, configured.desktop_token_key_id);
}

}  // namespace mirvak::cli
