// The program and arguments a workflow child that runs workspace code starts with: confined as a
// bash command is while acceptance protection or evidence capture is on, unchanged otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

struct ChildLine {
  std::string program;
  std::vector<std::string> args;
  /// Kept alive until the child has ended: what its confinement puts back then.
  std::shared_ptr<const void> held = nullptr;
};

/// `cwd` is where the child will run. Error: the cause when the program is not there to start (as the
/// start itself would report it), else the confinement's text ("confinement unavailable: {}", a broken
/// capture configuration, a protected folder that is not where it was).
[[nodiscard]] std::expected<ChildLine, Error> confined_child_line(const std::filesystem::path& workspace,
                                                                  const std::filesystem::path& cwd, ChildLine line);

/// Names removed from every workflow child's environment: the capture settings.
[[nodiscard]] std::vector<std::string> capture_variables();

}  // namespace mirvak::app::workflow_run
