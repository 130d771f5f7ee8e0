// Scoped file tools: the definition the model sees and the argument check every call passes.
#include "app/sub_agent/project_scoped_tool.hpp"

#include <algorithm>
#include <utility>

#include "app/sub_agent/browser_action_state.hpp"
#include "app/sub_agent/scoped_target.hpp"
#include "app/scaffold_contract/workset_patterns.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/tool_paths.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::error::Error;
using kernel::model::ToolActionBoundary;
using Json = nlohmann::json;

// The only enum value offered when a stage declares no target. Choosing it cannot succeed, because
// check_scoped_arguments refuses every scope while the pattern list is empty.
constexpr std::string_view kScopedNoDeclaredTarget = "__mirvak_no_declared_target__";

// The code names the broken rule; the detail, when there is one, is the offending value or the
// selected scope and ends up as the boundary's target.
struct ScopedArgumentRefusal {
  std::string code;
  std::optional<std::string> detail;
};

// Turns a refusal into the boundary that callers receive. The declared patterns are attached as
// allowances, so the answer also says what would have been accepted.
ToolActionBoundary scoped_argument_boundary(const ProjectToolScope& scope, const std::string& tool,
                                            const ProjectToolAccess& access, ScopedArgumentRefusal refusal) {
  ToolActionBoundary boundary;
  boundary.kind = "workflow_stage_tool_argument";
  boundary.code = std::move(refusal.code);
  boundary.scope_id = scope.workset_id();
  boundary.access = access.access;
  boundary.tool = tool;
  if (refusal.detail) boundary.target = truncate_detail(*refusal.detail);
  boundary.allowances = {kernel::model::ToolActionAllowance{access.access, access.patterns}};
  return boundary;
}

// Every slash-separated part must be a real name. The loop runs while start <= size so that a
// trailing slash is caught: for "a/" the second round begins at 2, equal to the size, and finds an
// empty part. A leading slash fails in the first round in the same way.
bool scoped_is_plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// A declared pattern, a unique pattern named without its "/**", or a child subtree of a declared
// subtree; none when the value names nothing declared.
std::optional<std::string> resolve_scope_ref(const std::vector<std::string>& patterns, const std::string& value) {
  // An exact match wins before any interpretation, so a declared pattern always selects itself.
  if (std::find(patterns.begin(), patterns.end(), value) != patterns.end()) return value;
  if (!value.empty() && value != ".") {
    std::vector<const std::string*> named;
    for (const auto& pattern : patterns) {
      if (subtree_root(pattern) == value) named.push_back(&pattern);
    }
    if (named.size() == 1) return *named.front();
    if (named.size() > 1) return std::nullopt;
  }
  const std::string_view rest = subtree_root(value);
  if (rest.empty() || rest.find('\\') != std::string_view::npos || has_glob_character(rest) ||
      !scoped_is_plain_relative_path(rest)) {
    return std::nullopt;
  }
  for (const auto& pattern : patterns) {
    if (is_subtree_scope(pattern) && subtree_root(pattern) != rest &&
        scaffold_contract::pattern_covers_path(pattern, rest)) {
      return std::string(rest) + "/**";
    }
  }
  return std::nullopt;
}

// A call that passed: the scope it is held to, the workspace-relative target, and the arguments
// rewritten into the form the wrapped tool expects.
struct ScopedCall {
  std::string selected;
  std::string target;
  Json arguments;
};

