// The `trajectory` commands: each gathers its arguments, calls the export or the verification and
// turns the result into one line.
#include "cli/trajectory_command.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/config/headless_opts.hpp"
#include "app/workflow_run/agent_trajectory.hpp"

namespace mirvak::cli {
namespace {

namespace wr = app::workflow_run;

// Success path shared by both subcommands: it always yields exit code 0, so a caller can return
// its result directly.
std::expected<ExitCode, std::string> print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return ExitCode{0};
}

std::expected<ExitCode, std::string> export_trajectory(const trajectory::Export& e) {
  wr::TrajectoryExport request;
  if (e.workspace) {
    request.workspace = *e.workspace;
  } else {
    // The error_code overload keeps current_path from throwing, for instance when the current
    // folder was deleted, so the failure comes back as text like every other one here.
    std::error_code ec;
    request.workspace = std::filesystem::current_path(ec);
    if (ec) return std::unexpected("resolve trajectory workspace: " + ec.message());
  }
  // Chosen independently of the workspace: giving only one of the two leaves the other at its
  // default.
  request.home = e.home ? std::filesystem::path(*e.home) : app::default_home();
  request.run_id = e.run_id;
  request.workflow_id = e.workflow_id;
  request.requirement_id = e.requirement_id;
  request.journal = e.journal;
  auto written = wr::export_workflow_trajectory(request);
  if (!written) return std::unexpected(written.error().message());
  return print_line("trajectory exported → " + written->string());
}

// Only a missing summary is an error; a summary with training_allowed=false still prints OK and
// returns exit code 0.
std::expected<ExitCode, std::string> verify_trajectory(const trajectory::Verify& v) {
  auto summary = wr::verify_trajectory_file(v.file);
  if (!summary) return std::unexpected(summary.error().message());
  return print_line("trajectory verify OK: run=" + summary->run_id + " workflow=" + summary->workflow_id +
                    " episodes=" + std::to_string(summary->episodes) + " raw=" + summary->raw_exchange_status +
                    " training_allowed=" + (summary->training_allowed ? "true" : "false"));
}

}  // namespace

std::expected<ExitCode, std::string> run_trajectory(const TrajectorySub& sub) {
  if (const auto* e = std::get_if<trajectory::Export>(&sub)) return export_trajectory(*e);
  // Everything that is not an Export is taken as a Verify; a further alternative in TrajectorySub
  // needs its own branch above, or std::get throws std::bad_variant_access.
  return verify_trajectory(std::get<trajectory::Verify>(sub));
}

}  // namespace mirvak::cli
