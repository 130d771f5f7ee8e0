// The room's key-management filter loaded into a child as bubblewrap loads it: each key call is
// refused with EPERM, every other call goes through; the file in mirvak's home is rewritten when it
// is not the filter.
#include "kernel/tools/acceptance/key_filter.hpp"

#include <errno.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

/// What `call` gives under the filter in a child: 0 when it succeeded, else its errno; -1 when the
/// filter could not be loaded.
int under_filter(const std::string& program, long (*call)()) {
  sock_fprog filter{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      ::_exit(255);
    }
    ::_exit(call() >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST(KeyFilter, RefusesKeyManagementAndNothingElse) {
  const auto program = key_filter_program();
  ASSERT_TRUE(program.has_value()) << "no filter for this architecture";
  struct Case {
    const char* name;
    long (*call)();
    int expected;
  };
  const Case cases[] = {
      {"add_key",
       [] { return ::syscall(SYS_add_key, "user", "mirvak-filter-test", "x", 1UL, KEY_SPEC_PROCESS_KEYRING); }, EPERM},
      {"request_key",
       [] { return ::syscall(SYS_request_key, "user", "mirvak-filter-test", nullptr, KEY_SPEC_PROCESS_KEYRING); },
       EPERM},
      {"keyctl", [] { return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0); }, EPERM},
      {"getppid", [] { return ::syscall(SYS_getppid); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(under_filter(*program, c.call), c.expected) << c.name;
  // Unfiltered, the same key call goes through.
  EXPECT_EQ(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) >= 0, true);
}

TEST(KeyFilter, TheFileHoldsTheFilterAndIsRewrittenWhenItDoesNot) {
  const test_support::TempDir home;
  const auto first = key_filter_file(home.path().string());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->starts_with(home.path().string() + "/room-filter-")) << *first;
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(*first), *key_filter_program());
  EXPECT_EQ(std::filesystem::status(*first).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(*first, std::ios::trunc) << "allow everything";
  const auto again = key_filter_file(home.path().string());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read(*again), *key_filter_program());
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
