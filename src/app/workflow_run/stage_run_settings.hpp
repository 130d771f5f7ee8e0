// The model settings of a session's stage children, built from the session's own configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/error/error.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/workflow_run/stage_executor.hpp"
#include "kernel/async/blocking_pool.hpp"

namespace mirvak::app::workflow_run {

/// A client of the configured endpoint with the session's reasoning effort and limits; with capture
/// configured its exchanges go to the vault in `home` under `session_id`.
/// Failures: "provider init: {}", "model exchange vault: {}".
[[nodiscard]] std::expected<StageRunSettings, Error> stage_run_settings(const KernelSpec& spec,
                                                                        const std::filesystem::path& home,
                                                                        kernel::async::BlockingHandle pool);

}  // namespace mirvak::app::workflow_run
