// Strict reading of the configuration files and the checks of one file by itself.
#include "app/config/product_config.hpp"
#include "app/config/read_access.hpp"

#include "kernel/error/error.hpp"
#include "kernel/text/strict_toml.hpp"
#include "kernel/text/toml_reader.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/regular_file.hpp"

#include <toml++/toml.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>

namespace mirvak::app {
namespace {

using kernel::error::debug_quote;

// Turns the bytes of one configuration file into a ProductConfig, or into the first error met. The
// two load functions read the file within this size bound and hand the result to checked_config,
// which parses it and then judges the values. Shape and value are kept apart: the read_ functions
// look at keys and types and fill the caller's slot, while the check_ functions run afterwards and
// return a message, or nullopt when the values are acceptable. Records are described as lists of
// FieldSpec, which read_record walks.
constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

// The strict TOML reader's failure and wording: a product file's errors read as the others do.
namespace strict_toml = kernel::text::strict_toml;
using ReadFailure = strict_toml::Failure;
using ReadResult = strict_toml::Result;  // nullopt: success

// Accepts a TOML string and nothing else, so a number or a date is not turned into text. On
// failure `out` keeps its old value.
ReadResult read_string(const toml::node& n, std::string& out, const std::string& path) {
  auto v = n.value_exact<std::string>();
  if (!n.is_string() || !v) return strict_toml::invalid_type(n, "a string", path);
  out = std::move(*v);
  return std::nullopt;
}

ReadResult read_bool(const toml::node& n, bool& out, const std::string& path) {
  if (!n.is_boolean()) return strict_toml::invalid_type(n, "a boolean", path);
  out = *n.value_exact<bool>();
  return std::nullopt;
}

// TOML integers are signed 64-bit, so a u64 setting can hold at most 9223372036854775807. For u32,
// 4294967295 is accepted and 4294967296 fails as an invalid value. The name in the message follows
// from the size of U, which is meant to be 4 or 8 bytes.
template <class U>
ReadResult read_unsigned(const toml::node& n, U& out, const std::string& path) {
  constexpr const char* kName = sizeof(U) == 4 ? "u32" : "u64";
  if (!n.is_integer()) return strict_toml::invalid_type(n, kName, path);
  int64_t v = *n.value_exact<int64_t>();
  // The sign is tested before the cast: -1 cast to uint64_t becomes the largest u64, which the
  // range test alone would let through.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) {
    return strict_toml::fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected " + kName, path);
  }
  out = static_cast<U>(v);
  return std::nullopt;
}

// Replaces the contents of `out`. A bad element is reported with its index, as in "[1]" for the
// second; the elements before it have already been stored by then, so the caller must drop the
// list on failure.
ReadResult read_string_list(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return strict_toml::invalid_type(n, "a sequence", path);
  out.clear();
  for (size_t i = 0; i < arr->size(); ++i) {
    std::string s;
    if (auto f = read_string(*arr->get(i), s, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// Adapts a plain reader to a FieldSpec for an optional setting. The value is read into a local
// first, so the slot is set only on success, and a typed zero stays distinct from a key left out.
// The returned function holds a reference to the slot and must not outlive it.
template <class T>
auto optional_into(std::optional<T>& slot, ReadResult (*reader)(const toml::node&, T&, const std::string&)) {
  return [&slot, reader](const toml::node& n, const std::string& path) -> ReadResult {
    T v{};
    if (auto f = reader(n, v, path)) return f;
    slot = std::move(v);
    return std::nullopt;
  };
}

// One key of a record: its name, its reader, whether it is required and whether the positional
// form may stop before it.
struct FieldSpec {
  std::string_view key;
  // Gets the value and its full key path, and stores the result in whatever the function captured.
  std::function<ReadResult(const toml::node&, const std::string&)> read;
  // Consulted for the table form only.
  bool required = false;
  // Consulted for the positional form only. A key with neither flag may be left out of a table,
  // yet an array must still reach it.
  bool has_default = false;
};

// Reads a record from a table, or from its positional array form.
ReadResult read_record(const toml::node& n, std::string_view name, const std::vector<FieldSpec>& fields,
                       const std::string& path) {
  const std::string expecting = "struct " + std::string(name);
  if (const auto* table = n.as_table()) {
    std::vector<std::string_view> keys;
    for (const auto& f : fields) keys.push_back(f.key);
    std::set<std::string_view> seen;
    // Each key of the table is matched against the specs, so a misspelt key is an error instead of
    // a setting silently lost. `seen` collects the matched keys and is what the required check
    // below relies on.
    for (const auto& [k, v] : *table) {
      const FieldSpec* spec = nullptr;
      for (const auto& f : fields)
        if (f.key == k.str()) spec = &f;
      const std::string key_path = strict_toml::join(path, k.str());
      if (spec == nullptr) {
        return strict_toml::fail(v, "unknown field " + strict_toml::ticked(k.str()) + ", expected " + strict_toml::listed(keys), key_path);
      }
      if (!seen.insert(spec->key).second) {
        return strict_toml::fail(v, "duplicate field " + strict_toml::ticked(k.str()), key_path);
      }
      if (auto f = spec->read(v, key_path)) return f;
    }
    // Runs after the values were read, so a wrong type or an unknown key is reported before a
    // missing one. The error points at the record itself, since the missing key has no position.
    for (const auto& f : fields) {
      if (f.required && !seen.count(f.key)) return strict_toml::fail(n, "missing field " + strict_toml::ticked(f.key), path);
    }
    return std::nullopt;
  }
  if (const auto* arr = n.as_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The array ended early, which is fine only if every remaining key has a default. For an MCP
      // server, two elements are enough because args and allow_mobile_elicitation have one; a
      // single element fails with "invalid length 1", since executable at index 1 has none.
      if (i >= arr->size()) {
        for (size_t j = i; j < fields.size(); ++j) {
          if (!fields[j].has_default) {
            return strict_toml::fail(n,
                           "invalid length " + std::to_string(arr->size()) + ", expected " + expecting + " with " +
                               std::to_string(fields.size()) + " elements",
                           path);
          }
        }
        break;
      }
      if (auto f = fields[i].read(*arr->get(i), strict_toml::join(path, fields[i].key))) return f;
    }
    return std::nullopt;  // elements past the last key are ignored
  }
  return strict_toml::invalid_type(n, expecting, path);
}

// The order of the entries is the order of the positional form, so moving one changes what
// existing arrays mean. No entry is required or has a default: a table may be empty, while an
// array needs all seven elements.
ReadResult read_profile(const toml::node& n, ProviderProfile& p, const std::string& path) {
  return read_record(n, "ProviderProfile",
                     {
                         {"base_url", optional_into(p.base_url, read_string)},
                         {"model", optional_into(p.model, read_string)},
                         {"api_key", optional_into(p.api_key, read_string)},
                         {"reasoning_effort", optional_into(p.reasoning_effort, read_string)},
                         {"context_window_tokens", optional_into(p.context_window_tokens, read_unsigned<uint32_t>)},
                         {"max_output_tokens", optional_into(p.max_output_tokens, read_unsigned<uint32_t>)},
                         {"diagnostic_exchange_capture", optional_into(p.diagnostic_exchange_capture, read_bool)},
                     },
                     path);
}

// Only types are settled here; check_context judges ranges and which settings may appear together.
// The two settings read as u64 are recency_n and tool_result_cap_chars.
ReadResult read_context(const toml::node& n, ProductContextConfig& c, const std::string& path) {
  return read_record(n, "ProductContextConfig",
                     {
                         {"strategy", optional_into(c.strategy, read_string)},
                         {"budget_tier", optional_into(c.budget_tier, read_string)},
                         {"request_budget_tokens", optional_into(c.request_budget_tokens, read_unsigned<uint32_t>)},
                         {"output_reserve_tokens", optional_into(c.output_reserve_tokens, read_unsigned<uint32_t>)},
                         {"epoch_replacement_target_tokens",
                          optional_into(c.epoch_replacement_target_tokens, read_unsigned<uint32_t>)},
                         {"recency_n", optional_into(c.recency_n, read_unsigned<uint64_t>)},
                         {"tool_result_cap_chars", optional_into(c.tool_result_cap_chars, read_unsigned<uint64_t>)},
                     },
                     path);
}

// The names are taken as typed and not compared with the tools that exist, so an unknown name
// loads without error here. It is configured_tool_registry that fails on one.
ReadResult read_tools(const toml::node& n, ProductToolsConfig& t, const std::string& path) {
  return read_record(
      n, "ProductToolsConfig",
      {{"disabled", [&t](const toml::node& v, const std::string& p) { return read_string_list(v, t.disabled, p); },
        false, true}},
      path);
}

// `id` and `executable` must be present in both forms. The other two keep the value the caller's
// struct started with when they are left out.
ReadResult read_mcp_server(const toml::node& n, ProductMcpServerConfig& s, const std::string& path) {
  return read_record(
      n, "ProductMcpServerConfig",
      {
          {"id", [&s](const toml::node& v, const std::string& p) { return read_string(v, s.id, p); }, true},
          {"executable", [&s](const toml::node& v, const std::string& p) { return read_string(v, s.executable, p); },
           true},
          {"args", [&s](const toml::node& v, const std::string& p) { return read_string_list(v, s.args, p); }, false,
           true},
          {"allow_mobile_elicitation",
           [&s](const toml::node& v, const std::string& p) { return read_bool(v, s.allow_mobile_elicitation, p); },
           false, true},
      },
      path);
}

ReadResult read_companion(const toml::node& n, ProductCompanionConfig& c, const std::string& path) {
  // Written as a sequence reader of its own because the elements are records. Each server is built
  // in a local and appended once complete, and its index goes into the key path, so an error names
  // the server it came from.
  auto servers = [&c](const toml::node& v, const std::string& p) -> ReadResult {
    const auto* arr = v.as_array();
    if (arr == nullptr) return strict_toml::invalid_type(v, "a sequence", p);
    c.mcp_servers.clear();
    for (size_t i = 0; i < arr->size(); ++i) {
      ProductMcpServerConfig s;
      if (auto f = read_mcp_server(*arr->get(i), s, p + "[" + std::to_string(i) + "]")) return f;
      c.mcp_servers.push_back(std::move(s));
    }
    return std::nullopt;
  };
  return read_record(n, "ProductCompanionConfig",
                     {
                         {"bridge_url", optional_into(c.bridge_url, read_string)},
                         {"host_id", optional_into(c.host_id, read_string)},
                         {"desktop_endpoint_id", optional_into(c.desktop_endpoint_id, read_string)},
                         {"mobile_endpoint_id", optional_into(c.mobile_endpoint_id, read_string)},
                         {"desktop_token_key_id", optional_into(c.desktop_token_key_id, read_string)},
                         {"mcp_servers", servers, false, true},
                     },
                     path);
}

// Keeps the presence of a table as well as its contents: an empty [context] gives a set slot with
// nothing in it, while a file without the table leaves nullopt. checked_config uses this to decide
// whether the context and companion checks run.
template <class T>
auto optional_record(std::optional<T>& slot, ReadResult (*reader)(const toml::node&, T&, const std::string&)) {
  return [&slot, reader](const toml::node& n, const std::string& path) -> ReadResult {
    T v{};
    if (auto f = reader(n, v, path)) return f;
    slot = std::move(v);
    return std::nullopt;
  };
}

// The root is a table by type, so the positional form cannot occur at this level. The empty path
// makes key paths start at the top-level key.
ReadResult read_root(const toml::table& root, ProductConfig& c) {
  auto providers = [&c](const toml::node& v, const std::string& p) -> ReadResult {
    const auto* table = v.as_table();
    if (table == nullptr) return strict_toml::invalid_type(v, "a map", p);
    // Profile names are the user's own choice, so no name is unknown here; strictness resumes with
    // the keys inside each profile.
    for (const auto& [name, profile] : *table) {
      ProviderProfile pp;
      if (auto f = read_profile(profile, pp, strict_toml::join(p, name.str()))) return f;
      c.providers.emplace(std::string(name.str()), std::move(pp));
    }
    return std::nullopt;
  };
  return read_record(root, "ProductConfig",
                     {
                         {"provider", optional_into(c.provider, read_string)},
                         {"providers", providers, false, true},
                         {"context", optional_record(c.context, read_context)},
                         {"tools", optional_record(c.tools, read_tools)},
                         {"companion", optional_record(c.companion, read_companion)},
                     },
                     "");
}


// An unset value is not blank. Only a value that was typed and has no content is refused, so
// leaving the key out stays allowed.
bool is_blank(const std::optional<std::string>& v) { return v && kernel::text::is_blank(*v); }

// The array size must match the number of names: a larger size would add empty names, and
// is_known_context_strategy would then accept "". "custom-v1" is singled out by check_context as
// the one strategy that takes raw settings.
constexpr std::array<std::string_view, 8> kStrategies = {
    "success-40k-v1",          "success-40k-exact-history-v1", "success-40k-headroom-v1", "success-40k-headroom-v2",
    "success-40k-headroom-v3", "success-40k-grounded-v4",      "success-64k-v1",          "custom-v1"};

// Returns the message for the first bad profile in name order. Profiles that are not selected are
// checked too, so one bad entry fails the whole file.
std::optional<std::string> check_profiles(const ProductConfig& c) {
  for (const auto& [name, p] : c.providers) {  // std::map: ascending byte order
    const std::string q = debug_quote(name);
    if (p.base_url && !p.base_url->starts_with("http://") && !p.base_url->starts_with("https://"))
      return "provider profile " + q + " base_url must use http or https";
    if (is_blank(p.model)) return "provider profile " + q + " model must not be empty";
    if (is_blank(p.reasoning_effort)) return "provider profile " + q + " reasoning_effort must not be empty";
    if (p.max_output_tokens && *p.max_output_tokens == 0)
      return "provider profile " + q + " max_output_tokens must be greater than zero";
    if (p.context_window_tokens && *p.context_window_tokens == 0)
      return "provider profile " + q + " context_window_tokens must be greater than zero";
    // Compared only when this file sets both limits. Equal values are refused as well: with a
    // window of 8192 tokens, 8191 is the largest output limit that passes.
    if (p.max_output_tokens && p.context_window_tokens && *p.max_output_tokens >= *p.context_window_tokens)
      return "provider profile " + q + " max_output_tokens must be smaller than context_window_tokens";
  }
  return std::nullopt;
}

std::optional<std::string> check_context(const ProductContextConfig& c) {
  if (c.strategy) {
    if (!is_known_context_strategy(*c.strategy)) return "unsupported context.strategy " + debug_quote(*c.strategy);
    // A named strategy fixes its own policy, so even a raw setting with a harmless value is
    // refused next to it.
    if (*c.strategy != "custom-v1" && c.has_raw_settings())
      return "context.strategy " + *c.strategy + " does not accept raw policy overrides";
  }
  // Reached with raw settings only when the strategy is custom or unset, since the test above has
  // already returned for a named one.
  if (!c.strategy || *c.strategy == "custom-v1") {
    if (c.recency_n && *c.recency_n == 0) return std::string("context.recency_n must be greater than zero");
    if (c.request_budget_tokens && *c.request_budget_tokens == 0)
      return std::string("context.request_budget_tokens must be greater than zero");
    if (c.output_reserve_tokens && *c.output_reserve_tokens == 0)
      return std::string("context.output_reserve_tokens must be greater than zero");
  }
  // The bound itself is excluded: 4096 fails and 4097 passes.
  if (c.epoch_replacement_target_tokens && *c.epoch_replacement_target_tokens <= 4096)
    return std::string("context.epoch_replacement_target_tokens must exceed 4096");
  if (c.budget_tier && !is_valid_budget_tier(*c.budget_tier))
    return "unsupported context.budget_tier " + debug_quote(*c.budget_tier);
  return std::nullopt;
}

// Accepts 1 to 128 bytes of ASCII letters, digits, dot, underscore and hyphen. The ranges are
// spelled out so that the result does not depend on the locale, and a byte of a multi-byte UTF-8
// character fails.
bool is_valid_mcp_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// Settings left out pass, so a partly filled companion table is accepted at this stage; only what
// was typed is judged.
std::optional<std::string> check_companion(const ProductCompanionConfig& c) {
  if (c.bridge_url && !is_allowed_companion_bridge_url(*c.bridge_url))
    return std::string("companion.bridge_url must use wss");
  if (is_blank(c.host_id)) return std::string("companion.host_id must not be empty");
  const std::pair<const char*, const std::optional<std::string>*> ids[] = {
      {"desktop_endpoint_id", &c.desktop_endpoint_id},
      {"mobile_endpoint_id", &c.mobile_endpoint_id},
      {"desktop_token_key_id", &c.desktop_token_key_id}};
  for (const auto& [key, value] : ids) {
    if (is_blank(*value)) return "companion." + std::string(key) + " must not be empty";
  }
  if (c.mcp_servers.size() > 32) return std::string("companion.mcp_servers accepts at most thirty-two servers");
  std::set<std::string> seen;
  for (const auto& s : c.mcp_servers) {
    // The syntax test comes first, so only well-formed ids enter `seen`. A repeated id fails
    // because insert reports it as already there; ids differing in case count as different.
    if (!is_valid_mcp_id(s.id) || !seen.insert(s.id).second)
      return std::string("companion MCP server identities are invalid");
    if (!s.executable.starts_with("/"))
      return "companion MCP server " + debug_quote(s.id) + " executable must be an absolute path";
    // Up to 64 arguments of at most 8192 bytes each. A TOML string can carry a NUL through an
    // escape, and an argument passed on as a C string would end there, so it is refused.
    bool args_ok = s.args.size() <= 64;
    for (const auto& a : s.args) args_ok = args_ok && a.size() <= 8192 && a.find('\0') == std::string::npos;
    if (!args_ok) return "companion MCP server " + debug_quote(s.id) + " arguments are invalid";
  }
  return std::nullopt;
}

}  // namespace

// Tests presence, not value: recency_n = 0 counts as a raw setting. A new raw setting has to be
// added here, or the named strategies would accept it without complaint.
bool ProductContextConfig::has_raw_settings() const {
  return budget_tier || request_budget_tokens || output_reserve_tokens || epoch_replacement_target_tokens ||
         recency_n || tool_result_cap_chars;
}

bool is_known_context_strategy(std::string_view name) {
  for (auto s : kStrategies)
    if (s == name) return true;
  return false;
}

// Accepts the five fixed names or "Custom(N)" with N from 1 to 4294967295, the range of a nonzero
// 32-bit unsigned number.
bool is_valid_budget_tier(std::string_view tier) {
  for (std::string_view t : {"T16k", "T32k", "T64k", "T128k", "T256k"})
    if (tier == t) return true;
  if (!tier.starts_with("Custom(") || !tier.ends_with(")")) return false;
  // Seven characters of prefix and one closing bracket are dropped: "Custom(4096)" has 12
  // characters, so 4 are kept from index 7. Both tests above having passed, the length is at least
  // 8 and the subtraction cannot wrap.
  std::string_view num = tier.substr(7, tier.size() - 8);
  // from_chars does not take a leading plus, so one is removed here. A second one fails the digit
  // test below.
  if (num.starts_with("+")) num.remove_prefix(1);
  if (num.empty()) return false;
  for (char ch : num)
    if (ch < '0' || ch > '9') return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // A number too large for 64 bits is caught by `ec`, and one that fits there but not in 32 bits
  // by the upper bound.
  return ec == std::errc() && ptr == num.data() + num.size() && v >= 1 && v <= 4294967295ULL;
}

bool is_allowed_companion_bridge_url(std::string_view url) { return url.starts_with("wss://"); }

std::expected<ProductConfig, Error> parse_product_config(std::string_view toml_text) {
  auto root = kernel::text::parse_toml(toml_text);
  if (!root) return fail_with(ErrorCode::Failed, std::move(root.error()));
  ProductConfig config;
  if (auto f = read_root(*root, config)) return fail_with(ErrorCode::Failed, strict_toml::render(*f));
  return config;
}

namespace {

// The checks of one file's bytes, as read from `path` within the size bound.
std::expected<std::variant<NoConfigFile, ProductConfig>, Error> checked_config(
    const std::filesystem::path& path, const std::expected<kernel::util::FilePrefix, std::string>& read) {
  // The Io code is what load_product_config looks for when it decides whether to add advice about
  // access, so a failed read must stay distinct from bad content.
  if (!read) return fail_with(ErrorCode::Io, "read config " + path.string() + ": " + read.error());
  // Must come before parsing: a file cut at the bound could still be valid TOML and would load
  // with its last settings missing.
  if (read->truncated) {
    return fail_with(ErrorCode::Failed, "read config " + path.string() + ": file is larger than " + std::to_string(kMaxConfigBytes) +
                           " bytes");
  }
  const std::string& text = read->bytes;
  if (!kernel::text::is_valid_utf8(text)) {
    return fail_with(ErrorCode::Failed, "read config " + path.string() + ": stream did not contain valid UTF-8");
  }
  auto parsed = parse_product_config(text);
  if (!parsed)
    return fail_with(parsed.error().code(), "parse config " + path.string() + ": " + parsed.error().message());
  if (auto e = check_profiles(*parsed)) return fail_with(ErrorCode::Failed, *e);
  if (parsed->context) {
    if (auto e = check_context(*parsed->context)) return fail_with(ErrorCode::Failed, *e);
  }
  if (parsed->companion) {
    if (auto e = check_companion(*parsed->companion)) return fail_with(ErrorCode::Failed, *e);
  }
  // The dereferenced value is an lvalue, so without the move the whole configuration would be
  // copied into the variant.
  return std::move(*parsed);
}

}  // namespace

// Gives NoConfigFile when nothing is at `path`, a checked configuration, or an error. Links are
// followed by both stat and the read, so the file may be a link to one kept elsewhere, and a
// dangling link counts as no file.
std::expected<std::variant<NoConfigFile, ProductConfig>, Error> load_product_config(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there is no file: one mirvak may not reach (a folder on its way made
    // unsearchable) is named, not taken for a configuration without a model.
    const int err = errno;
    // ENOTDIR means that a part of the path is a file where a folder was needed, so nothing can
    // exist at `path` either.
    if (err == ENOENT || err == ENOTDIR) return NoConfigFile{};
    return fail_with(ErrorCode::Io, "read config " + path.string() + ": " + std::strerror(err) +
                                        (err == EACCES ? read_access_way_out(path) : std::string()));
  }

  // Refused before parsing: a project file arrives with whatever repository was cloned.
  auto loaded = checked_config(
      path, kernel::util::read_regular_file_prefix(path.string(), kMaxConfigBytes, kernel::util::FinalLink::follow));
  // stat can succeed on a file whose contents may not be read, so the advice is tried again here.
  // Errors in the content have another code and pass through unchanged.
  if (!loaded && loaded.error().code() == ErrorCode::Io) {
    if (auto way_out = read_access_way_out(path); !way_out.empty()) {
      return fail_with(ErrorCode::Io, loaded.error().message() + way_out);
    }
  }
  return loaded;
}

// The project counterpart of load_product_config: the contents go through the same checks, but the
// read is confined to the workspace.
std::expected<std::variant<NoConfigFile, ProductConfig>, Error> load_project_config(
    const std::filesystem::path& workspace) {
  const std::filesystem::path path = workspace / kProjectConfigRelative;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NoConfigFile{};

  // The file comes with the repository: it is read only where its name leads inside the workspace,
  // so a ".mirvak" or "config.toml" link to a file elsewhere is refused rather than read.
  auto folder = kernel::tools::WorkspaceFolder::open(workspace.string());
  if (!folder) return fail_with(ErrorCode::Io, "read config " + path.string() + ": " + folder.error().message());
  // The read goes through the opened folder with the relative name; the joined `path` serves the
  // stat above and the messages.
  auto read = kernel::tools::read_workspace_file_prefix(**folder, kProjectConfigRelative, kMaxConfigBytes);
  if (!read) return fail_with(ErrorCode::Io, "read config " + path.string() + ": " + read.error().text);
  return checked_config(path, std::move(*read));
}

}  // namespace mirvak::app
