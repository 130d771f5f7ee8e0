// The tools' texts as the model and the user must read them, written out here so that a test compares
// the product's texts with these and never with the product's own constants.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::test_support::expected {

/// read_file, 224 characters.
inline constexpr std::string_view kReadFileDescription =
    "Read a file up to 5 MB. Returns text content with 1-based line numbers. Large default reads return a "
    "bounded head/tail preview; use offset and limit for a contiguous window. Path is relative to the "
    "workspace unless absolute.";

/// write_file, 156 characters.
inline constexpr std::string_view kWriteFileDescription =
    "Write content to a file, creating parent directories as needed. Overwrites any existing file at the path. "
    "Path is relative to the workspace unless absolute.";

/// edit, 648 characters.
inline constexpr std::string_view kEditDescription =
    "Replace `old_text` with `new_text` inside a file. `old_text` must be unique unless `replace_all: true` is "
    "passed. Pass `append: true` with empty `old_text` and non-empty `new_text` to append exactly once at the "
    "file tail. If `old_text` is absent but the exact non-empty `new_text` is already present, the edit "
    "succeeds idempotently without changing the file. The file is written atomically. Use this for in-place "
    "edits rather than rewriting the whole file with `write_file`. Exact text is preferred; when only leading "
    "indentation differs, one unique contiguous line block is matched safely, while ambiguous or internally "
    "different text is rejected.";

/// grep, 298 characters.
inline constexpr std::string_view kGrepDescription =
    "Search for a regex pattern in files under the workspace.\n"
    "Returns matches as `path:line:content` lines, with optional context.\n"
    "Skips common heavy directories (.git, target, node_modules, .mirvak).\n"
    "Use `include` to filter by file glob (e.g. \"*.rs\").\n"
    "Capped at 500 matches to avoid flooding the model.";

/// glob, 280 characters.
inline constexpr std::string_view kGlobDescription =
    "Find files by glob pattern (e.g. \"**/*.rs\", \"src/**/*.toml\").\n"
    "Returns paths relative to the search root, one per line, sorted.\n"
    "Supports bounded brace alternation (e.g. \"**/*.{ts,tsx,js}\").\n"
    "Skips heavy directories (.git, target, node_modules, .mirvak, ...).\n"
    "Capped at 1000 results.";

/// list_dir, 243 characters.
inline constexpr std::string_view kListDirDescription =
    "List the immediate entries of a directory inside the workspace.\n"
    "Returns one entry per line, directories suffixed with \"/\".\n"
    "Heavy directories are skipped by default (.git, target, node_modules, ...).\n"
    "Use the `glob` tool for recursive discovery.";

/// bash, 317 characters.
inline constexpr std::string_view kBashDescription =
    "Run a shell command in the workspace. Returns stdout (truncated). Stderr is appended on a separate line. "
    "Timeout defaults to 60s; max 600s. Commands run via `sh -c`. Background descendants belong to the current "
    "session and are stopped when it ends; redirect their stdout and stderr so the starting command can return.";

/// get_goal.
inline constexpr std::string_view kGetGoalDescription =
    "Get the current goal for this session, including status, budget, token use, elapsed time, and remaining "
    "tokens.";

/// create_goal, 225 characters.
inline constexpr std::string_view kCreateGoalDescription =
    "Create a goal only when explicitly requested by the user or system instructions. Do not infer goals from "
    "ordinary tasks. Set token_budget only when the user explicitly requests one. This fails while an "
    "unfinished goal exists.";

/// update_goal, 247 characters.
inline constexpr std::string_view kUpdateGoalDescription =
    "Mark the current goal complete only when its objective is fully achieved, or blocked only after the same "
    "external blocker prevents meaningful progress for at least three consecutive goal turns. Pause, resume, "
    "budget, and clear are user-controlled.";

