// Resolution of a session's options from the two configuration files.
#include "app/config/headless_opts.hpp"

#include "app/config/endpoint_trust.hpp"
#include "app/config/product_config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/text/shell_word.hpp"
#include "kernel/text/whitespace.hpp"

#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace mirvak::app {
namespace {

using kernel::error::debug_quote;
using kernel::model::ContextCfg;

// Stands in for a file that does not exist, so the code below can read both configurations in the
// same way. It lives as long as the program, which lets `config_or_empty` return a reference to
// it.
const ProductConfig kNothingSet{};

// The reference may point into `loaded`, so the variant must outlive it.
const ProductConfig& config_or_empty(const std::variant<NoConfigFile, ProductConfig>& loaded) {
  if (const auto* c = std::get_if<ProductConfig>(&loaded)) return *c;
  return kNothingSet;
}

// Tests whether a key is set, not what it holds: an empty string counts too.
bool any_api_key(const ProductConfig& c) {
  return std::any_of(c.providers.begin(), c.providers.end(),
                     [](const auto& p) { return p.second.api_key.has_value(); });
}

// An unknown name gives a profile with nothing set, so a profile may stand in either file, both or
// neither.
ProviderProfile profile_of(const ProductConfig& c, const std::string& name) {
  auto it = c.providers.find(name);
  return it == c.providers.end() ? ProviderProfile{} : it->second;
}

template <class T>
std::optional<T> layered(const std::optional<T>& project, const std::optional<T>& user) {
  // A project value wins by being set, even when it is blank or zero; the checks on the merged
  // values come later.
  return project ? project : user;
}

bool has_raw(const ProductConfig& c) { return c.context && c.context->has_raw_settings(); }

// Falls back field by field: a project [context] table that sets one value does not hide the
// others of the user's table.
template <class T>
std::optional<T> context_value(const ProductConfig& project, const ProductConfig& user,
                               std::optional<T> ProductContextConfig::*field) {
  if (project.context && (*project.context).*field) return (*project.context).*field;
  if (user.context && (*user.context).*field) return (*user.context).*field;
  return std::nullopt;
}

std::optional<std::filesystem::path> user_home_dir() {
  // An empty HOME counts as unset; the password database is asked next.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::filesystem::path default_home() {
  // A relative MIRVAK_HOME is ignored, since it would name another folder from each working
  // directory.
  if (const char* h = std::getenv("MIRVAK_HOME"); h != nullptr && *h == '/') return std::filesystem::path(h);
  if (auto home = user_home_dir()) return *home / ".mirvak";
  return std::filesystem::path(".mirvak");
}

// Reads both files first, then merges them step by step, and returns the first refusal. The order
// matters: the endpoint is vetted before it is merged, the key is judged against the merged
// endpoint, and the context strategy depends on the merged context window.
std::expected<HeadlessOpts, Error> HeadlessOpts::try_from_config(
    const std::optional<std::filesystem::path>& home_arg) {
  std::error_code ec;
  const std::filesystem::path workspace = std::filesystem::current_path(ec);
  if (ec) return fail_with(ErrorCode::Io, "current directory: " + ec.message());

  const std::filesystem::path home = home_arg ? *home_arg : default_home();
  const std::filesystem::path user_path = home / "config.toml";
  const std::filesystem::path project_path = workspace / ".mirvak" / "config.toml";

  auto user_loaded = load_product_config(user_path);
  if (!user_loaded) return std::unexpected(user_loaded.error());
  // Points into `user_loaded`, which must stay in scope to the end of the function.
  const ProductConfig& user = config_or_empty(*user_loaded);
  // Only a file that holds a key must be private; one without any may have whatever mode it has.
  if (std::holds_alternative<ProductConfig>(*user_loaded) && any_api_key(user)) {
    struct stat st {};
    if (::stat(user_path.c_str(), &st) != 0) {
      return fail_with(ErrorCode::Io, "inspect config " + user_path.string() + ": " + std::strerror(errno));
    }
    // Any right for group or others is refused: 0640 & 077 is 040, while 0600 & 077 is 0.
    if ((st.st_mode & 077) != 0) {
      // The command that mends it, as typed: only the owner may then read the key.
      return fail_with(ErrorCode::Failed, "user config " + user_path.string() +
                                              " contains an api_key and must have permissions 0600; run chmod 600 " +
                                              kernel::text::shell_word(user_path.string()));
    }
  }

  auto project_loaded = load_project_config(workspace);
  if (!project_loaded) return std::unexpected(project_loaded.error());
  const ProductConfig& project = config_or_empty(*project_loaded);
  // Looks at all the project's profiles, not only the one this session picks, so a key is refused
  // wherever it stands.
  if (std::holds_alternative<ProductConfig>(*project_loaded) && any_api_key(project)) {
    return fail_with(ErrorCode::Failed, "project config " + project_path.string() + " must not contain providers.*.api_key");
  }

  HeadlessOpts opts;
  opts.workspace = workspace;

  // The companion table picks the bridge and the programs started as MCP servers: a cloned
  // repository must not choose those, so only the user's own file counts.
  const std::optional<ProductCompanionConfig>& companion = user.companion;
  opts.project_companion_ignored = project.companion.has_value();

  // The project may choose among the user's profiles by name. Each file is then asked for its own
  // profile of that name, and the two are merged value by value.
  const std::string name = project.provider.value_or(user.provider.value_or("local"));
  const std::string qname = debug_quote(name);
  const ProviderProfile user_profile = profile_of(user, name);
  const ProviderProfile project_profile = profile_of(project, name);
  // Setting it at all is refused, even to false.
  if (project_profile.diagnostic_exchange_capture) {
    return fail_with(ErrorCode::Failed, "project provider profile " + qname + " must not configure diagnostic_exchange_capture");
  }

  // A project file comes with whatever repository was cloned: it may choose local servers and
  // endpoints the user already named, never a new remote one that would then drive the shell.
  if (project_profile.base_url) {
    if (auto refused = untrusted_project_base_url(project_path, user_path, user, name, *project_profile.base_url)) {
      return fail_with(ErrorCode::Failed, std::move(*refused));
    }
  }
  const auto base_url = layered(project_profile.base_url, user_profile.base_url);
  const auto model = layered(project_profile.model, user_profile.model);
  opts.reasoning_effort = layered(project_profile.reasoning_effort, user_profile.reasoning_effort);
  opts.context_window_tokens = layered(project_profile.context_window_tokens, user_profile.context_window_tokens);
  opts.max_output_tokens = layered(project_profile.max_output_tokens, user_profile.max_output_tokens);
  // Taken from the user's profile alone. An empty string stands for no key.
  opts.api_key = user_profile.api_key.value_or("");
  opts.diagnostic_exchange_capture = user_profile.diagnostic_exchange_capture.value_or(false);
  opts.base_url = base_url.value_or(kBuiltInBaseUrl);
  // Named in the user's words: with MIRVAK_HOME the user file is not the one under ~.
  const auto usual = user_home_dir();
  // The short form is used only when `home` is exactly that folder, whether it came from the
  // argument, the environment or the default.
  const std::string user_file =
      usual && home == *usual / ".mirvak" ? std::string("~/.mirvak/config.toml") : user_path.string();
  // When neither file sets a base_url this names the user file, the place where one would be set;
  // `no_model_server_text` builds its advice on that.
  opts.base_url_file = project_profile.base_url ? project_path.string() : user_file;
  opts.base_url_built_in = !base_url.has_value();

  // The key belongs to the endpoint the user file configured it with; a project file (which comes
  // with a cloned repository) must not be able to redirect it elsewhere.
  const std::string key_endpoint = user_profile.base_url.value_or(kBuiltInBaseUrl);
  // The endpoint test above accepts the base_url of any user profile, so a project can point this
  // profile at another profile's server; this profile's key then stays behind. The strings must be
  // equal, and even a trailing slash that differs withholds the key.
  if (!opts.api_key.empty() && opts.base_url != key_endpoint) {
    opts.api_key.clear();
    // Kept apart from an empty key, so that a key held back can be told from one never configured.
    opts.api_key_withheld = true;
  }
  opts.provider_profile = name;

  // Unlike the endpoint, the model has no built-in value, so one of the files must name it.
  if (!model) {
    return fail_with(ErrorCode::Failed, "provider profile " + qname + " requires a model; configure providers." + name +
                           ".model in " + user_file + " or .mirvak/config.toml");
  }
  opts.model = *model;
  // Catches values that are set but blank, which the merge lets through.
  if (kernel::text::is_blank(opts.base_url) || kernel::text::is_blank(opts.model)) {
    return fail_with(ErrorCode::Failed, "provider profile " + qname + " requires base_url and model");
  }
  // Equal is refused too: output as large as the window would leave no room for the request. With
  // either value unknown there is nothing to compare.
  if (opts.context_window_tokens && opts.max_output_tokens && *opts.max_output_tokens >= *opts.context_window_tokens) {
    return fail_with(ErrorCode::Failed, "provider profile " + qname +
                           " max_output_tokens must be smaller than context_window_tokens");
  }

  if (companion) {
    const auto& c = *companion;
    // All five are dereferenced just below, so each must be set.
    if (!c.bridge_url || !c.host_id || !c.desktop_endpoint_id || !c.mobile_endpoint_id || !c.desktop_token_key_id) {
      return fail_with(ErrorCode::Failed, "companion requires both bridge_url and host_id");
    }
    CompanionOpts co{*c.bridge_url,           *c.host_id, *c.desktop_endpoint_id, *c.mobile_endpoint_id,
                     *c.desktop_token_key_id, {}};
    for (const auto& s : c.mcp_servers) {
      co.mcp_servers.push_back({s.id, s.executable, s.args, s.allow_mobile_elicitation});
    }
    opts.companion = std::move(co);
  }

  auto defaults = kernel::model::Config::with_defaults();
  opts.session_id = defaults.session_id;
  opts.tools = defaults.tools;
  // The union of both lists: a project may disable more tools but cannot bring back one the user
  // disabled. The set also drops names given twice and sorts the rest.
  std::set<std::string> disabled;
  for (const ProductConfig* c : {&user, &project}) {
    if (c->tools) disabled.insert(c->tools->disabled.begin(), c->tools->disabled.end());
  }
  opts.tools.disabled.assign(disabled.begin(), disabled.end());

  // A strategy named in the project file wins, then one named in the user file. With none named,
  // raw settings in either file or a known context window select "custom-v1"; otherwise it is
  // "success-64k-v1".
  std::string strategy;
  if (project.context && project.context->strategy) {
    strategy = *project.context->strategy;
  } else if (user.context && user.context->strategy) {
    strategy = *user.context->strategy;
  } else {
    strategy = (has_raw(user) || has_raw(project) || opts.context_window_tokens) ? "custom-v1" : "success-64k-v1";
  }
  // Reached only with a strategy named in a file, since raw settings lead to "custom-v1" by
  // themselves. The files are taken together: raw settings in one clash with a strategy named in
  // the other.
  if (strategy != "custom-v1" && (has_raw(user) || has_raw(project))) {
    return fail_with(ErrorCode::Failed, "context.strategy " + strategy + " does not accept raw policy overrides");
  }

  // Picks the values that the settings below override one by one. Another strategy starts from an
  // empty record, and its name is stored before `resolve_defaults` runs on it.
  ContextCfg context = strategy == "success-64k-v1" ? ContextCfg::defaults()
                       : strategy == "custom-v1"    ? ContextCfg::custom_defaults()
                                                    : ContextCfg{};
  context.strategy = strategy;
  if (strategy != "success-64k-v1" && strategy != "custom-v1") context.resolve_defaults();

  // A tier named in either file beats the one derived from the window. Without one, "custom-v1"
  // and a window of 32768 give "Custom(32768)".
  const auto tier = context_value(project, user, &ProductContextConfig::budget_tier);
  if (strategy == "custom-v1" && opts.context_window_tokens && !tier) {
    context.budget_tier = "Custom(" + std::to_string(*opts.context_window_tokens) + ")";
  }
  if (tier) context.budget_tier = *tier;

  // Here and below, a setting that neither file names leaves the strategy's own value in place.
  if (auto v = context_value(project, user, &ProductContextConfig::request_budget_tokens))
    context.request_budget_tokens = *v;
  if (auto v = context_value(project, user, &ProductContextConfig::output_reserve_tokens))
    context.output_reserve_tokens = *v;
  if (auto v = context_value(project, user, &ProductContextConfig::epoch_replacement_target_tokens))
    context.epoch_replacement_target_tokens = *v;
  // The file holds 64-bit counts where the kernel keeps 32 bits: a larger value saturates.
  if (auto v = context_value(project, user, &ProductContextConfig::recency_n))
    context.recency_n = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
  if (auto v = context_value(project, user, &ProductContextConfig::tool_result_cap_chars))
    context.tool_result_cap_chars = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));

  // A refusal's advice names the setting in force and the file it is in force from: a project file's
  // value wins over the user file's, so a change in the user file would change nothing there.
  const auto file_of = [&](bool in_project) { return in_project ? project_path.string() : user_file; };
  const std::string profile_table = "[providers." + name + "]";
  // Where neither file sets the value, the user file is named as the place to set it.
  opts.context_window_setting = {"context_window_tokens", profile_table,
                                 file_of(project_profile.context_window_tokens.has_value())};
  const auto project_context_has = [&](const auto member) {
    return project.context.has_value() && ((*project.context).*member).has_value();
  };
  // Read after the overrides, so it sees the reserve in force. Zero counts as no reserve, and the
  // profile's max_output_tokens is named as the setting to change.
  if (context.output_reserve_tokens != 0) {
    context.reserve_setting = {"output_reserve_tokens", "[context]",
                               file_of(project_context_has(&ProductContextConfig::output_reserve_tokens))};
  } else {
    context.reserve_setting = {"max_output_tokens", profile_table,
                               file_of(project_profile.max_output_tokens.has_value())};
  }
  // "custom-v1" sizes its window from the provider's when a request budget is set and the profile names
  // a window; else from its tier, which is the profile's window unless [context] names a tier.
  if (strategy == "custom-v1" && tier.has_value() &&
      !(context.request_budget_tokens != 0 && opts.context_window_tokens.has_value())) {
    context.window_setting = {"budget_tier", "[context]",
                              file_of(project_context_has(&ProductContextConfig::budget_tier)), true};
  } else {
    context.window_setting = opts.context_window_setting;
  }

  // Has to follow the overrides, because the reserve may come from the strategy as well as from a
  // file. Equal is refused, and so is a window of zero even with no reserve.
  if (opts.context_window_tokens && context.output_reserve_tokens >= *opts.context_window_tokens) {
    return fail_with(ErrorCode::Failed, "context.output_reserve_tokens must be smaller than provider profile " + qname +
                           " context_window_tokens");
  }
  // Moved only now, as the checks above still read `context`.
  opts.context = std::move(context);
  return opts;
}