// Translates the model's "scope" and "relative" into the wrapped tool's own arguments. The steps
// run from shape to scope to target to coverage, and the first failure decides the refusal code.
// The caller's arguments stay untouched, since the edits go to a copy.
std::expected<ScopedCall, ScopedArgumentRefusal> check_scoped_arguments(const std::string& tool,
                                                                        const ProjectToolAccess& access,
                                                                        const Json& arguments) {
  if (!arguments.is_object()) return std::unexpected(ScopedArgumentRefusal{"arguments_not_object", std::nullopt});
  // A free path is refused even beside a valid scope, because "path" is set only further down,
  // from checked values. The value is reported only when it is a string.
  if (const auto path = arguments.find("path"); path != arguments.end()) {
    std::optional<std::string> detail;
    if (path->is_string()) detail = path->get<std::string>();
    return std::unexpected(ScopedArgumentRefusal{"legacy_path_not_allowed", std::move(detail)});
  }
  Json args = arguments;
  const auto scope_it = args.find("scope");
  if (scope_it == args.end()) return std::unexpected(ScopedArgumentRefusal{"missing_scope_ref", std::nullopt});
  if (!scope_it->is_string()) return std::unexpected(ScopedArgumentRefusal{"scope_ref_must_be_string", std::nullopt});
  const std::string scope_value = scope_it->get<std::string>();
  // The wrapped tool has no use for this key, which exists only in the scoped definition;
  // "relative" is removed below for the same reason.
  args.erase("scope");
  // Tested before resolution, so a stage without targets gets its own code instead of
  // unknown_scope_ref. This looks at the offered patterns, while the lookup below searches the
  // resolvable list.
  if (access.patterns.empty()) return std::unexpected(ScopedArgumentRefusal{"no_declared_scope", scope_value});

  auto selected = resolve_scope_ref(access.resolvable, scope_value);
  if (!selected) return std::unexpected(ScopedArgumentRefusal{"unknown_scope_ref", scope_value});

  // An absent "relative" stays nullopt and is passed on as such, so the target helpers can tell it
  // from an empty string.
  std::optional<std::string> relative;
  if (const auto rel = args.find("relative"); rel != args.end()) {
    if (!rel->is_string()) return std::unexpected(ScopedArgumentRefusal{"relative_target_must_be_string", *selected});
    relative = rel->get<std::string>();
    args.erase("relative");
  }

  // Holds the selected scope by reference, so it may be used only until that scope is moved into
  // the result at the end.
  const auto refuse = [&selected](std::string code) {
    return std::unexpected(ScopedArgumentRefusal{std::move(code), *selected});
  };
  std::string target;
  if (tool == "read_file" || tool == "write_file" || tool == "edit") {
    auto classified = classify_scoped_target(*selected, relative);
    if (!classified) return refuse(std::move(classified.error()));
    target = std::move(*classified);
    args["path"] = target;
  } else if (tool == "grep" || tool == "list_dir") {
    // These tools work on a folder, so an exact-file scope cannot serve them. The next test keeps
    // the target concrete: wildcards belong to glob alone.
    if (!is_subtree_scope(*selected)) return refuse("directory_tool_requires_subtree_scope");
    if (relative && has_glob_character(*relative)) return refuse("concrete_target_rejects_glob_pattern");
    auto normalized = normalize_scoped_target(*selected, relative);
    if (!normalized) return refuse(std::move(normalized.error()));
    target = std::move(*normalized);
    args["path"] = target;
  } else {  // glob
    const auto pattern_it = args.find("pattern");
    if (pattern_it == args.end() || !pattern_it->is_string()) return refuse("glob_requires_pattern");
    const std::string pattern = pattern_it->get<std::string>();
    if (is_subtree_scope(*selected)) {
      const std::string root(subtree_root(*selected));
      const std::string rest(strip_repeated_scope_root(root, pattern));
      if (rest.empty() || rest == ".") return refuse("subtree_glob_requires_relative_pattern");
      auto normalized = normalize_scoped_target(*selected, pattern);
      if (!normalized) return refuse(std::move(normalized.error()));
      target = std::move(*normalized);
      args["path"] = root;
      args["pattern"] = rest;
    } else {
      // An exact scope has nothing to search below, so "." stands for the file itself and the
      // pattern becomes its path. No "path" argument is set here, which is why scope_judges_path
      // leaves this case out.
      if (pattern != ".") return refuse("exact_scope_glob_requires_dot_pattern");
      target = *selected;
      args["pattern"] = *selected;
    }
  }
  // A last check on the finished target, independent of how each branch built it. A glob target is
  // itself a pattern, so it needs the glob form of the test.
  const bool covered = tool == "glob" ? scaffold_contract::pattern_covers_glob(*selected, target)
                                      : scaffold_contract::pattern_covers_path(*selected, target);
  if (!covered) return std::unexpected(ScopedArgumentRefusal{"normalized_target_out_of_scope", target});
  return ScopedCall{std::move(*selected), std::move(target), std::move(args)};
}

