// The posix_spawn set-up every child of ours shares.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace mirvak::adapters::detail {

/// The file actions and attributes of one spawn. The attributes put the child into a process group
/// of its own (so the whole tree can be killed) with default signal handling and an empty mask,
/// whatever this process uses.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  [[nodiscard]] posix_spawn_file_actions_t* actions() { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

/// The argument vector for exec: `program`, then `args`, then a null. The pointers point into
/// `storage`, which must outlive the spawn.
[[nodiscard]] std::vector<char*> exec_argv(std::vector<std::string>& storage, const std::string& program,
                                           const std::vector<std::string>& args);

}  // namespace mirvak::adapters::detail
