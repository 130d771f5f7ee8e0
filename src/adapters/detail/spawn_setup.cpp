/*
 * Prepares a posix_spawn call: attributes that reset the child's signals, and an argv borrowed
 * from strings the caller keeps.
 */
#include "adapters/detail/spawn_setup.hpp"

#include <signal.h>

namespace mirvak::adapters::detail {

// Group 0 makes the child's pid its group id; the three settings apply only because their flags
// are set.
SpawnSetup::SpawnSetup() {
  ::posix_spawn_file_actions_init(&actions_);
  ::posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  // The action of SIGKILL and SIGSTOP cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(&attr_, 0);
  ::posix_spawnattr_setsigdefault(&attr_, &all);
  ::posix_spawnattr_setsigmask(&attr_, &none);
  ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnSetup::~SpawnSetup() {
  ::posix_spawn_file_actions_destroy(&actions_);
  ::posix_spawnattr_destroy(&attr_);
}

std::vector<char*> exec_argv(std::vector<std::string>& storage, const std::string& program,
                             const std::vector<std::string>& args) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // Pointers are taken only once `storage` is full: growing it later could move the strings.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace mirvak::adapters::detail
