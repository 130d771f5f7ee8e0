// Taking and putting back the modes of the folders on the way to an inner home.
#include "kernel/tools/acceptance/room_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace mirvak::kernel::tools::acceptance {

namespace {

constexpr mode_t kModeBits = 07777;

}  // namespace

std::shared_ptr<const KeptModes> KeptModes::take(const std::vector<std::string>& folders) {
  std::shared_ptr<KeptModes> out(new KeptModes());
  for (const std::string& folder : folders) {
    util::Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    out->kept_.push_back(Kept{std::move(fd), info.st_mode & kModeBits});
  }
  return out;
}

KeptModes::~KeptModes() {
  for (const Kept& kept : kept_) {
    struct stat info {};
    if (::fstat(kept.fd.get(), &info) != 0 || (info.st_mode & kModeBits) == kept.mode) continue;
    // An O_PATH descriptor takes no fchmod; its /proc name reaches the very folder held, never a link.
    const std::string held = "/proc/self/fd/" + std::to_string(kept.fd.get());
    (void)::chmod(held.c_str(), kept.mode);
  }
}

}  // namespace mirvak::kernel::tools::acceptance