// The same JSON text is used for a refusal before dispatch and for one raised by the path check
// during the run, so both read alike.
std::string scoped_refusal_text(const ToolActionBoundary& boundary) { return kernel::json::to_json_lossy(boundary); }

// Where a scope lets a call's path lead, judged on the canonical place below the workspace that the
// path reached (links resolved), never on its text: exactly the file of an exact scope, the folder
// of a subtree scope or anything below it.
bool scope_holds_place(std::string_view scope, std::string_view place) {
  if (!is_subtree_scope(scope)) return place == scope;
  const std::string_view root = subtree_root(scope);
  return place == root || (place.size() > root.size() && place.starts_with(root) && place[root.size()] == '/');
}

// A call whose path the scope judges: every tool but a glob over an exact file, which walks the
// workspace without following links and matches that one path.
bool scope_judges_path(const std::string& tool, std::string_view scope) {
  return tool != "glob" || is_subtree_scope(scope);
}

// Where the call's path leads now, below the workspace; none when it cannot be resolved (the tool
// then says why) or leads out of the workspace (the tool refuses it).
std::optional<std::string> scoped_place(const std::string& tool, const Json& arguments,
                                        const kernel::model::ToolContext& context) {
  const auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_string()) return std::nullopt;
  auto folder = kernel::tools::WorkspaceFolder::of(context);
  if (!folder) return std::nullopt;
  const std::string text = path->get<std::string>();
  std::string reached;
  // A write may name something that does not exist yet, so its place comes from the write planner
  // instead of from opening the path.
  if (tool == "write_file") {
    auto target = kernel::tools::plan_write_beneath(**folder, text);
    if (!target) return std::nullopt;
    reached = std::move(target->path);
  } else {
    // A missing file is tolerated: both outcomes carry a path, so the place is judged even when
    // the target is absent.
    auto state = kernel::tools::open_beneath_allow_missing(**folder, text, kernel::tools::OpenAs::any);
    if (!state) return std::nullopt;
    reached = std::holds_alternative<kernel::tools::Reached>(*state) ? std::get<kernel::tools::Reached>(*state).path
                                                                     : std::get<kernel::tools::Unreached>(*state).path;
  }
  // Scopes are relative to the workspace, so the reached path has to be brought into that form
  // before scope_holds_place can compare them.
  return kernel::tools::workspace_relative(**folder, reached);
}

}  // namespace

ProjectScopedTool::ProjectScopedTool(kernel::model::ToolDef definition, ProjectToolScope scope,
                                     std::shared_ptr<const kernel::model::Tool> inner,
                                     std::shared_ptr<BrowserActionState> browser)
    : WrappedTool(std::move(inner)),
      definition_(std::move(definition)),
      scope_(std::move(scope)),
      browser_(std::move(browser)) {}

// Returns the rewritten schema, not the wrapped tool's, so it agrees with what definition() shows
// the model.
nlohmann::json ProjectScopedTool::parameters_schema() const { return definition_.function.parameters; }

std::vector<kernel::model::ToolRecoveryAffordance> ProjectScopedTool::recovery_affordances() const {
  if (inner_->name() == "write_file") return scope_.recovery_affordances();
  return {};
}

kernel::model::ActionPreparation ProjectScopedTool::prepare_action(const nlohmann::json& arguments,
                                                                   const kernel::model::ToolContext& context) const {
  const std::string tool = inner_->name();
  const auto access = scope_.access_for(tool);
  // Without an access mapping there is no scope to check against, and the arguments go on as they
  // came. validate_project_tool_contract refuses to build a wrapper for such a tool.
  if (!access) return kernel::model::UnpreparedAction{arguments};
  auto call = check_scoped_arguments(tool, *access, arguments);
  if (!call) return scoped_argument_boundary(scope_, tool, *access, std::move(call.error()));
  // A link inside the workset may lead out of it: the place the path reaches must be in scope too.
  if (scope_judges_path(tool, call->selected)) {
    // The text check has already passed here; this one follows the links. A place that cannot be
    // determined does not refuse the call at this point.
    if (auto place = scoped_place(tool, call->arguments, context);
        place && !scope_holds_place(call->selected, *place)) {
      return scoped_argument_boundary(scope_, tool, *access, {"normalized_target_out_of_scope", *place});
    }
  }
  if (browser_) {
    // Asked last, so the browser state sees only calls that are in scope, with their normalised
    // target. Without a browser state this step is skipped.
    if (auto refused = browser_->check_action(scope_, tool, call->target)) return std::move(*refused);
  }
  // The selected scope travels with the action, so dispatch_prepared_json can hold the path to the
  // same, possibly narrowed, scope.
  return kernel::model::PreparedToolAction{scope_.scope_digest(), access->access, std::move(call->selected),
                                           std::move(call->target), std::move(call->arguments)};
}

