// The capability flags of a session's authority.
#pragma once

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::ports {

/// Written with the keys in declaration order; all five are required on reading.
struct Capabilities {
  bool read_workspace = true;
  bool write_workspace = true;
  bool execute_shell = true;
  bool network_egress = true;
  bool create_subprocess = true;

  /// Every flag set in both.
  [[nodiscard]] Capabilities intersect(const Capabilities& other) const {
    return {read_workspace && other.read_workspace, write_workspace && other.write_workspace,
            execute_shell && other.execute_shell, network_egress && other.network_egress,
            create_subprocess && other.create_subprocess};
  }

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

MIRVAK_JSON_DECLARE(Capabilities);

}  // namespace mirvak::kernel::ports
