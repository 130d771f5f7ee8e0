// The names of the home folder's own entries.
#include "app/config/home_entries.hpp"

#include <algorithm>
#include <array>

namespace mirvak::app::config {

namespace {

// Decides whether one name in the home folder belongs to mirvak by trying three tests in turn: an
// exact match in this table, the room filter pattern, then the temporary of a name in this table.
constexpr std::array<std::string_view, 14> kEntries{
    "config.toml",        "companion.json",     "companion.lock",     "companion-runtime.lock", "secrets",
    "private",            "sessions",           "stage-snapshots",    "workflow-approvals",     "scratch",
    "git-scratch",        "mobile-gateway-v2",  "mobile-interactions-v1", "workspace-turns"};

bool named(std::string_view name) { return std::find(kEntries.begin(), kEntries.end(), name) != kEntries.end(); }

}  // namespace

bool is_home_entry(std::string_view name) {
  if (named(name)) return true;
  if (name.starts_with("room-filter-") && name.ends_with(".bpf")) return true;
  // ".{entry}.{id}.tmp", an atomic write's temporary.
  if (name.starts_with('.') && name.ends_with(".tmp")) {
    // ".config.toml.7.tmp" has 18 characters; the 13 kept are "config.toml.7", and cutting at the
    // last dot leaves "config.toml". A bare ".tmp" leaves "tmp", which has no dot, so it does not
    // match.
    const std::string_view inner = name.substr(1, name.size() - 5);
    const std::size_t dot = inner.rfind('.');
    return dot != std::string_view::npos && named(inner.substr(0, dot));
  }
  return false;
}

}  // namespace mirvak::app::config