boost::asio::awaitable<kernel::model::ToolResult> ProjectScopedTool::dispatch_json(
    nlohmann::json arguments, kernel::model::ToolContext context) const {
  // Arguments are only read here, so they are still intact for the unprepared route at the end.
  kernel::model::ActionPreparation preparation = prepare_action(arguments, context);
  if (auto* refused = std::get_if<ToolActionBoundary>(&preparation)) {
    co_return std::unexpected(Error::tool_not_executed(scoped_refusal_text(*refused)));
  }
  if (auto* prepared = std::get_if<kernel::model::PreparedToolAction>(&preparation)) {
    // A copy, because the prepared action keeps its own arguments and is itself moved into the
    // call.
    Json normalized = prepared->normalized_arguments;
    co_return co_await dispatch_prepared_json(std::move(normalized), std::move(context), std::move(*prepared));
  }
  // Reached only when the preparation was neither refused nor prepared.
  const auto inner = inner_;  // kept alive across the wait
  co_return co_await inner->dispatch_json(std::move(arguments), std::move(context));
}

boost::asio::awaitable<kernel::model::ToolResult> ProjectScopedTool::dispatch_prepared_json(
    nlohmann::json arguments, kernel::model::ToolContext context, kernel::model::PreparedToolAction action) const {
  const auto inner = inner_;  // kept alive across the wait
  const auto browser = browser_;
  const std::string tool = inner->name();
  // The name and target are taken out now because the action is moved into the inner call, while
  // the report to the browser state after it still needs them.
  const std::string target = action.normalized_target;
  // The tool holds its resolved path to the scope again, at the moment it uses it: a link changed
  // since the preparation cannot take the call elsewhere.
  if (const auto access = scope_.access_for(tool); access && scope_judges_path(tool, action.scope_ref)) {
    // Built before the run with no target; the callback fills in the place that was actually
    // reached.
    ToolActionBoundary refusal =
        scoped_argument_boundary(scope_, tool, *access, {"normalized_target_out_of_scope", std::nullopt});
    // The callback owns copies of the scope and the refusal, so it depends neither on this object
    // nor on the action that is moved away below. An empty answer accepts the place and a text
    // refuses it; mutable is needed because the stored refusal is edited.
    context.path_scope = [scope = action.scope_ref,
                          refusal = std::move(refusal)](std::string_view place) mutable -> std::optional<std::string> {
      if (scope_holds_place(scope, place)) return std::nullopt;
      refusal.target = truncate_detail(place);
      return scoped_refusal_text(refusal);
    };
  }
  kernel::model::ToolResult result =
      co_await inner->dispatch_prepared_json(std::move(arguments), std::move(context), std::move(action));
  // Failed writes are reported as well, with false, so the state can tell an attempt from a
  // success. Other tools change no file and are not reported.
  if (browser && (tool == "write_file" || tool == "edit")) {
    browser->record_write_outcome(tool, target, result.has_value());
  }
  co_return result;
}

