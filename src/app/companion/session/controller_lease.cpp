// The controller lease: reading, the holder changes and their persistence.
#include "app/companion/session/controller_lease.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::companion::session {

namespace json = kernel::json;

// Keeps one record of who controls a session and moves it between the desktop and a phone. Opening
// reads the stored record or writes a fresh one; after that, each change of holder builds the next
// record under the mutex, persists it and then replaces the copy in memory. Phone calls carry the
// version the phone last saw, so one acting on an earlier holder is refused. All reading goes
// through one function whose fault is kept apart from the final message, so a damaged file can
// either fail an open or be moved aside with its reason.
MIRVAK_JSON_DECLARE(ControllerLeaseSnapshot) {
  // Built on the first call and then reused; a function-local static is initialised once even when
  // threads race to it. The quoted names are the keys on disk, so renaming one makes the leases
  // already stored unreadable.
  static const auto schema = json::record<ControllerLeaseSnapshot>(
      "ControllerLeaseSnapshot", {json::field<&ControllerLeaseSnapshot::holder_kind>("holderKind"),
                                  json::field<&ControllerLeaseSnapshot::holder_client_id>("holderClientId"),
                                  json::field<&ControllerLeaseSnapshot::controller_version>("controllerVersion")});
  return schema;
}

namespace {

// At this version change_to refuses, because adding one would wrap to 0, which read_lease_file
// rejects as invalid.
constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint64_t>::max();
// A lease is three short fields; anything larger is not one.
constexpr std::uint64_t kMaxLeaseBytes = 64 * 1024;

ControllerLeaseSnapshot desktop_at(std::uint64_t version) { return {"desktop", kDesktopClientId, version}; }

// Accepts 1 to 128 bytes, not characters: 64 two-byte characters already fill the limit. Other
// bytes from 0x80 up pass without a check that they form valid UTF-8.
bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Control characters by code point: C0, DEL and the C1 range (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 32 || c == 127) return false;
    // U+0085 is stored as C2 85 and is refused, while U+00A9, stored as C2 A9, passes. The bound
    // keeps the look-ahead inside the string.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, app::Error> ControllerLeaseAuthority::write_lease_file(const std::filesystem::path& path,
                                                                           std::string_view bytes) {
  const auto parent = path.parent_path();
  // A bare file name has an empty parent path; it is refused here instead of being written into
  // the current directory.
  if (parent.empty()) return fail_with(ErrorCode::Failed, "controller lease has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail_with(ErrorCode::Io, "mkdir " + parent.string() + ": " + ec.message());
  kernel::util::PrivateWriteOptions options;
  // The random part keeps two writers in one folder from sharing a temporary file. The argument
  // passed in is not needed.
  options.temp_name = [](std::string_view) { return ".controller-lease-" + kernel::util::random_uuid_v4() + ".tmp"; };
  auto written = kernel::util::write_private_file_atomic(path, bytes, options);
  if (!written) return fail_with(ErrorCode::Io, written.error().to_string());
  return {};
}

namespace {

// The lease's own words first, then its file and the way out: a lease moved aside is made again, held
// by the desktop, when the session next opens.
app::Error damaged_lease(ErrorCode code, const std::string& words, const std::filesystem::path& path) {
  return app::Error(code, words + ": " + path.string() + " does not read as a controller lease; move it aside, and the "
                                                    "desktop controls the session when it next opens");
}

// What is wrong with a stored lease, in the lease's own words.
struct LeaseFault {
  // Io when the path could not be looked up or read, InvalidRecord when its content was read but
  // is not a lease.
  ErrorCode code;
  std::string words;
};

/// The stored lease; none when the folder has no lease file.
std::expected<std::optional<ControllerLeaseSnapshot>, LeaseFault> read_lease_file(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // The lookup does not follow links, so a dangling link counts as present and goes on to the read
  // below. Were it taken for absent, open would write a fresh lease over it. A missing folder also
  // ends here as no lease.
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(LeaseFault{ErrorCode::Io, ec.message()});
  auto bytes = kernel::util::read_regular_file_prefix(path.string(), kMaxLeaseBytes, kernel::util::FinalLink::refuse);
  if (!bytes) return std::unexpected(LeaseFault{ErrorCode::Io, bytes.error()});
  // A cut-off prefix is refused before parsing, so the parser sees whole files only.
  if (bytes->truncated)
    return std::unexpected(LeaseFault{ErrorCode::InvalidRecord, "stored controller lease is invalid"});
  auto lease = json::from_json<ControllerLeaseSnapshot>(bytes->bytes);
  if (!lease) return std::unexpected(LeaseFault{ErrorCode::InvalidRecord, lease.error().message});
  // These rules are beyond what the schema expresses. Versions start at 1 and only rise, so 0
  // cannot come from a lease written here.
  if ((lease->holder_kind != "desktop" && lease->holder_kind != "mobile") || lease->holder_client_id.empty() ||
      lease->controller_version == 0) {
    return std::unexpected(LeaseFault{ErrorCode::InvalidRecord, "stored controller lease is invalid"});
  }
  return std::move(*lease);
}

// Adds the path and the advice to the fault for open and peek. set_aside_damaged calls
// read_lease_file directly, since it needs the bare words.
std::expected<std::optional<ControllerLeaseSnapshot>, app::Error> read_stored_lease(const std::filesystem::path& path) {
  auto read = read_lease_file(path);
  if (!read) return std::unexpected(damaged_lease(read.error().code, read.error().words, path));
  return std::move(*read);
}

}  // namespace

std::expected<std::unique_ptr<ControllerLeaseAuthority>, app::Error> ControllerLeaseAuthority::open(
    const std::filesystem::path& session_folder, PersistFn persist) {
  if (!persist) persist = &ControllerLeaseAuthority::write_lease_file;
  auto path = session_folder / kControllerLeaseFileName;
  auto stored = read_stored_lease(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The first star opens the expected, the second the optional inside it. A stored lease is taken
  // as it stands, without a write, so its version carries on across restarts.
  if (*stored)
    return std::make_unique<ControllerLeaseAuthority>(std::move(path), std::move(**stored), std::move(persist));
  auto fresh = desktop_at(1);
  auto text = json::to_json(fresh);
  if (!text) return fail_with(ErrorCode::Failed, text.error().message);
  // The fresh lease is stored before the object exists, so a failed write yields an error and no
  // authority over an unsaved lease.
  if (auto written = persist(path, *text); !written) return std::unexpected(written.error());
  return std::make_unique<ControllerLeaseAuthority>(std::move(path), std::move(fresh), std::move(persist));
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::peek(
    const std::filesystem::path& session_folder) {
  auto stored = read_stored_lease(session_folder / kControllerLeaseFileName);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->value_or(desktop_at(1));
}

std::expected<std::optional<ControllerLeaseAuthority::SetAsideLease>, app::Error>
ControllerLeaseAuthority::set_aside_damaged(const std::filesystem::path& session_folder, const SetAside& set_aside) {
  const auto path = session_folder / kControllerLeaseFileName;
  auto read = read_lease_file(path);
  // An absent file is also a successful read, holding no lease, so set_aside is called only after
  // a fault of either code.
  if (read) return std::nullopt;
  auto aside = set_aside(path);
  if (!aside) return std::unexpected(std::move(aside.error()));
  return SetAsideLease{path.string() + " does not read as a controller lease (" + read.error().words + ")",
                       std::move(*aside)};
}

std::expected<void, app::Error> ControllerLeaseAuthority::check_request_mobile(const ControllerLeaseSnapshot& lease,
                                                                               std::string_view client_id,
                                                                               std::uint64_t expected_version) {
  if (!valid_client_id(client_id)) return fail_with(ErrorCode::Failed, "invalid controller client identity");
  // Two phones that both saw version 4 cannot both win: the first request moves the lease to 5,
  // and the second, still carrying 4, is refused.
  if (expected_version != lease.controller_version) {
    return fail_with(ErrorCode::Failed, "staleController: controller version changed");
  }
  return {};
}

std::expected<void, app::Error> ControllerLeaseAuthority::check_holds_mobile(const ControllerLeaseSnapshot& lease,
                                                                             std::string_view client_id,
                                                                             std::uint64_t version) {
  // The client id alone is not enough. A phone granted version 2, displaced at 3 and granted again
  // at 4 can no longer act with the 2 it held before.
  if (version != lease.controller_version || lease.holder_kind != "mobile" || lease.holder_client_id != client_id) {
    return fail_with(ErrorCode::Failed, "staleController: this client no longer controls the Session");
  }
  return {};
}

ControllerLeaseSnapshot ControllerLeaseAuthority::snapshot() const {
  std::lock_guard lock(mu_);
  return lease_;
}

// Callers must already hold mu_, which is not recursive, so this takes no lock. The persist
// function runs with the mutex held and must not call back into this object.
std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::change_to(std::string kind,
                                                                                       std::string client) {
  if (lease_.controller_version == kMaxVersion) return fail_with(ErrorCode::Failed, "controller version exhausted");
  ControllerLeaseSnapshot next{std::move(kind), std::move(client), lease_.controller_version + 1};
  auto text = json::to_json(next);
  if (!text) return fail_with(ErrorCode::Failed, text.error().message);
  // Everything that can fail comes before the assignment to lease_, so an error leaves holder and
  // version untouched.
  if (auto written = persist_(path_, *text); !written) return std::unexpected(written.error());
  lease_ = next;
  return next;
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::take_desktop() {
  std::lock_guard lock(mu_);
  // No write and no new version when nothing changes, so versions already handed out stay valid.
  if (lease_.holder_kind == "desktop") return lease_;
  return change_to("desktop", kDesktopClientId);
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::authorize_desktop() const {
  std::lock_guard lock(mu_);
  if (lease_.holder_kind == "desktop") return lease_;
  return fail_with(ErrorCode::Failed, "observerMode: mobile currently controls this Session");
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::request_mobile(
    std::string_view client_id, std::uint64_t expected_version) {
  std::lock_guard lock(mu_);
  if (auto allowed = check_request_mobile(lease_, client_id, expected_version); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The holder asking again at the current version gets the same lease back. The version check
  // came first, so a phone that sent 3, was granted 4 and repeats the 3 is told it is stale.
  if (lease_.holder_kind == "mobile" && lease_.holder_client_id == client_id) return lease_;
  return change_to("mobile", std::string(client_id));
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::release_mobile(std::string_view client_id,
                                                                                            std::uint64_t version) {
  std::lock_guard lock(mu_);
  if (auto held = check_holds_mobile(lease_, client_id, version); !held)
    return std::unexpected(std::move(held.error()));
  // The version rises on release too, so the phone's old version stops working at once.
  return change_to("desktop", kDesktopClientId);
}

std::expected<ControllerLeaseSnapshot, app::Error> ControllerLeaseAuthority::authorize_mobile(
    std::string_view client_id, std::uint64_t version) const {
  std::lock_guard lock(mu_);
  if (auto held = check_holds_mobile(lease_, client_id, version); !held)
    return std::unexpected(std::move(held.error()));
  return lease_;
}

}  // namespace mirvak::app::companion::session
