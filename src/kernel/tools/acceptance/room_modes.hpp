// The modes of the folders on the way to a home of mirvak's inside the workspace. The room binds them
// in place, so that no command can move them, but a bind keeps no command from changing their modes:
// `chmod 000` on one would lock mirvak out of its own home, `chmod 1777` would let anyone on the
// machine replace what lies in it. Their modes are taken before a confined command and put back once it
// has ended.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools::acceptance {

class KeptModes {
 public:
  /// The modes of `folders` (absolute, canonical) as they stand now; a folder that cannot be opened
  /// is left out.
  [[nodiscard]] static std::shared_ptr<const KeptModes> take(const std::vector<std::string>& folders);

  KeptModes(const KeptModes&) = delete;
  KeptModes& operator=(const KeptModes&) = delete;
  /// Puts back every mode that changed.
  ~KeptModes();

 private:
  KeptModes() = default;
  struct Kept {
    /// O_PATH: the folder itself, wherever a name of it now leads.
    util::Fd fd;
    mode_t mode = 0;
  };
  std::vector<Kept> kept_;
};

}  // namespace mirvak::kernel::tools::acceptance
