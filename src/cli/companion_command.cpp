// The companion subcommands that change the enrollment: connect, revoke and rotate-key.
#include "cli/companion_command.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "adapters/detail/posix_file.hpp"
#include "adapters/session_lock.hpp"
#include "app/companion/transport/connection_plan.hpp"
#include "app/companion/transport/enrollment_client.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/revocation.hpp"
#include "app/config/headless_opts.hpp"
#include "cli/companion_config_edit.hpp"
#include "cli/companion_qr.hpp"
#include "cli/companion_state.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::cli {
namespace {

namespace transport = app::companion::transport;
using kernel::ports::Secret;

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

constexpr std::string_view kTokenKeyPrefix = "desktop-token-";

enum class Forget { identities, identities_and_host_secrets };

// Once a state naming `state.identity_key_id` is durable, the identity secrets it replaced have no use
// left: `replaced` (what the earlier state named), and any other the folder holds, which a kill before
// an earlier state was written left unnamed. After `connect` has also written the configuration naming
// its token, the desktop tokens and pairing windows of every other host id go too (an earlier
// enrollment's, or a killed one's); `rotate-key` leaves them, as a configuration may still name them.
std::expected<void, std::string> forget_replaced_secrets(const transport::FileCompanionIdentityStore& store,
                                                         const CompanionState& state, std::string_view replaced,
                                                         Forget what) {
  std::vector<std::string> gone = store.identity_key_ids();
  if (replaced.starts_with("desktop-") && transport::is_valid_key_id(replaced)) gone.emplace_back(replaced);
  if (what == Forget::identities_and_host_secrets) {
    const std::string window_prefix = transport::enrollment_window_key_id("");
    for (const std::string_view prefix : {kTokenKeyPrefix, std::string_view(window_prefix)}) {
      std::ranges::move(store.key_ids_with_prefix(prefix), std::back_inserter(gone));
    }
  }
  const std::string window = transport::enrollment_window_key_id(state.host_id);
  for (const auto& id : gone) {
    if (id == state.identity_key_id || id == state.desktop_token_key_id || id == window) continue;
    if (auto removed = store.remove(id); !removed) return std::unexpected(removed.error().message());
  }
  return {};
}

// The temporaries of the enrollment files a kill left in the home (a copy of the state, of the
// configuration) and of the secrets. Call holding "companion.lock": nobody writes them meanwhile.
void remove_enrollment_temporaries(const std::filesystem::path& home,
                                   const transport::FileCompanionIdentityStore& store) {
  store.remove_temporaries();
  std::error_code ec;
  std::filesystem::directory_iterator it(home, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view prefix : {".companion-", ".config-"}) {
      if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
      const std::string_view id = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
      struct stat st {};
      if (kernel::util::is_canonical_uuid_text(id) && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::unlink(it->path().c_str());
      }
    }
  }
}

