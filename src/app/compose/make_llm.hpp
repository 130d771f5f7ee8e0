// The model client of `workflow compile`, built from the resolved options.
#pragma once

#include "app/config/headless_opts.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace mirvak::kernel::ports {
class LlmProvider;
}

namespace mirvak::app {

/// The OpenAI-compatible client of the configured profile (no read limit) with its reasoning effort and
/// generation limits, recording exchanges into the vault of `default_home()` when capture is on.
/// Errors: "llm init: {}", "model exchange vault: {}".
[[nodiscard]] std::expected<std::shared_ptr<kernel::ports::LlmProvider>, Error> make_llm(
    const HeadlessOpts& opts, std::optional<kernel::async::BlockingHandle> pool = std::nullopt);

}  // namespace mirvak::app
