// Reading a gate's command or a check's argv for the workspace files it runs.
#include "app/workflow_run/run_inputs.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/workflow_run/run_reader.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

std::optional<std::string> workspace_file(const fs::path& workspace, const fs::path& folder, const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec || !fs::is_regular_file(target, ec) || ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

std::optional<std::string> workspace_special_file(const fs::path& workspace, const fs::path& folder,
                                                  const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string() + " is " + kernel::util::not_regular_text(st.st_mode);
}

std::expected<std::set<std::string>, std::string> shell_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                   std::string_view command) {
  run_reading::RunReader reader(workspace);
  if (!reader.gate(command, folder)) {
    return std::unexpected("cannot tell what `" + std::string(command) + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

std::expected<std::set<std::string>, std::string> argv_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                  const std::vector<std::string>& argv) {
  if (argv.empty()) return std::set<std::string>{};
  run_reading::RunReader reader(workspace);
  if (!reader.argv(argv, folder)) {
    std::string shown;
    for (const auto& word : argv) shown += (shown.empty() ? "" : " ") + word;
    return std::unexpected("cannot tell what `" + shown + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

}  // namespace mirvak::app::workflow_run