// The port is run_companion_in's caller's, which awaits the whole command; so for revoke.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<std::string, std::string>> connect(
    std::string bridge, std::filesystem::path state_path, transport::FileCompanionIdentityStore store,
    transport::HostEnrollmentPort& port) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (auto plan = transport::CompanionConnectionPlan::make(bridge, "pending-enrollment"); !plan)
    co_return std::unexpected(plan.error().message());
  // The secrets an earlier enrollment named go once the new state is on disk.
  std::string replaced;
  if (auto earlier = CompanionState::load(state_path)) replaced = earlier->identity_key_id;
  auto identity = store.create_or_rotate(kernel::util::uuid_v7());
  if (!identity) co_return std::unexpected(identity.error().message());
  Secret one_time = transport::generate_secret();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t expires_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + 300;

  auto enrolling = port.enroll_host(bridge, identity->fingerprint, one_time, expires_at);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(enrolled.error().message());
  const std::string token_key = std::string(kTokenKeyPrefix) + enrolled->hostId;
  if (auto stored = store.store(token_key, enrolled->desktopToken); !stored)
    co_return std::unexpected(stored.error().message());
  // The pairing window lives beside the secrets, so the runtimes admit a new phone only inside it.
  if (auto window =
          store.store(transport::enrollment_window_key_id(enrolled->hostId), Secret(std::to_string(expires_at)));
      !window) {
    co_return std::unexpected(window.error().message());
  }

  CompanionState state;
  state.bridge_url = bridge;
  state.host_id = enrolled->hostId;
  state.desktop_fingerprint = identity->fingerprint;
  state.identity_key_id = identity->key_id;
  state.desktop_endpoint_id = enrolled->desktopEndpointId;
  state.mobile_endpoint_id = enrolled->mobileEndpointId;
  state.desktop_token_key_id = token_key;
  state.key_generation = 1;
  if (auto written = CompanionState::write(state, state_path); !written) co_return std::unexpected(written.error());
  auto home = home_for(state_path);
  if (!home) co_return std::unexpected(std::move(home.error()));
  if (auto persisted =
          persist_config(*home, bridge, state.host_id, state.desktop_endpoint_id, state.mobile_endpoint_id, token_key);
      !persisted) {
    co_return std::unexpected(persisted.error());
  }
  if (auto forgotten = forget_replaced_secrets(store, state, replaced, Forget::identities_and_host_secrets);
      !forgotten) {
    co_return std::unexpected(forgotten.error());
  }

  const std::string payload =
      enrollment_payload(bridge, state.desktop_endpoint_id, state.desktop_fingerprint, expires_at, state.host_id,
                         state.mobile_endpoint_id, one_time.expose());
  auto code = encode_qr(payload);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return "Scan this enrollment code with mirvak iOS:\n" + render_qr(*code) + "\n" + payload;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<std::string, std::string>> revoke(
    std::string device_id, std::filesystem::path state_path, transport::FileCompanionIdentityStore store,
    transport::HostEnrollmentPort& port) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (is_blank(device_id)) co_return std::unexpected(std::string("device id must not be empty"));
  auto state = CompanionState::load(state_path);
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto token = store.load(state->desktop_token_key_id);
  if (!token) co_return std::unexpected(token.error().message());
  auto revoking = port.revoke_device(state->bridge_url, state->host_id, device_id, std::move(*token));
  auto revoked = co_await std::move(revoking);
  if (!revoked) co_return std::unexpected(revoked.error().message());

  if (std::find(state->revoked_devices.begin(), state->revoked_devices.end(), device_id) ==
      state->revoked_devices.end()) {
    state->revoked_devices.push_back(device_id);
  }
  // A running companion runtime watches this file: from its next look on, nothing from the device
  // is read and its group is dropped.
  if (auto written = CompanionState::write(*state, state_path); !written) {
    // The bridge has revoked it already; the same command again records it (the bridge takes it twice).
    co_return std::unexpected("the bridge revoked " + device_id + ", but " + state_path.string() +
                              " does not record it yet: " + written.error() + "\nrun `mirvak companion revoke " +
                              device_id + "` again once the home can be written, to record it there");
  }
  // The paired phone is the configured mobile endpoint: its group, its pinned key and any open
  // enrollment window go, so it can come back only through a new `companion connect`.
  if (device_id == state->mobile_endpoint_id) {
    if (auto forgotten = transport::forget_paired_phone(store, state->host_id, state->desktop_endpoint_id);
        !forgotten) {
      co_return std::unexpected(forgotten.error().message());
    }
  }
  co_return "revoked " + device_id;
}

}  // namespace

std::string enrollment_payload(std::string_view bridge_url, std::string_view desktop_endpoint_id,
                               std::string_view desktop_fingerprint, std::uint64_t expires_at, std::string_view host_id,
                               std::string_view mobile_endpoint_id, std::string_view one_time_secret) {
  nlohmann::json j;  // a sorted map: keys come out in byte order
  j["bridgeUrl"] = bridge_url;
  j["desktopEndpointId"] = desktop_endpoint_id;
  j["desktopFingerprint"] = desktop_fingerprint;
  j["expiresAt"] = expires_at;
  j["hostId"] = host_id;
  j["mobileEndpointId"] = mobile_endpoint_id;
  j["oneTimeSecret"] = one_time_secret;
  j["protocolVersion"] = "mobile-v1";
  return j.dump();
}

