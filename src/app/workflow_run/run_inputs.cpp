// Reading a gate's command or a check's argv for the workspace files it runs.
#include "app/workflow_run/run_inputs.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/workflow_run/run_reader.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

// Follows every link before it compares, so a link inside the workspace gives its target's place,
// not its own. With workspace /w and folder /w/sub, the word "../a.sh" gives "a.sh". An empty word
// or one that starts with "-" is taken for no file at all.
std::optional<std::string> workspace_file(const fs::path& workspace, const fs::path& folder, const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec || !fs::is_regular_file(target, ec) || ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  // An empty relative path means the two share no root. The first component is compared, not the
  // leading characters, so a file called "..notes" still counts as inside.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

// Compares two views of one word: where its name lies with no link followed, and where it really
// leads. Only a name inside whose target is outside gives a result.
std::optional<WorkspaceLinkOut> workspace_link_out(const fs::path& workspace, const fs::path& folder,
                                                   const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  const fs::path named = (folder / word).lexically_normal().lexically_relative(workspace);
  // "." is the workspace itself, which is not a name within it.
  if (named.empty() || *named.begin() == ".." || named == ".") return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(folder / word, ec);
  if (ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
  return WorkspaceLinkOut{named.generic_string(), std::move(target)};
}

// The counterpart of workspace_link_out for names that start outside. A name outside that links
// back into the workspace gives nothing here, since workspace_file resolves it to its place
// inside.
std::optional<WorkspaceLinkOut> path_out(const fs::path& workspace, const fs::path& folder, const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  const fs::path named = (folder / word).lexically_normal();
  const fs::path inside = named.lexically_relative(workspace);
  if (!inside.empty() && *inside.begin() != "..") return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(named, ec);
  if (ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
  return WorkspaceLinkOut{named.string(), std::move(target)};
}

namespace {

// A refusal quotes the gate, which may be any length: its first 200 bytes say which one it is.
constexpr std::size_t kShownCommandBytes = 200;

// The mark is added after the cut, so a command of exactly 200 bytes comes back whole and without
// it.
std::string shown_command(std::string_view command) {
  if (command.size() <= kShownCommandBytes) return std::string(command);
  return std::string(kernel::text::truncate_bytes(command, kShownCommandBytes)) + "…";
}

}  // namespace

std::optional<std::string> workspace_special_file(const fs::path& workspace, const fs::path& folder,
                                                  const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  // The file's mode is needed for the wording as well as for the test, hence stat. Regular files
  // and folders end here.
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string() + " is " + kernel::util::not_regular_text(st.st_mode);
}

// Each call has a reader of its own, so nothing read for one command counts as already read for
// the next. On failure the files gathered so far are dropped with the reader.
std::expected<std::set<std::string>, std::string> shell_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                   std::string_view command) {
  run_reading::RunReader reader(workspace);
  if (!reader.gate(command, folder)) {
    return std::unexpected("cannot tell what `" + shown_command(command) + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

std::expected<std::set<std::string>, std::string> argv_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                  const std::vector<std::string>& argv) {
  // No words means no program, which is an empty set and not an error.
  if (argv.empty()) return std::set<std::string>{};
  run_reading::RunReader reader(workspace);
  if (!reader.argv(argv, folder)) {
    std::string shown;
    // Joined with single spaces and without quoting: this text is for the message only and cannot
    // be split back into the arguments.
    for (const auto& word : argv) shown += (shown.empty() ? "" : " ") + word;
    return std::unexpected("cannot tell what `" + shown_command(shown) + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

}  // namespace mirvak::app::workflow_run
