/*
 * Judges each tool call in two steps. A write is first checked against the file system, by its
 * path as folded text and as resolved, and a hit ends in a Deny with a fixed message. After that,
 * reading and writing tools alike are checked against the workset by comparing texts, and a miss
 * ends in a Reject that carries the workset's patterns. The guard runs first, so a workset pattern
 * cannot open an immutable path. Without a workset the second step falls away, and a tool of
 * neither kind is allowed.
 */
#include "app/scaffold_contract/scaffold_mutation_policy.hpp"

#include "app/scaffold_contract/workset_patterns.hpp"
#include "kernel/text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirvak::app::scaffold_contract {

namespace fs = std::filesystem;
namespace policy = kernel::engine::tool_runtime::policy;
using kernel::model::ToolActionAllowance;
using kernel::model::ToolActionBoundary;

namespace {

constexpr std::string_view kImmutableDenial =
    "immutable scaffold contract path; inspect the validated project context and edit a mutable project path";
constexpr std::string_view kOutsideDenial = "path outside the workspace; write to a project path inside the workspace";
constexpr std::size_t kMaxShownTargetBytes = 256;
// Lower than the limit to leave room for the marker: a 300-byte target cut at 208 bytes gains 33
// bytes of marker and ends at 241, still under 256.
constexpr std::size_t kShownTargetCut = 208;

// Arguments that are no object, a missing key and a value of another type all give nothing, so
// `get` is reached only for a string and cannot throw on a type mismatch.
std::optional<std::string> text_at(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_write_tool(std::string_view tool) { return tool == "write_file" || tool == "edit"; }
bool is_read_tool(std::string_view tool) {
  return tool == "read_file" || tool == "grep" || tool == "glob" || tool == "list_dir";
}

// The target text a tool call names, before normalisation.
std::optional<std::string> raw_target(std::string_view tool, const nlohmann::json& arguments) {
  if (tool == "write_file" || tool == "edit" || tool == "read_file") return text_at(arguments, "path");
  if (tool == "grep" || tool == "list_dir") return text_at(arguments, "path").value_or(".");
  auto pattern = text_at(arguments, "pattern");
  if (!pattern) return std::nullopt;
  std::string base = text_at(arguments, "path").value_or(".");
  if (base == ".") return pattern;
  while (base.ends_with('/')) base.pop_back();
  std::string_view rest = *pattern;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return base + "/" + std::string(rest);
}

// True when `path` (lexically normal) is the canonical `root` or lies below it, component by component.
bool is_within(const fs::path& root, const fs::path& path) {
  // Whole components are compared, so "/w/app2" is not below "/w/app", although its text starts
  // the same.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

std::string shown_target(const std::string& target) {
  if (target.size() <= kMaxShownTargetBytes) return target;
  std::string_view cut = kernel::text::truncate_bytes(target, kShownTargetCut);
  return std::string(cut) + "...[truncated original_bytes=" + std::to_string(target.size()) + "]";
}

}  // namespace

ScaffoldMutationPolicy::ScaffoldMutationPolicy(fs::path workspace, std::set<fs::path> immutable,
                                               std::optional<kernel::model::scaffold::ScaffoldWorkset> workset)
    : workspace_(std::move(workspace)), immutable_(std::move(immutable)), workset_(std::move(workset)) {}

std::optional<std::string_view> ScaffoldMutationPolicy::write_guard_denial(const nlohmann::json& arguments) const {
  auto path = text_at(arguments, "path");
  // A write without a text path passes this guard; under a workset it is then rejected as
  // "<unresolved>".
  if (!path) return std::nullopt;
  fs::path given(*path);
  const fs::path joined = given.is_absolute() ? given : workspace_ / given;
  // A target that does not exist yet cannot be canonicalized; its written form may still climb out
  // of a missing folder ("zz/../.mirvak/scaffold.toml"), so the folded forms are judged as well.
  const fs::path lexical = joined.lexically_normal();
  std::error_code ec;
  const fs::path weak = fs::weakly_canonical(joined, ec);
  // Saved at once, because the next call reuses `ec`. `weakly_canonical` also works for a file yet
  // to be created, while `canonical` fails unless the whole path exists.
  const bool have_weak = !ec;
  const fs::path resolved = fs::canonical(joined, ec);
  const bool have_resolved = !ec;
  // One match among the three forms is enough: the resolved ones catch a symbolic link that leads
  // to an immutable file, and a form whose resolution failed is left out.
  if (immutable_.contains(lexical) || (have_weak && immutable_.contains(weak)) ||
      (have_resolved && immutable_.contains(resolved))) {
    return kImmutableDenial;
  }
  if (!is_within(workspace_, lexical) && !(have_weak && is_within(workspace_, weak))) return kOutsideDenial;
  return std::nullopt;
}

std::optional<std::string> ScaffoldMutationPolicy::normalised_target(const std::string& raw) const {
  fs::path target(raw);
  if (target.is_absolute()) {
    // Brings an absolute target to the relative form the patterns use: with workspace "/w",
    // "/w/src/a.c" becomes "src/a.c" and "/x/a.c" gives nothing.
    auto [root_end, target_it] = std::mismatch(workspace_.begin(), workspace_.end(), target.begin(), target.end());
    if (root_end != workspace_.end()) return std::nullopt;
    fs::path rest;
    for (; target_it != target.end(); ++target_it) rest /= *target_it;
    target = rest;
  }
  if (raw != ".") {
    for (const auto& component : target) {
      if (component.empty()) continue;
      if (component == "." || component == ".." || component == "/") return std::nullopt;
    }
  }
  std::string text = kernel::text::utf8_lossy(target.native());
  // Must precede the checks below: "..\x" was one plain component to the loop above on POSIX, and
  // only as "../x" does it show its "..". Likewise ".\a.c" becomes "./a.c" and then "a.c".
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.starts_with("./")) text.erase(0, 2);
  // The workset check compares texts, so a ".." or a root written with backslashes must not pass
  // as part of a plain name.
  if (text.starts_with('/')) return std::nullopt;
  for (const auto& component : fs::path(text)) {
    if (component == "..") return std::nullopt;
  }
  return text;
}

kernel::engine::tool_runtime::PolicyDecision ScaffoldMutationPolicy::decide_action(
    const std::string& tool_name, const nlohmann::json& arguments) const {
  if (is_write_tool(tool_name)) {
    if (auto denial = write_guard_denial(arguments)) return policy::Deny{std::string(*denial)};
  }
  if (!workset_) return policy::Allow{};

  std::string access;
  const std::vector<std::string>* patterns = nullptr;
  if (is_write_tool(tool_name)) {
    access = "write";
    patterns = &workset_->write;
  } else if (is_read_tool(tool_name)) {
    access = "read";
    patterns = &workset_->read;
  } else {
    return policy::Allow{};
  }

  std::optional<std::string> target;
  if (auto raw = raw_target(tool_name, arguments)) target = normalised_target(*raw);
  // A glob's target is a pattern; every other target names a file or a folder.
  const bool glob = tool_name == "glob";
  // One covering pattern suffices. An empty list covers nothing, so a workset without write
  // patterns rejects each write, and so does a target that could not be normalised.
  if (target && std::any_of(patterns->begin(), patterns->end(), [&](const std::string& p) {
        return glob ? pattern_covers_glob(p, *target) : pattern_covers_path(p, *target);
      })) {
    return policy::Allow{};
  }

  ToolActionBoundary boundary;
  boundary.kind = "workflow_stage_workset";
  boundary.code = "out_of_workset";
  boundary.scope_id = workset_->id;
  boundary.access = access;
  boundary.tool = tool_name;
  boundary.target = target ? shown_target(*target) : std::string("<unresolved>");
  // Both lists are given whichever access was refused, so a refused write also shows what may be
  // read.
  boundary.allowances = {ToolActionAllowance{"read", workset_->read}, ToolActionAllowance{"write", workset_->write}};
  return policy::Reject{std::move(boundary)};
}

}  // namespace mirvak::app::scaffold_contract