std::expected<void, std::string> persist_config(const std::filesystem::path& home, std::string_view bridge_url,
                                                std::string_view host_id, std::string_view desktop_endpoint_id,
                                                std::string_view mobile_endpoint_id,
                                                std::string_view desktop_token_key_id) {
  const std::filesystem::path path = home / "config.toml";
  std::string original;
  toml::table root;
  std::error_code ec;
  // Absent or unreadable metadata: start from an empty table.
  (void)std::filesystem::symlink_status(path, ec);
  if (!ec) {
    // The user's own file may be a link; it is still never waited on nor read as anything but a file.
    auto in = kernel::util::open_regular_file(path, kernel::util::FileAccess::read, kernel::util::FinalLink::follow);
    if (!in) return std::unexpected("read " + path.string() + ": " + in.error().text);
    if (!adapters::detail::read_all(in->get(), original)) {
      return std::unexpected("read " + path.string() + ": " + std::strerror(errno));
    }
    try {
      root = toml::parse(original, path.string());
    } catch (const toml::parse_error& e) {
      return std::unexpected(std::string(e.description()));
    }
  }
  const CompanionKey keys[] = {{"bridge_url", bridge_url},
                               {"host_id", host_id},
                               {"desktop_endpoint_id", desktop_endpoint_id},
                               {"mobile_endpoint_id", mobile_endpoint_id},
                               {"desktop_token_key_id", desktop_token_key_id}};
  // The document as it must read afterwards.
  toml::table companion;
  if (auto* existing = root.get_as<toml::table>("companion")) companion = std::move(*existing);
  root.erase("companion");
  for (const auto& [key, value] : keys) companion.insert_or_assign(key, std::string(value));
  root.insert_or_assign("companion", std::move(companion));

  // The user's own lines stay as written: only the companion table's keys are edited in the text,
  // and the edit is used only when it reads back as exactly that document.
  std::optional<std::string> bytes;
  if (auto edited = set_companion_keys(original, keys)) {
    try {
      if (toml::parse(*edited, path.string()) == root) bytes = std::move(*edited);
    } catch (const toml::parse_error&) {
    }
  }
  if (!bytes) {
    std::ostringstream out;
    out << toml::toml_formatter(root);
    bytes = out.str();
  }

  if (auto made = kernel::util::create_dir_private_if_missing(home); !made) {
    return std::unexpected(made.error().code ? made.error().code.message() : made.error().cause);
  }
  auto replaced =
      replace_private_file(path, ".config-" + kernel::util::uuid_v7() + ".tmp", *bytes, ReplaceErrorForm::CauseOnly);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return {};
}

std::expected<std::string, std::string> rotate_key(const std::filesystem::path& state_path,
                                                   const transport::FileCompanionIdentityStore& store) {
  auto state = CompanionState::load(state_path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (is_blank(state->host_id)) return std::unexpected(std::string("host id must not be empty"));
  // Under a name of its own: the secret the state names stays whole until a state naming the new one
  // is on disk, so a kill at any point leaves the old pair or the new one.
  auto identity = store.create_or_rotate(kernel::util::uuid_v7());
  if (!identity) return std::unexpected(identity.error().message());
  const std::string replaced = state->identity_key_id;
  state->desktop_fingerprint = identity->fingerprint;
  state->identity_key_id = identity->key_id;
  if (state->key_generation != std::numeric_limits<std::uint64_t>::max()) ++state->key_generation;
  if (auto written = CompanionState::write(*state, state_path); !written) return std::unexpected(written.error());
  if (auto forgotten = forget_replaced_secrets(store, *state, replaced, Forget::identities); !forgotten) {
    return std::unexpected(forgotten.error());
  }
  return "rotated key generation " + std::to_string(state->key_generation);
}

void clear_enrollment_leftovers(const std::filesystem::path& home) {
  // An enrollment command that runs now clears them itself.
  const auto enrollment = adapters::lock_file_now(home / "companion.lock", /*exclusive=*/true);
  if (!enrollment) return;
  remove_enrollment_temporaries(home, transport::FileCompanionIdentityStore(home / "secrets" / "companion"));
}

// Awaited by the port's owner.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_in(
    CompanionSub sub, std::filesystem::path home, transport::HostEnrollmentPort& bridge,
    kernel::async::BlockingHandle blocking) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // A home made here is private; the lock below reports whatever keeps it from being made.
  (void)kernel::util::create_dir_private_if_missing(home);
  adapters::FsLock lock(home / "companion.lock", blocking);
  auto acquiring = lock.acquire(kernel::ports::LockMode::Exclusive);
  auto guard = co_await std::move(acquiring);
  if (!guard) co_return std::unexpected(guard.error().to_string());
  const std::filesystem::path state_path = home / "companion.json";
  const transport::FileCompanionIdentityStore store(home / "secrets" / "companion");
  remove_enrollment_temporaries(home, store);

  std::expected<std::string, std::string> result = std::unexpected(std::string());
  if (auto* c = std::get_if<companion::Connect>(&sub)) {
    auto running = connect(c->bridge, state_path, store, bridge);
    result = co_await std::move(running);
  } else if (auto* r = std::get_if<companion::Revoke>(&sub)) {
    auto running = revoke(r->device_id, state_path, store, bridge);
    result = co_await std::move(running);
  } else if (std::holds_alternative<companion::RotateKey>(sub)) {
    result = rotate_key(state_path, store);
  } else {
    result = std::unexpected(std::string("companion serve must not acquire the enrollment state lock"));
  }
  co_await (*guard)->release();
  co_return result;
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_companion(CompanionSub sub, RunEnv env) {
  transport::BridgeEnrollmentClient client(env.blocking);
  auto running = run_companion_in(std::move(sub), app::default_home(), client, env.blocking);
  co_return co_await std::move(running);
}

}  // namespace mirvak::cli