/// playwright_test, 1150 characters.
inline constexpr std::string_view kPlaywrightTestDescription =
    "Use this tool to execute Playwright instead of invoking Playwright directly or through a package script "
    "in Bash. Bash remains available for non-Playwright project work. Create the app, project configuration, "
    "and tests, then call playwright_test. When the project has one unambiguous bun:test acceptance file, or "
    "bun:test files are explicitly supplied in test_files, this tool safely runs and retains that adjacent "
    "validation without treating it as a browser test; a separate authored @playwright/test spec remains "
    "required. It checks prerequisites, runs managed adjacent validation, then runs the server and browser "
    "tests, cleans up, and returns one primary failure boundary with compact confirmed facts at a time. The "
    "boundary is not a promise of the final root cause: uncertain causes remain explicitly undetermined. A "
    "first red returns immediately without retry. After a screenshot-backed green, this tool retains its "
    "evidence and performs one deterministic unchanged execution inside the same call; only two "
    "screenshot-backed greens return a passed result. The tool does not judge whether the browser spec covers "
    "the user's business requirements.";

/// What a Playwright route refusal tells the model to do instead, 502 characters.
inline constexpr std::string_view kExecutorInstruction =
    "Use playwright_test for Playwright execution instead of invoking Playwright through Bash. Bash remains "
    "available for non-Playwright development, generation, build, test, and diagnostic actions. Follow the "
    "tool's single returned diagnostic for the Playwright run. Returned artifact, diagnostics, report, "
    "process-log, screenshot, and trace paths are retained evidence references, not repair inputs. Do not read "
    "returned artifact paths with file tools; use primary_diagnostic and permitted project source.";

/// Every refusal of a protected acceptance path or command where playwright_test is not offered.
inline constexpr std::string_view kProtectedAssetMessage =
    "protected acceptance asset; do not inspect or wrap it. The hidden acceptance suite cannot be run here.";

/// The acceptance run the protected-asset message once named, refused like any command naming the suite.
inline constexpr std::string_view kAllowedAcceptanceCommand =
    "bunx playwright test --config .mirvak/acceptance/playwright.config.ts --reporter=json > "
    ".mirvak/acceptance-results/current.json";

/// The user message that narrows a browser repair request to one write.
inline constexpr std::string_view kBrowserBoundaryMessage =
    "Runtime action boundary: respond now with exactly one edit or write_file Tool call on one declared write "
    "target. Emit no analysis, explanation, plan, Markdown, or other text. Use only already-read project "
    "sources and confirmed Playwright facts. When cause is undetermined, repair the smallest already-read "
    "source supported by those facts and do not weaken acceptance.";

/// The default tool set, in registration order.
inline constexpr std::array<std::string_view, 16> kDefaultToolNames{
    "bash",     "playwright_test", "read_file",   "write_file",  "edit",        "grep",     "glob",      "list_dir",
    "get_goal", "create_goal",     "update_goal", "task_create", "task_update", "task_get", "task_list", "agent_run"};

/// The default tool set's names in byte order, as a registry lists them and a request offers them.
inline std::vector<std::string> default_tool_names_in_byte_order() {
  // Builds the list from the constant's two iterators, so each name becomes a std::string that
  // owns its bytes and an addition to kDefaultToolNames is picked up here without a second edit.
  // The sort below needs this separate mutable copy: the constant is constexpr and has to keep the
  // registration order, which other checks may compare as it stands.
  std::vector<std::string> names(kDefaultToolNames.begin(), kDefaultToolNames.end());
  // std::string compares as unsigned bytes with no locale, which is what makes this byte order.
  // The underscore (0x5F) sorts before the lowercase letters (0x61 and up), and a name that is a
  // prefix of another would come first. The sixteen names come out as agent_run, bash,
  // create_goal, edit, get_goal, glob, grep, list_dir, playwright_test, read_file, task_create,
  // task_get, task_list, task_update, update_goal, write_file. The names are distinct, so it does
  // not matter that std::sort is not stable.
  std::sort(names.begin(), names.end());
  // Returned by value and built anew on each call, so a test may add or erase names for its own
  // tool set without changing what another test gets.
  return names;
}

}  // namespace mirvak::test_support::expected
