// The failure classes the phone is told instead of the host's error texts.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::app::companion::gateway {

/// The class of a runtime port's error text, judged on the words it holds regardless of ASCII case:
/// "staleController" (stalecontroller, observermode), "conflict" (epoch, conflict), "runtimeOffline"
/// (offline, closed), "unsupported" (unsupported, not installed), else "runtimeRejected". The first
/// matching rule wins.
[[nodiscard]] std::string classify_error(std::string_view error_text);

}  // namespace mirvak::app::companion::gateway
