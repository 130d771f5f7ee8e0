// A loopback port for a test server that binds it itself.
#pragma once

namespace mirvak::test_support {

/// A loopback port nobody listened on a moment ago (the server binds it right after); 0 when none was given.
[[nodiscard]] int unused_loopback_port();

}  // namespace mirvak::test_support
