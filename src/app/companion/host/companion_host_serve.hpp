// `companion serve` without a session id: every session of the home served to the paired phone over
// the multi-session protocol until SIGTERM or an interrupt.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/config/headless_opts.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"

namespace mirvak::app::companion::host {

inline constexpr const char* kHostNeedsCompanion = "companion host requires a complete companion configuration";

/// Takes the home's companion runtime lock, builds the session supervisor, the gateway over
/// home/"mobile-gateway-v2/gateway.jsonl" and the bridge loop, then waits for SIGTERM or an
/// interrupt: the loop is stopped first, then every hosted session is shut down. Returns
/// "companion Host stopped".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Error>> serve_companion_host(
    HeadlessOpts options, std::filesystem::path home, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking);

}  // namespace mirvak::app::companion::host
