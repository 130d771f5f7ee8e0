// The enrollment serve runs on: the state, the identity secret it names and the configuration alike.
#include "cli/serve_enrollment.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>

#include <sys/stat.h>

#include "app/companion/transport/enrolled_identity.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/config/store_modes.hpp"
#include "cli/companion_state.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::cli {
namespace {

// `move_aside`: what stands at the path would stop `companion connect` from writing there too. The
// command carries the bridge the configuration names, so that it works as typed.
std::string serve_refusal(const std::string& fault, std::string_view bridge_url, bool move_aside = false) {
  return "companion serve refused: " + fault + (move_aside ? "; move it aside, then run" : "; run") + " `" +
         app::companion::transport::connect_command_line(bridge_url) + "` to enrol this desktop again";
}

// The desktop token every connection to the bridge carries: one that is gone, empty or holds what no
// header can carry would fail each connection alike, so serve says so, naming the file, before it starts.
std::expected<void, std::string> check_serve_token(const std::filesystem::path& home, const std::string& key_id,
                                                   std::string_view bridge_url) {
  const app::companion::transport::FileCompanionIdentityStore store(home / "secrets" / "companion");
  auto path = store.key_file_path(key_id);
  if (!path) return std::unexpected(serve_refusal("the configured desktop token key id is invalid", bridge_url));
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::unexpected(serve_refusal("desktop token " + path->string() + " is missing", bridge_url));
    }
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(serve_refusal(
        "desktop token " + path->string() + " is not a regular file (" + kernel::util::file_kind_text(st.st_mode) + ")",
        bridge_url, /*move_aside=*/true));
  } else if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        serve_refusal("desktop token " + path->string() + " is group/world accessible", bridge_url,
                      /*move_aside=*/true));
  } else if (st.st_size == 0) {
    return std::unexpected(serve_refusal("desktop token " + path->string() + " is empty", bridge_url));
  }
  auto token = app::companion::transport::load_desktop_token(store, key_id);
  if (!token) return std::unexpected(serve_refusal(token.error().message(), bridge_url));
  return {};
}

std::expected<void, std::string> check_serve_identity(const std::filesystem::path& home, const std::filesystem::path& path,
                                                      const CompanionState& state) {
  if (auto fault = app::companion::transport::enrolled_identity_fault(home, path, state.identity_key_id,
                                                                      state.desktop_fingerprint)) {
    return std::unexpected(std::move(*fault));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_serve_enrollment(const std::filesystem::path& home,
                                                        const app::CompanionOpts& configured) {
  // A secret opened to others is closed again; one this user cannot read names the step that gives it
  // back, which keeps the pairing where enrolling again would make a new identity.
  auto settled = app::config::settle_store(home / "secrets");
  if (!settled) {
    return std::unexpected("companion serve refused: " + settled.error().text + "; once `" + settled.error().step +
                           "` gives it back to this user, run it again");
  }
  for (const auto& note : *settled) {
    std::fputs(kernel::ports::sanitize_terminal_text("[mirvak] " + note + "\n", /*keep_line_feeds=*/true).c_str(),
               stderr);
  }
  std::fflush(stderr);
  const std::filesystem::path path = home / "companion.json";
  auto state = CompanionState::load(path);
  const std::string& bridge = configured.bridge_url;
  if (!state) return std::unexpected(serve_refusal(state.error(), bridge));
  if (auto identity = check_serve_identity(home, path, *state); !identity) {
    return std::unexpected(serve_refusal(identity.error(), bridge));
  }
  for (const auto& [key, recorded, named] :
       {std::tuple{"bridge_url", &state->bridge_url, &configured.bridge_url},
        std::tuple{"host_id", &state->host_id, &configured.host_id},
        std::tuple{"desktop_endpoint_id", &state->desktop_endpoint_id, &configured.desktop_endpoint_id},
        std::tuple{"mobile_endpoint_id", &state->mobile_endpoint_id, &configured.mobile_endpoint_id},
        std::tuple{"desktop_token_key_id", &state->desktop_token_key_id, &configured.desktop_token_key_id}}) {
    if (*recorded == *named) continue;
    return std::unexpected(serve_refusal(path.string() + " and " + (home / "config.toml").string() +
                                   " name different enrollments: " + key + " is \"" + *recorded + "\" in the one, \"" +
                                   *named + "\" in the other",
                                         bridge));
  }
  return check_serve_token(home, configured.desktop_token_key_id, bridge);
}

}  // namespace mirvak::cli
