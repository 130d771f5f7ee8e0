// glob: finds the files below a workspace folder whose relative paths match a glob pattern.
#include "kernel/tools/glob.hpp"

#include <algorithm>
#include <optional>

#include "kernel/model/tool_args.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/glob_pattern.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/tool_paths.hpp"
#include "kernel/tools/walker.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Answers a glob request by turning one pattern into a set of compiled matchers, walking the tree
// under an opened root folder and returning the matching files as text. Brace groups are expanded
// first because each resulting pattern is compiled on its own; a file is listed when at least one
// of them matches. Both dispatch entry points share this path but treat trouble differently: the
// plain one passes over walk errors, while the prepared one fails on the first error and answers a
// missing root with a document instead of an error.
enum class Mode { lenient, strict };

// All expanded patterns must compile or none are returned: "*.{rs,[}" fails because "*.[" is an
// unclosed class. Trimming serves only the emptiness test, so spaces around a pattern still take
// part in matching.
std::expected<std::vector<GlobPattern>, Error> compile_patterns(const std::string& pattern) {
  if (text::trim(pattern).empty()) return std::unexpected(Error::tool("pattern must be a non-empty string"));
  auto expanded = expand_brace_patterns(pattern);
  if (!expanded) return std::unexpected(expanded.error());
  std::vector<GlobPattern> out;
  for (const auto& p : *expanded) {
    auto compiled = GlobPattern::compile(p);
    if (!compiled) return std::unexpected(Error::tool("invalid glob pattern: " + compiled.error()));
    out.push_back(std::move(*compiled));
  }
  return out;
}

model::ToolResult walk_and_list(const Reached& reached, const std::vector<GlobPattern>& patterns,
                                const std::string& pattern_text, Mode mode, const acceptance::ProtectedWalk& guard) {
  const std::string& root = reached.path;
  std::vector<std::string> found;
  bool truncated = false;
  std::optional<Error> failure;
  // The prune test precedes the kind test so that it also applies to folders, which would
  // otherwise just proceed.
  auto visit = [&](const WalkEntry& entry) -> WalkStep {
    if (is_path_skipped(entry.relative) || guard.prunes(entry)) return WalkStep::prune;
    if (entry.kind != EntryKind::file) return WalkStep::proceed;
    std::string rel = text::utf8_lossy(entry.relative);
    const std::string full = text::utf8_lossy(entry.path);
    // Testing the full path as well lets a pattern written from the filesystem root match. A file
    // that satisfies several expanded patterns is still listed once.
    const bool hit = std::any_of(patterns.begin(), patterns.end(),
                                 [&](const GlobPattern& p) { return p.matches(rel) || p.matches(full); });
    if (!hit) return WalkStep::proceed;
    // Checked only after a further hit, so exactly 1000 matches are reported as complete and the
    // 1001st sets the truncation note.
    if (found.size() >= kGlobResultCap) {
      truncated = true;
      return WalkStep::stop;
    }
    found.push_back(std::move(rel));
    return WalkStep::proceed;
  };
  // A lenient walk leaves no trace of an error in the result; a strict one drops the matches
  // gathered so far and returns the error instead.
  auto on_error = [&](const WalkError& walk_error) -> WalkStep {
    if (mode == Mode::lenient) return WalkStep::proceed;
    failure = Error::tool("walk glob root " + quote_path(root) + ": " + walk_error.text());
    return WalkStep::stop;
  };
  walk_tree_at(reached.fd.get(), root, visit, on_error, guard.admission());
  if (failure) return std::unexpected(*failure);
  if (found.empty()) return "[no files matched pattern: " + pattern_text + "]";
  // Sorting happens after the walk has stopped, so a truncated list holds the first 1000 matches
  // met, then put in order.
  std::sort(found.begin(), found.end());
  std::string out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += found[i];
  }
  out += "\n\n[" + std::to_string(found.size()) + " file(s)]";
  if (truncated) out += "\n[truncated at " + std::to_string(kGlobResultCap) + "; refine pattern]";
  return out;
}

}  // namespace

