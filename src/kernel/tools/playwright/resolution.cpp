// Resolution of playwright_test's project, configuration and test files.
#include "kernel/tools/playwright/resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/playwright/sorted_walk.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/tool_paths.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using error::Error;
using Json = nlohmann::json;

// Turns the tool's arguments into a PlaywrightProject, or into an error that refuses the call. The
// working directory is settled first, since the configuration, test files, adjacent tests and
// executable are all looked up from it. Paths given as arguments are opened inside the workspace
// and checked against protection before use. Test files are then split into adjacent ones, which
// mention bun:test, and Playwright ones, with the adjacent set remembered across calls in
// AdjacentRegistry. A missing executable is no error here; not_configured_result builds the answer
// for that case.
constexpr std::array<std::string_view, 6> kConfigNames{"playwright.config.ts",  "playwright.config.js",
                                                       "playwright.config.mts", "playwright.config.mjs",
                                                       "playwright.config.cts", "playwright.config.cjs"};
constexpr std::array<std::string_view, 8> kTestExtensions{"js", "jsx", "ts", "tsx", "mjs", "cjs", "mts", "cts"};
constexpr std::string_view kBunMarker = "bun:test";

// This is a plain text search, so a marker inside a comment counts too. A file holding both
// markers is not a candidate.
bool is_adjacent_candidate(std::string_view root, std::string_view path) {
  return project_file_contains(root, path, kBunMarker) && !project_file_contains(root, path, kPlaywrightMarker);
}

/// A relative argument is taken from the working directory, then resolved inside the workspace.
ToolExpected<Reached> resolve_from(const model::ToolContext& context, std::string_view working_directory,
                                   std::string_view given) {
  const std::string joined = given.starts_with('/') ? std::string(given) : join_path(working_directory, given);
  return open_tool_path(context, text::utf8_lossy(joined), OpenAs::any);
}

// Looks for the one adjacent test below the working directory when the arguments yielded none. The
// result has either one path or none.
std::set<std::string> discover_adjacent(const std::string& working_directory) {
  std::vector<std::string> found;
  std::size_t examined = 0;
  walk_sorted(working_directory, kDiscoveryDepth, [&](const SortedEntry& e) {
    // Pruning keeps the walk out of the whole skipped folder, not just past its entry.
    if (is_path_skipped(e.relative)) return WalkStep::prune;
    if (e.kind != EntryKind::file || !is_test_file_name(e.path)) return WalkStep::proceed;
    // The budget counts only files with a test name, because those are the ones opened and read.
    // Testing before the increment lets exactly kDiscoveryBudget files be examined.
    if (examined == kDiscoveryBudget) return WalkStep::stop;
    ++examined;
    if (is_adjacent_candidate(working_directory, e.path)) found.emplace_back(e.path);
    // A second match already settles that the result is empty, so reading further files would be
    // wasted.
    return found.size() == 2 ? WalkStep::stop : WalkStep::proceed;
  });
  // Two candidates are ambiguous: discovery never chooses between them.
  if (found.size() != 1) return {};
  return {found.front()};
}

}  // namespace

// Adds to what earlier calls registered under the key and returns the union, so a call that
// selects nothing still gets the earlier files. The set is copied under the lock because another
// thread may change the entry afterwards. An empty selection creates no entry.
std::set<std::string> AdjacentRegistry::register_and_copy(const std::string& key, const std::set<std::string>& files) {
  std::lock_guard lock(mutex_);
  if (!files.empty()) entries_[key].insert(files.begin(), files.end());
  const auto it = entries_.find(key);
  return it == entries_.end() ? std::set<std::string>{} : it->second;
}

// Having no configuration is a success holding an empty optional; an error means a candidate was
// found but must not be used.
ToolExpected<std::optional<std::string>> find_playwright_config(const model::ToolContext& context,
                                                                std::string_view working_directory) {
  // The order of the names is the order of preference: with both playwright.config.ts and
  // playwright.config.js present, the .ts file is taken.
  for (std::string_view name : kConfigNames) {
    const std::string candidate = join_path(working_directory, name);
    if (!lstat_path(candidate)) continue;
    // A configuration found by name is resolved like one that was named: a link that leaves the
    // workspace refuses the call rather than hand Playwright a file from elsewhere.
    auto found = open_tool_path(context, candidate, OpenAs::any);
    if (!found) return std::unexpected(found.error());
    // A folder with a configuration's name is passed over and the next name tried, whereas a
    // folder named explicitly in the arguments refuses the call.
    if (!found->is_regular()) continue;
    if (auto ok = acceptance::reject_protected_target(context, *found); !ok) {
      return std::unexpected(ok.error());
    }
    // Named as found: Playwright takes the configuration's folder from the path it is given.
    return std::optional<std::string>(candidate);
  }
  return std::optional<std::string>();
}

bool is_test_file_name(std::string_view path) {
  // Only the last path component is judged, in lower case, so "Login.Spec.TS" qualifies and a
  // folder called "a.test.b" does not help. The extension must fit too: "a.spec.ts.snap" contains
  // ".spec." but ends in "snap".
  const std::string name = ascii_lower(file_name(path));
  if (name.find(".test.") == std::string::npos && name.find(".spec.") == std::string::npos) return false;
  const auto ext = file_extension(name);
  if (!ext) return false;
  for (std::string_view allowed : kTestExtensions) {
    if (*ext == allowed) return true;
  }
  return false;
}

