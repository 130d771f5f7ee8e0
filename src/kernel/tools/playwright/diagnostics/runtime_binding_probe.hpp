// The runtime-binding probe: when a web server failed on a binding it imported from the "bun"
// runtime module, one short "bun" process reports what the runtime really exports under that name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/ports/subprocess_runner.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {

/// The environment variable that hands the imported name to the probe script.
inline constexpr std::string_view kRuntimeBindingVariable = "MIRVAK_PLAYWRIGHT_RUNTIME_BINDING";
inline constexpr std::uint64_t kRuntimeBindingSourceLimit = 1'048'576;

/// The module `bun -e` evaluates; the binding name reaches it only through the environment.
[[nodiscard]] std::string_view runtime_binding_probe_script();

/// For the category "web_server_error" with a failed binding imported from "bun" in a source file
/// the output names: runs `bun -e` with the probe (3 s, in the working directory, under the tool's
/// process scope, cleaned before and after) and builds the runtime-binding diagnostic. Nothing
/// when any step finds nothing or the probe fails; never an error.
[[nodiscard]] boost::asio::awaitable<std::optional<nlohmann::json>> runtime_binding_probe(
    std::string category, std::string output, std::string workspace, std::string working_directory,
    std::string session_id, std::shared_ptr<ports::SubprocessRunner> runner);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
