// The session lock on real files.
#include "adapters/session_lock.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::ports::LockError;
using kernel::ports::LockMode;
using testing::run_async;
using testing::TempDir;

// Each test builds one or two locks on a path in a fresh temporary folder, drives their coroutines
// through run_async and judges the result by the guard or error returned and by what is on disk.
// Locks and guards are locals of the test body, so they are gone before the fixture removes the
// folder and then ends the pool.
class SessionLockTest : public ::testing::Test {
 protected:
  kernel::async::BlockingPool pool_{4};
  TempDir dir_;
};

TEST_F(SessionLockTest, FirstAcquireCreatesFolderAndFile) {
  const fs::path path = dir_.path() / "new" / "deeper" / "session.lock";
  FsLock lock(path, pool_.handle());
  EXPECT_EQ(lock.path(), path.string());
  // Building a lock touches no disk; the missing folders appear with the first acquire.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  auto guard = run_async(lock.acquire(LockMode::Exclusive));
  ASSERT_TRUE(guard) << guard.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(SessionLockTest, ExclusiveIsRefusedWhileHeldAndFreeAfterRelease) {
  const fs::path path = dir_.path() / "session.lock";
  // Two lock objects on one path, so the refusal is between separate holders within one process.
  FsLock first(path, pool_.handle()), second(path, pool_.handle());
  auto held = run_async(first.acquire(LockMode::Exclusive));
  ASSERT_TRUE(held);
  auto refused = run_async(second.acquire(LockMode::Exclusive));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LockError::contended());
  EXPECT_EQ(refused.error().to_string(), "contended");

  // The guard object outlives this call, so the next acquire succeeds because of release(), not
  // because of a destructor.
  run_async((*held)->release());
  auto again = run_async(second.acquire(LockMode::Exclusive));
  ASSERT_TRUE(again);
  again->reset();  // dropping the guard releases too
  EXPECT_TRUE(run_async(first.acquire(LockMode::Exclusive)));
  EXPECT_TRUE(fs::exists(path));  // never deleted
}

TEST_F(SessionLockTest, SharedHoldersCoexistButKeepExclusiveOut) {
  const fs::path path = dir_.path() / "session.lock";
  FsLock lock(path, pool_.handle());
  // Both guards stay alive to the end of the test, so the exclusive attempt meets two shared
  // holders.
  auto a = run_async(lock.acquire(LockMode::Shared));
  auto b = run_async(lock.acquire(LockMode::Shared));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto x = run_async(lock.acquire(LockMode::Exclusive));
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error(), LockError::contended());
}

TEST_F(SessionLockTest, FolderAtTheLockPathIsAnOpenError) {
  const fs::path path = dir_.path() / "session.lock";
  // A folder cannot be opened as the lock file; the failure must name the path and not pass for
  // contention.
  fs::create_directory(path);
  FsLock lock(path, pool_.handle());
  auto r = run_async(lock.acquire(LockMode::Exclusive));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io: open " + path.string() + ": ")) << r.error().to_string();
}

}  // namespace
}  // namespace mirvak::adapters