// False means "not found" as well as "could not tell": paths outside the root, skipped,
// unreadable, oversized or non-UTF-8 files all give it.
bool project_file_contains(std::string_view root, std::string_view path, std::string_view needle) {
  const auto relative = relative_below(root, path);
  if (!relative || is_path_skipped(*relative)) return false;
  // The path is canonical: a link anywhere on it now means it is no longer the file that was listed.
  const util::Fd fd = open_canonical(std::string(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check on the
  // descriptor then turns such a file away.
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMarkerFileLimit) {
    return false;
  }
  auto bytes = read_fd_bounded(fd.get(), kMarkerFileLimit);
  if (!bytes || !text::is_valid_utf8(*bytes)) return false;
  return bytes->find(needle) != std::string::npos;
}

// The registry is touched only after the last check that can refuse the call, so a refused call
// registers nothing.
ToolExpected<PlaywrightProject> resolve_playwright_project(const model::ToolContext& context,
                                                           const model::PlaywrightTestArgs& args,
                                                           std::uint64_t timeout_secs, AdjacentRegistry& registry) {
  const std::string_view workspace = context.workspace_root;
  const std::string_view session_id = context.session_id;
  PlaywrightProject project;
  project.workspace = std::string(workspace);
  project.timeout_secs = timeout_secs;

  auto wd = open_tool_path(context, args.working_directory, OpenAs::any);
  if (!wd) return std::unexpected(wd.error());
  if (!wd->is_folder()) {
    return std::unexpected(Error::tool_not_executed("playwright_test working_directory must be a directory"));
  }
  if (auto ok = acceptance::reject_protected_reached(context, wd->enclosing_fd(), wd->path); !ok) {
    return std::unexpected(ok.error());
  }
  // The path is moved out only now because the protection check above still needed it. `dir`
  // refers to the project's own member and follows it from here on.
  project.working_directory = std::move(wd->path);
  const std::string& dir = project.working_directory;

  if (args.config) {
    auto config = resolve_from(context, dir, *args.config);
    if (!config) return std::unexpected(config.error());
    // Protection is checked before the file type, so a protected path gets the same refusal
    // whatever kind of entry it is.
    if (auto ok = acceptance::reject_protected_target(context, *config); !ok) {
      return std::unexpected(ok.error());
    }
    if (!config->is_regular())
      return std::unexpected(Error::tool_not_executed("playwright_test config must be a file"));
    project.config = std::move(config->path);
  } else {
    auto found = find_playwright_config(context, dir);
    if (!found) return std::unexpected(found.error());
    project.config = std::move(*found);
  }

  // The opened entries are kept beside their paths so that the protection check works on what was
  // resolved. All files are first resolved and held to the working directory, so a misplaced file
  // is reported before a protected one.
  std::vector<Reached> test_files;
  for (const auto& given : args.test_files) {
    auto file = resolve_from(context, dir, given);
    if (!file) return std::unexpected(file.error());
    if (!path_starts_with(file->path, dir)) {
      return std::unexpected(Error::tool_not_executed("playwright_test test_files must stay within working_directory"));
    }
    project.test_files.push_back(file->path);
    test_files.push_back(std::move(*file));
  }
  for (const auto& file : test_files) {
    if (auto ok = acceptance::reject_protected_target(context, file); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // The canonical path lets different spellings of one folder share a registry entry, while the
  // session id keeps sessions apart: session "s1" in /w/app gives "s1:/w/app".
  project.project_key = std::string(session_id) + ":" + text::utf8_lossy(canonical_path(dir).value_or(dir));

  std::set<std::string> selected;
  for (const auto& file : project.test_files) {
    if (selected.size() == kExplicitAdjacentLimit) break;
    if (is_test_file_name(file) && is_adjacent_candidate(dir, file)) selected.insert(file);
  }
  // Discovery also runs when test files were given but none of them is adjacent.
  if (selected.empty()) selected = discover_adjacent(dir);
  project.adjacent_files = registry.register_and_copy(project.project_key, selected);

  // The split uses the registry's union, not just this call's selection: a file registered earlier
  // stays out of playwright_files. One beyond the explicit limit that was never registered goes
  // into it.
  for (const auto& file : project.test_files) {
    if (!project.adjacent_files.contains(file)) project.playwright_files.push_back(file);
  }

  const std::string executable = join_path(dir, kExecutableRelative);
  // If the file is absent, not regular or does not resolve, `executable` stays empty and the
  // project is still returned.
  if (const auto facts = stat_path(executable); facts && facts->regular) {
    if (auto resolved = resolve_path(workspace, text::utf8_lossy(executable)))
      project.executable = std::move(*resolved);
  }
  return project;
}

// Describes a run that never started, so summary and evidence are null rather than left out.
// "category" repeats the diagnostic's "code", and the two must change together.
Json not_configured_result(const PlaywrightProject& project) {
  const std::string& ws = project.workspace;
  Json diagnostic{{"code", "playwright_not_installed"},
                  {"phase", "preflight"},
                  {"message", "No project-local Playwright executable was found."},
                  {"location", "package.json"},
                  {"observed_facts",
                   {{"searched", relative_display(ws, join_path(project.working_directory, kExecutableRelative))},
                    {"network_install_attempted", false}}},
                  {"repair_scope", "project_playwright_dependency"},
                  {"next_action", executor_next_action("Inspect the project-local Playwright dependency and browser "
                                                       "prerequisite; the confirmed boundary is that no executable was "
                                                       "available to this run.")},
                  {"rerun", std::string(kToolName)}};
  return Json{{"schema_version", kSchemaVersion},
              {"status", "not_configured"},
              {"category", "playwright_not_installed"},
              {"executor_policy", executor_policy()},
              {"working_directory", relative_display(ws, project.working_directory)},
              {"config", project.config ? Json(relative_display(ws, *project.config)) : Json(nullptr)},
              {"summary", nullptr},
              {"evidence", nullptr},
              {"preflight", {{"cache_hit", false}}},
              {"primary_diagnostic", std::move(diagnostic)}};
}

}  // namespace mirvak::kernel::tools::playwright