// Starts from the default tools and takes out the named ones; one unknown name fails the whole
// call, so a misspelt entry cannot leave a tool enabled unnoticed.
std::expected<kernel::model::ToolRegistry, Error> configured_tool_registry(
    const std::vector<std::string>& disabled) {
  auto registry = kernel::model::default_registry();
  for (const auto& name : disabled) {
    const bool known = std::find(kernel::model::kDefaultToolNames.begin(), kernel::model::kDefaultToolNames.end(),
                                 name) != kernel::model::kDefaultToolNames.end();
    const bool removed = registry.unregister(name);
    // Either sign of a real tool is enough. A default name that is no longer registered, one
    // listed twice for instance, is therefore no error.
    if (!known && !removed) return fail_with(ErrorCode::Failed, "cannot disable unknown Tool " + debug_quote(name));
  }
  return registry;
}

// Relies on `base_url_built_in` and `base_url_file` as `try_from_config` set them: a built-in
// address is named by no file, so the text says where to set one instead of where it stands.
std::string no_model_server_text(const HeadlessOpts& opts) {
  if (opts.base_url_built_in) {
    return "[mirvak] no model server answered at " + opts.base_url +
           ", the built-in base_url: start one there, or set base_url in " + opts.base_url_file + " to where it runs";
  }
  return "[mirvak] no model server answered at " + opts.base_url + ": base_url in " + opts.base_url_file +
         " names it; start the server there, or set base_url to where it runs";
}

// Recognizes libcurl's wording by plain, case-sensitive search, so the message must get here with
// that text intact. Other failures, such as an error status from a server that did answer, do not
// match.
bool model_server_unreached(std::string_view error) {
  return error.find("Failed to connect to ") != std::string_view::npos ||
         error.find("Could not resolve host") != std::string_view::npos ||
         error.find("Couldn't connect to server") != std::string_view::npos;
}

// Does not look at `api_key_withheld` itself, so it fits only options where that is set. The text
// names the profile and the endpoint, never the key.
std::string api_key_withheld_notice(const HeadlessOpts& opts) {
  return "the project configuration points provider profile " + debug_quote(opts.provider_profile) + " at " +
         opts.base_url + "; the api_key from the user configuration is not sent there";
}

}  // namespace mirvak::app