// Works on a copy of the tool's definition, so the tool itself keeps its original schema. All
// errors are returned before the wrapper is built.
std::expected<ScopedToolContract, Error> validate_project_tool_contract(std::shared_ptr<const kernel::model::Tool> tool,
                                                                        const ProjectToolScope& scope,
                                                                        std::shared_ptr<BrowserActionState> browser) {
  const std::string name = tool->name();
  const auto access = scope.access_for(name);
  if (!access) return std::unexpected(Error::config("Tool '" + name + "' has no project workset access mapping"));
  // Serialised as JSON, so quotes or control characters in the id are escaped inside the
  // description.
  auto quoted_id = kernel::json::to_json(scope.workset_id());
  if (!quoted_id) return std::unexpected(Error::config("serialize Tool workset id: " + quoted_id.error().message));
  kernel::model::ToolDef definition = tool->definition();
  // The access mapping was looked up under name(), so the definition shown to the model must carry
  // the same name.
  if (definition.function.name != name) {
    return std::unexpected(
        Error::config("Tool '" + name + "' definition name drifted to '" + definition.function.name + "'"));
  }
  definition.function.description +=
      "\n\nCurrent Workflow workset " + *quoted_id + " applies " + access->access +
      " access to this Tool. The project Policy rejects out-of-workset targets before dispatch; use the allowed "
      "target patterns stated on the relevant argument.";

  // A reference into the definition: every edit below changes the schema that is returned.
  Json& parameters = definition.function.parameters;
  if (!parameters.is_object())
    return std::unexpected(Error::config("Tool '" + name + "' parameters must be an object"));
  auto properties = parameters.find("properties");
  if (properties == parameters.end() || !properties->is_object()) {
    return std::unexpected(
        Error::config("Tool '" + name + "' parameters must contain an object-valued properties map"));
  }
  // erase reports how many keys it removed, so one step both drops the free path and proves that
  // the tool had one.
  if (properties->erase("path") == 0) {
    return std::unexpected(Error::config("Tool '" + name + "' scoped target contract requires a path property"));
  }

  Json scope_property = {{"type", "string"}};
  if (access->patterns.empty()) {
    scope_property["enum"] = Json::array({std::string(kScopedNoDeclaredTarget)});
    scope_property["description"] =
        "No Workflow " + access->access + " target is declared for this Tool in the current stage; calls are rejected.";
  } else {
    // The enum lists the declared patterns only, yet resolve_scope_ref also accepts narrowed
    // children, which is why the description has to mention them.
    scope_property["enum"] = access->patterns;
    scope_property["description"] =
        "Select one declared Workflow " + access->access +
        " scope. Prefer an enum value as-is. A declared subtree ending in `/**` may be narrowed to a safe child "
        "subtree such as `apps/api/**`; narrowing never grants access outside the declared parent.";
  }
  (*properties)["scope"] = std::move(scope_property);
  // Glob gets no "relative", because its existing pattern plays that part and only needs a new
  // description.
  if (name != "glob") {
    (*properties)["relative"] = {
        {"type", "string"},
        {"description",
         "For a scope ending in `/**`, choose a concrete target inside it. You may use a subtree-relative value or a "
         "workspace-relative value beginning with that exact scope root; a repeated scope root is normalized once. "
         "Omit for an exact-file scope. Absolute paths and `..` are invalid."}};
  } else {
    auto pattern = properties->find("pattern");
    if (pattern == properties->end() || !pattern->is_object()) {
      return std::unexpected(Error::config("Tool 'glob' scoped target contract requires pattern"));
    }
    (*pattern)["description"] =
        "Glob pattern inside the selected subtree scope. You may use a subtree-relative pattern or a "
        "workspace-relative pattern beginning with that exact scope root; a repeated scope root is normalized once. "
        "Use `.` only when selecting an exact-file scope.";
  }

  auto required = parameters.find("required");
  if (required == parameters.end()) {
    parameters["required"] = Json::array();
    // Looked up again because the earlier iterator was the end marker and does not point at the
    // new array.
    required = parameters.find("required");
  } else if (!required->is_array()) {
    return std::unexpected(Error::config("Tool '" + name + "' parameters must contain a required array"));
  }
  // Rebuilt instead of edited in place: ["path","content"] becomes ["content","scope"]. "relative"
  // is not added, since an exact-file scope leaves it out, and the flag prevents a second "scope".
  Json kept = Json::array();
  bool has_scope = false;
  for (const auto& item : *required) {
    if (item == "path") continue;
    if (item == "scope") has_scope = true;
    kept.push_back(item);
  }
  if (!has_scope) kept.push_back("scope");
  *required = std::move(kept);

  // The wrapper gets a copy of the definition before the original is moved into the result, so
  // both hold the same schema. The browser state may be null, in which case its admission and
  // reporting are skipped.
  auto wrapper = std::make_shared<ProjectScopedTool>(definition, scope, std::move(tool), std::move(browser));
  return ScopedToolContract{std::move(definition), std::move(wrapper)};
}

}  // namespace mirvak::app::sub_agent
