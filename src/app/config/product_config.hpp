// The configuration file format ("config.toml") and the check of one file by itself.
#pragma once

#include "app/error/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::app {

/// One model endpoint; every key is optional.
struct ProviderProfile {
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<bool> diagnostic_exchange_capture;
};

/// The context-management policy; every key is optional.
struct ProductContextConfig {
  std::optional<std::string> strategy;
  std::optional<std::string> budget_tier;
  std::optional<std::uint32_t> request_budget_tokens;
  std::optional<std::uint32_t> output_reserve_tokens;
  std::optional<std::uint32_t> epoch_replacement_target_tokens;
  std::optional<std::uint64_t> recency_n;
  std::optional<std::uint64_t> tool_result_cap_chars;

  /// Whether any of the six raw policy settings is present.
  [[nodiscard]] bool has_raw_settings() const;
};

struct ProductToolsConfig {
  std::vector<std::string> disabled;
};

struct ProductMcpServerConfig {
  std::string id;
  std::string executable;
  std::vector<std::string> args;
  bool allow_mobile_elicitation = false;
};

struct ProductCompanionConfig {
  std::optional<std::string> bridge_url;
  std::optional<std::string> host_id;
  std::optional<std::string> desktop_endpoint_id;
  std::optional<std::string> mobile_endpoint_id;
  std::optional<std::string> desktop_token_key_id;
  std::vector<ProductMcpServerConfig> mcp_servers;
};

/// The root table of a configuration file.
struct ProductConfig {
  std::optional<std::string> provider;
  std::map<std::string, ProviderProfile> providers;  // byte order of names
  std::optional<ProductContextConfig> context;
  std::optional<ProductToolsConfig> tools;
  std::optional<ProductCompanionConfig> companion;
};

/// The eight accepted context strategy names; all but "custom-v1" are named strategies.
[[nodiscard]] bool is_known_context_strategy(std::string_view name);
[[nodiscard]] bool is_valid_budget_tier(std::string_view tier);
/// True when the text begins with "wss://".
[[nodiscard]] bool is_allowed_companion_bridge_url(std::string_view url);

/// Reads a whole TOML document as a `ProductConfig` by the strict reading rules. The error is the
/// reader's text, naming the place of the failure.
[[nodiscard]] std::expected<ProductConfig, Error> parse_product_config(std::string_view toml_text);

struct NoConfigFile {};

/// Reads and checks one configuration file: no file, a checked config, or an error text.
[[nodiscard]] std::expected<std::variant<NoConfigFile, ProductConfig>, Error> load_product_config(
    const std::filesystem::path& path);

/// The project file, below the workspace.
inline constexpr std::string_view kProjectConfigRelative = ".mirvak/config.toml";

/// `load_product_config` for the workspace's project file, read only where its name leads inside
/// the workspace: a link on the way that leaves it is refused ("read config {}: path escapes
/// workspace: {}") and nothing beyond it is read.
[[nodiscard]] std::expected<std::variant<NoConfigFile, ProductConfig>, Error> load_project_config(
    const std::filesystem::path& workspace);

}  // namespace mirvak::app
