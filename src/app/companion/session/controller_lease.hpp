// Who controls a companion-attached session: the desktop or one phone client, kept in
// "controller-lease.json" so that it survives restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::app::companion::session {

inline constexpr const char* kControllerLeaseFileName = "controller-lease.json";
inline constexpr const char* kDesktopClientId = "desktop";

/// The lease, also the file's JSON object: "holderKind", "holderClientId", "controllerVersion".
/// Reading ignores keys it does not list; all three are required.
struct ControllerLeaseSnapshot {
  /// "desktop" or "mobile".
  std::string holder_kind;
  /// "desktop", or the phone client's id.
  std::string holder_client_id;
  /// Starts at 1 and rises by one at every change of holder.
  std::uint64_t controller_version = 0;
  friend bool operator==(const ControllerLeaseSnapshot&, const ControllerLeaseSnapshot&) = default;
};
MIRVAK_JSON_DECLARE(ControllerLeaseSnapshot);

/// Thread safety: every operation holds the lease's mutex for its whole length. A change is written
/// to the file before it takes effect; a failed write leaves the lease as it was.
class ControllerLeaseAuthority {
 public:
  /// Replaces the file with the given bytes (tests inject failures here).
  using PersistFn = std::function<std::expected<void, app::Error>(const std::filesystem::path&, std::string_view)>;

  /// Reads "controller-lease.json" in the folder. Absent: desktop at version 1, written at once.
  /// Errors: the system's text, the parser's text, or "stored controller lease is invalid".
  [[nodiscard]] static std::expected<std::unique_ptr<ControllerLeaseAuthority>, app::Error> open(
      const std::filesystem::path& session_folder, PersistFn persist = {});

  /// The lease stored in the folder, read without writing anything: no file reads as the fresh
  /// lease (the desktop at version 1). Errors as for `open`.
  [[nodiscard]] static std::expected<ControllerLeaseSnapshot, app::Error> peek(
      const std::filesystem::path& session_folder);
  /// Moves the file aside for the session to open with a fresh lease.
  using SetAside = std::function<std::expected<std::filesystem::path, app::Error>(const std::filesystem::path&)>;
  /// What a lease set aside was, and where it went.
  struct SetAsideLease {
    /// "{path} does not read as a controller lease ({the lease's own words})".
    std::string told;
    std::filesystem::path aside;
  };
  /// When the stored lease does not read as one (as `peek` finds: cut, empty, junk, or a folder, a FIFO or
  /// a link in its place), moves it aside with `set_aside`, so that `open` makes it again with the desktop
  /// in control. None when it reads or is absent; `set_aside`'s error when it cannot be moved.
  [[nodiscard]] static std::expected<std::optional<SetAsideLease>, app::Error> set_aside_damaged(
      const std::filesystem::path& session_folder, const SetAside& set_aside);
  /// Whether `request_mobile` would pass on this lease, with its messages.
  [[nodiscard]] static std::expected<void, app::Error> check_request_mobile(const ControllerLeaseSnapshot& lease,
                                                                            std::string_view client_id,
                                                                            std::uint64_t expected_version);
  /// Whether this phone holds the lease at this version (`authorize_mobile`, `release_mobile`).
  [[nodiscard]] static std::expected<void, app::Error> check_holds_mobile(const ControllerLeaseSnapshot& lease,
                                                                          std::string_view client_id,
                                                                          std::uint64_t version);

  [[nodiscard]] ControllerLeaseSnapshot snapshot() const;
  /// The desktop takes the lease back; unchanged when it holds it already.
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> take_desktop();
  /// The lease when the desktop holds it, else "observerMode: mobile currently controls this Session".
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> authorize_desktop() const;
  /// A phone asks for the lease at the version it saw ("staleController: controller version changed").
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> request_mobile(std::string_view client_id,
                                                                                  std::uint64_t expected_version);
  /// The holding phone hands the lease back to the desktop.
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> release_mobile(std::string_view client_id,
                                                                                  std::uint64_t version);
  /// The lease when this phone holds it at this version.
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> authorize_mobile(std::string_view client_id,
                                                                                    std::uint64_t version) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// The default persist: a hidden ".controller-lease-{id}.tmp" sibling renamed over the file.
  [[nodiscard]] static std::expected<void, app::Error> write_lease_file(const std::filesystem::path& path,
                                                                        std::string_view bytes);

  ControllerLeaseAuthority(std::filesystem::path path, ControllerLeaseSnapshot lease, PersistFn persist)
      : path_(std::move(path)), lease_(std::move(lease)), persist_(std::move(persist)) {}

 private:
  [[nodiscard]] std::expected<ControllerLeaseSnapshot, app::Error> change_to(std::string kind, std::string client);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  ControllerLeaseSnapshot lease_;
  PersistFn persist_;
};

}  // namespace mirvak::app::companion::session