// Works on a stack, expanding the first brace group of the popped pattern and pushing the results
// back until no group is left. "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}", then ac, ad, bc, bd.
std::expected<std::vector<std::string>, Error> expand_brace_patterns(std::string_view pattern) {
  std::vector<std::string> work{std::string(pattern)};
  std::vector<std::string> out;
  while (!work.empty()) {
    std::string p = std::move(work.back());
    work.pop_back();
    const auto open = p.find('{');
    if (open == std::string::npos) {
      // A stray "}" ahead of a group is caught here too, once the groups after it have been
      // expanded: "a}{b,c}" first becomes "a}b".
      if (p.find('}') != std::string::npos) {
        return std::unexpected(Error::tool("unmatched closing brace in glob pattern"));
      }
      out.push_back(std::move(p));
      continue;
    }
    const auto close = p.find('}', open + 1);
    if (close == std::string::npos) return std::unexpected(Error::tool("unmatched opening brace in glob pattern"));
    const std::string inner = p.substr(open + 1, close - open - 1);
    // The search stops at the first "}", so for "{a,{b,c}}" the inner text is "a,{b,c", and its
    // "{" reveals the nesting.
    if (inner.find('{') != std::string::npos) {
      return std::unexpected(Error::tool("nested brace alternation is not supported"));
    }
    std::vector<std::string> choices;
    std::size_t start = 0;
    for (;;) {
      const auto comma = inner.find(',', start);
      // Empty pieces are kept, so "{a,}" yields "a" and "" and is refused below, as is "{a}" with
      // its single choice.
      choices.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (choices.size() < 2 ||
        std::any_of(choices.begin(), choices.end(), [](const std::string& c) { return c.empty(); })) {
      return std::unexpected(Error::tool("brace alternation requires at least two non-empty choices"));
    }
    // Each pending pattern yields at least one result or an error, so this sum is a lower bound on
    // the final count. Checking it before pushing stops growth early: five two-way groups give 32
    // patterns and pass, a sixth fails.
    if (work.size() + choices.size() + out.size() > kBraceExpansionCap) {
      return std::unexpected(
          Error::tool("brace alternation expands beyond " + std::to_string(kBraceExpansionCap) + " patterns"));
    }
    const std::string prefix = p.substr(0, open);
    const std::string suffix = p.substr(close + 1);
    // Pushed in reverse because the stack pops the last entry first; this keeps the output in
    // written order.
    for (auto it = choices.rbegin(); it != choices.rend(); ++it) work.push_back(prefix + *it + suffix);
  }
  return out;
}

std::string GlobTool::name() const { return "glob"; }

// The result cap is spelled out in this text, so it has to change together with kGlobResultCap.
std::string GlobTool::description() const {
  return "Find files by glob pattern (e.g. \"**/*.rs\", \"src/**/*.toml\").\nReturns paths relative "
         "to the search root, one per line, sorted.\nSupports bounded brace alternation (e.g. "
         "\"**/*.{ts,tsx,js}\").\nSkips heavy directories (.git, target, node_modules, .mirvak, "
         "...).\nCapped at 1000 results.";
}

nlohmann::json GlobTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern",
             {{"type", "string"}, {"description", "Glob pattern. Use \"**\" for recursive (e.g. \"src/**/*.rs\")."}}},
            {"path", {{"type", "string"}, {"description", "Search root (default: workspace)."}}}}},
          {"required", {"pattern"}},
          {"additionalProperties", false}};
}

model::EffectClass GlobTool::effect_class() const { return model::EffectClass::observation; }

boost::asio::awaitable<model::ToolResult> GlobTool::dispatch_json(nlohmann::json arguments,
                                                                  model::ToolContext context) const {
  auto args = model::GlobArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  // Repeats the test in compile_patterns so that a blank pattern is reported before the root is
  // opened; other pattern errors surface only after the root checks.
  if (text::trim(args->pattern).empty()) {
    co_return std::unexpected(Error::tool("pattern must be a non-empty string"));
  }
  auto root = open_tool_root(context, args->path);
  if (!root) co_return std::unexpected(root.error());
  if (auto guard = acceptance::reject_protected_reached(context, root->enclosing_fd(), root->path); !guard) {
    co_return std::unexpected(guard.error());
  }
  auto patterns = compile_patterns(args->pattern);
  if (!patterns) co_return std::unexpected(patterns.error());
  co_return walk_and_list(*root, *patterns, args->pattern, Mode::lenient, acceptance::ProtectedWalk(context));
}

boost::asio::awaitable<model::ToolResult> GlobTool::dispatch_prepared_json(nlohmann::json arguments,
                                                                           model::ToolContext context,
                                                                           model::PreparedToolAction action) const {
  auto args = model::GlobArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  // Compiled before the root is opened, so a bad pattern is an error even when the target is
  // missing.
  auto patterns = compile_patterns(args->pattern);
  if (!patterns) co_return std::unexpected(patterns.error());
  auto state = open_tool_root_allow_missing(context, args->path);
  if (!state) co_return std::unexpected(state.error());
  if (!std::holds_alternative<Reached>(*state)) {
    co_return missing_target_document(MissingTargetTool::glob, action.normalized_target, args->pattern);
  }
  const Reached& root = std::get<Reached>(*state);
  // The protection check needs an opened target, so it follows the missing case; it precedes the
  // folder test, so a protected target is refused whatever its kind.
  if (auto guard = acceptance::reject_protected_reached(context, root.enclosing_fd(), root.path); !guard) {
    co_return std::unexpected(guard.error());
  }
  if (!root.is_folder()) {
    co_return std::unexpected(Error::tool("glob search root is not a directory: " + quote_path(root.path)));
  }
  co_return walk_and_list(root, *patterns, args->pattern, Mode::strict, acceptance::ProtectedWalk(context));
}

}  // namespace mirvak::kernel::tools
