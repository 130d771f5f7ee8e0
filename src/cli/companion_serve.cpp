/*
 * Starts serving one session or all of them and turns the outcome into a text to print or an error
 * string. Both entry points first pass through the same preparation, which clears leftovers, loads
 * the options and checks the enrollment, so serving does not start when a step fails. The home
 * folder is looked up once per run and handed on, so the checks and the serving work on the same
 * folder.
 */
#include "cli/companion_serve.hpp"

#include <cstdio>

#include "app/companion/host/companion_host.hpp"
#include "app/companion/host/companion_host_serve.hpp"
#include "app/config/headless_opts.hpp"
#include "cli/companion_command.hpp"
#include "cli/serve_enrollment.hpp"

namespace mirvak::cli {

namespace {

std::expected<app::HeadlessOpts, std::string> serve_options(const std::filesystem::path& home) {
  // Comes before the options are loaded, so leftovers are cleared even when the configuration
  // turns out to be unreadable.
  clear_enrollment_leftovers(home);
  auto opts = app::HeadlessOpts::try_from_config(home);
  if (!opts) return std::unexpected(opts.error().message());
  if (opts->companion) {
    if (auto enrolled = check_serve_enrollment(home, *opts->companion); !enrolled) {
      return std::unexpected(std::move(enrolled.error()));
    }
  }
  if (opts->project_companion_ignored) {
    std::fputs((std::string(app::kProjectCompanionIgnoredNotice) + "\n").c_str(), stderr);
    // Flushed here so the notice is out before the long serving run; stdout is left to the final
    // text.
    std::fflush(stderr);
  }
  return std::move(*opts);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_serve_session(std::string session_id,
                                                                                            RunEnv env) {
  const auto home = app::default_home();
  auto opts = serve_options(home);
  if (!opts) co_return std::unexpected(std::move(opts.error()));
  auto serving = app::companion::host::serve_single_session(std::move(*opts), home, std::move(session_id), {},
                                                            env.executor, env.blocking);
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(served.error().message());
  co_return std::move(*served);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_serve_host(RunEnv env) {
  const auto home = app::default_home();
  auto opts = serve_options(home);
  if (!opts) co_return std::unexpected(std::move(opts.error()));
  auto serving = app::companion::host::serve_companion_host(std::move(*opts), home, env.executor, env.blocking);
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(served.error().message());
  co_return std::move(*served);
}

}  // namespace mirvak::cli
