// Dispatcher for the parsed command.
#include "cli/dispatch.hpp"

namespace mirvak::cli {
namespace {

std::string not_available(const char* what) { return std::string(what) + " is not available yet"; }

}  // namespace

std::expected<ExitCode, std::string> run(const Cli& cli) {
  if (!cli.command) return std::unexpected(not_available("the interactive session"));
  struct Visitor {
    std::expected<ExitCode, std::string> operator()(const Run&) const {
      return std::unexpected(not_available("the run command"));
    }
    std::expected<ExitCode, std::string> operator()(const WorkflowSub&) const {
      return std::unexpected(not_available("the workflow command"));
    }
    std::expected<ExitCode, std::string> operator()(const TrajectorySub&) const {
      return std::unexpected(not_available("the trajectory command"));
    }
    std::expected<ExitCode, std::string> operator()(const CompanionSub&) const {
      return std::unexpected(not_available("the companion command"));
    }
  };
  return std::visit(Visitor{}, *cli.command);
}

}  // namespace mirvak::cli
