// Reading and replacing "companion.json".
#include "cli/companion_state.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adapters/detail/posix_file.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::cli {
namespace {

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// change it.
std::string os_error(int err) { return std::strerror(err); }

// Stops at the first problem, and its messages carry no path; load adds that. On failure `s` may
// be partly filled, so it must be dropped, as load does.
std::expected<void, std::string> read_fields(const nlohmann::json& j, CompanionState& s) {
  if (!j.is_object()) return std::unexpected(std::string("expected an object"));
  auto text = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return std::unexpected(std::string("missing field `") + key + "`");
      // An absent optional key leaves the slot as it was. A key that is present but null is not a
      // string and is refused.
      return {};
    }
    if (!it->is_string()) return std::unexpected(std::string("field `") + key + "` must be a string");
    out = it->get<std::string>();
    return {};
  };
  // The order here decides which of several missing fields is reported. A new text field needs an
  // entry both here and in encode_companion_state.
  for (auto [key, slot, required] :
       {std::tuple{"bridge_url", &s.bridge_url, true}, std::tuple{"host_id", &s.host_id, true},
        std::tuple{"desktop_fingerprint", &s.desktop_fingerprint, true},
        std::tuple{"identity_key_id", &s.identity_key_id, false},
        std::tuple{"desktop_endpoint_id", &s.desktop_endpoint_id, false},
        std::tuple{"mobile_endpoint_id", &s.mobile_endpoint_id, false},
        std::tuple{"desktop_token_key_id", &s.desktop_token_key_id, false}}) {
    if (auto r = text(key, *slot, required); !r) return r;
  }
  auto revoked = j.find("revoked_devices");
  // The list is required even when nothing is revoked; an empty array is accepted.
  if (revoked == j.end()) return std::unexpected(std::string("missing field `revoked_devices`"));
  if (!revoked->is_array()) return std::unexpected(std::string("field `revoked_devices` must be an array"));
  for (const auto& item : *revoked) {
    if (!item.is_string()) return std::unexpected(std::string("field `revoked_devices` must hold strings"));
    s.revoked_devices.push_back(item.get<std::string>());
  }
  auto generation = j.find("key_generation");
  if (generation == j.end()) return std::unexpected(std::string("missing field `key_generation`"));
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 are refused, and so is a
  // number above 64 bits, which it reads as floating point.
  if (!generation->is_number_unsigned())
    return std::unexpected(std::string("field `key_generation` must be an unsigned 64-bit integer"));
  s.key_generation = generation->get<std::uint64_t>();
  return {};
}

}  // namespace

std::expected<CompanionState, std::string> CompanionState::load(const std::filesystem::path& path) {
  auto file = adapters::detail::open_read(path);
  if (!file) return std::unexpected("read " + path.string() + ": " + file.error().text);
  std::string text;
  if (!adapters::detail::read_all(file->get(), text)) {
    return std::unexpected("read " + path.string() + ": " + os_error(errno));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("parse " + path.string() + ": " + e.what());
  }
  CompanionState s;
  // Can stand outside the try block because read_fields checks each value's type before converting
  // it.
  if (auto r = read_fields(j, s); !r) return std::unexpected("parse " + path.string() + ": " + r.error());
  return s;
}

std::string encode_companion_state(const CompanionState& s) {
  // The ordered variant keeps the keys in the order they are assigned; the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["bridge_url"] = s.bridge_url;
  j["host_id"] = s.host_id;
  j["desktop_fingerprint"] = s.desktop_fingerprint;
  j["identity_key_id"] = s.identity_key_id;
  j["desktop_endpoint_id"] = s.desktop_endpoint_id;
  j["mobile_endpoint_id"] = s.mobile_endpoint_id;
  j["desktop_token_key_id"] = s.desktop_token_key_id;
  j["revoked_devices"] = s.revoked_devices;
  j["key_generation"] = s.key_generation;
  return j.dump(2);
}

std::expected<std::filesystem::path, std::string> home_for(const std::filesystem::path& state_path) {
  // A bare "companion.json" has no parent path and is refused, while "/h/companion.json" gives
  // "/h".
  if (!state_path.has_parent_path()) return std::unexpected(std::string("companion state has no home"));
  return state_path.parent_path();
}

std::expected<void, std::string> replace_private_file(const std::filesystem::path& target, const std::string& temp_name,
                                                      std::string_view bytes, ReplaceErrorForm form) {
  // The temporary sits in the target's own folder because rename cannot move a file across file
  // systems.
  const std::filesystem::path folder = target.parent_path();
  const std::filesystem::path temp = folder / temp_name;
  auto worded = [form](const char* verb, const std::filesystem::path& path, int err) {
    if (form == ReplaceErrorForm::CauseOnly) return os_error(err);
    return std::string(verb) + " " + path.string() + ": " + os_error(err);
  };
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, so the bytes
  // are not readable by other users even for a moment. A failure here names the path whatever
  // `form` says.
  kernel::util::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected("create " + temp.string() + ": " + os_error(errno));
  // A temporary that failed (a full disk) is no one's work: it goes at once.
  auto abandon = [&](const char* verb) {
    // Saved first, since closing and unlinking may overwrite errno.
    const int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(worded(verb, temp, err));
  };
  if (!kernel::util::write_all(fd.get(), bytes)) return abandon("write");
  // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (!adapters::detail::sync_fd(fd.get())) return abandon("sync");
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(worded("rename", target, err));
  }
  // By now the target already holds the new bytes. An error here means only that the rename may
  // not survive a crash, not that the old file is still in place.
  if (!adapters::detail::sync_directory(folder))
    return std::unexpected("sync " + folder.string() + ": " + os_error(errno));
  return {};
}

std::expected<void, std::string> CompanionState::write(const CompanionState& state, const std::filesystem::path& path) {
  if (!path.has_parent_path()) return std::unexpected(std::string("companion state has no parent"));
  const auto parent = path.parent_path();
  std::error_code ec;
  // An existing folder is no error, so the first write and later ones take the same path.
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected("create " + parent.string() + ": " + ec.message());
  // A fresh UUID for each write keeps a leftover temporary from colliding with the exclusive
  // create.
  return replace_private_file(path, ".companion-" + kernel::util::uuid_v7() + ".tmp", encode_companion_state(state));
}

}  // namespace mirvak::cli
