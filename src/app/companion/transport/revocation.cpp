// Forgetting the paired phone, and the revoked list read again whenever its file changed.
#include "app/companion/transport/revocation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/phone_pairing.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::transport {

// The first failed removal ends the loop and leaves the later keys in place. Calling it again is
// the way to finish, since keys already gone are no error.
std::expected<void, Error> forget_paired_phone(const FileCompanionIdentityStore& store, std::string_view host_id,
                                               std::string_view desktop_endpoint_id) {
  for (const std::string& key : {single_session_mls_state_key(host_id, desktop_endpoint_id),
                                 multi_session_mls_state_key(host_id, desktop_endpoint_id),
                                 paired_phone_key_id(host_id), enrollment_window_key_id(host_id)}) {
    if (!is_valid_key_id(key)) continue;  // an id the store could never have written
    if (auto removed = store.remove(key); !removed) return removed;
  }
  return {};
}

// Turns the stored hex back into key bytes before hashing, as admit_key_package hashed the bytes.
// Text that is not whole hex pairs gives an empty result, just as a missing pin does.
std::string pinned_phone_fingerprint(const FileCompanionIdentityStore& store, std::string_view host_id) {
  auto pinned = store.load(paired_phone_key_id(host_id));
  if (!pinned) return {};
  const std::string_view hex = pinned->expose();
  std::string raw;
  raw.reserve(hex.size() / 2);
  // Each pair of digits makes one byte: "4f" is 4 * 16 + 15 = 79. The bound i + 1 < size stops
  // before a lone last digit, and the odd length is rejected after the loop.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = kernel::util::hex_digit_value(hex[i]);
    const int lo = kernel::util::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    raw.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (raw.empty() || hex.size() % 2 != 0) return {};
  return kernel::util::sha256_hex(raw);
}

std::string unreadable_revocations(const std::filesystem::path& state_path, std::string_view why) {
  return "the revoked devices in " + state_path.string() + " cannot be read: " + std::string(why);
}

RevocationWatch::Standing RevocationWatch::standing() {
  struct stat st {};
  Stamp now;
  // The stamp is taken before the file is read. If the file is replaced in between, the older
  // stamp is kept, so the next call sees a difference and reads again; stamping after the read
  // could tie old contents to the new file.
  if (::stat(state_path_.c_str(), &st) == 0) {
    now.present = true;
    now.device = static_cast<std::uint64_t>(st.st_dev);
    now.inode = static_cast<std::uint64_t>(st.st_ino);
    now.size = static_cast<std::int64_t>(st.st_size);
    now.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    now.nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  }
  // read_once_ is needed because the stamp of an absent file equals the default one; without it
  // the first call would return the initial standing without a look at the list.
  if (read_once_ && now == stamp_) return standing_;
  const auto list = read_revoked_devices(state_path_);
  if (!list) {
    standing_ = Standing::unknown;
    unreadable_ = unreadable_revocations(state_path_, list.error());
  } else {
    standing_ = std::ranges::find(*list, device_id_) != list->end() ? Standing::revoked : Standing::allowed;
    unreadable_.clear();
  }
  stamp_ = now;
  read_once_ = true;
  return standing_;
}

}  // namespace mirvak::app::companion::transport
