// The resolved options of one session: built-in defaults, then the user file, then the project file.
#pragma once

#include "app/error/error.hpp"
#include "kernel/model/config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::model {
class ToolRegistry;
}

namespace mirvak::app {

struct McpServerOpts {
  std::string id;
  std::string executable;
  std::vector<std::string> args;
  bool allow_mobile_elicitation = false;
};

struct CompanionOpts {
  std::string bridge_url;
  std::string host_id;
  std::string desktop_endpoint_id;
  std::string mobile_endpoint_id;
  std::string desktop_token_key_id;
  std::vector<McpServerOpts> mcp_servers;
};

inline constexpr const char* kProjectCompanionIgnoredNotice =
    "[mirvak] the project configuration's companion table is ignored; the companion is configured in the user "
    "configuration only";

/// The built-in endpoint used when no file sets a base_url.
inline constexpr const char* kBuiltInBaseUrl = "http://127.0.0.1:8000/v1";

struct HeadlessOpts {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string session_id;
  std::filesystem::path workspace;
  std::optional<std::string> reasoning_effort;
  kernel::model::ContextCfg context;
  kernel::model::ToolsCfg tools;
  std::optional<CompanionOpts> companion;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  /// Where `context_window_tokens` is typed: the profile's table in the file whose value is in force
  /// (the user file when neither sets it).
  kernel::model::SettingPlace context_window_setting;
  bool diagnostic_exchange_capture = false;
  bool json_output = false;
  std::uint8_t styling = 0;
  std::uint8_t display_mode = 1;
  /// The user file set an api_key but the project file points the profile at another base_url:
  /// the key is withheld (api_key left empty) so it never reaches an endpoint it was not given for.
  bool api_key_withheld = false;
  /// The name of the provider profile in use ("local" unless a file names another).
  std::string provider_profile;
  /// The file whose `base_url` is used, as the user would name it ("~/.mirvak/config.toml"); for the
  /// built-in endpoint (`base_url_built_in`) the user file, where one would be set.
  std::string base_url_file;
  bool base_url_built_in = false;
  /// The project file has a companion table; it is ignored (the user's file alone configures the
  /// companion) and the command that uses the companion says so with `kProjectCompanionIgnoredNotice`.
  bool project_companion_ignored = false;

  /// Reads both files and resolves the options. An absent home means `default_home()`.
  [[nodiscard]] static std::expected<HeadlessOpts, Error> try_from_config(
      const std::optional<std::filesystem::path>& home);
};

/// `MIRVAK_HOME` when it is an absolute path, else ".mirvak" in the user's home directory, else ".mirvak".
[[nodiscard]] std::filesystem::path default_home();

/// What a command says when `opts.api_key_withheld`: "the project configuration points provider
/// profile {name, quoted} at {base_url}; the api_key from the user configuration is not sent there".
[[nodiscard]] std::string api_key_withheld_notice(const HeadlessOpts& opts);
/// "[mirvak] no model server answered at {base_url}…": where the configured model server should be and
/// where that is set, for a model call that could not connect.
[[nodiscard]] std::string no_model_server_text(const HeadlessOpts& opts);
/// Whether a model error says its server could not be reached at all.
[[nodiscard]] bool model_server_unreached(std::string_view error);

/// The default tool set without the named tools; an unknown name fails with "cannot disable unknown Tool {}".
[[nodiscard]] std::expected<kernel::model::ToolRegistry, Error> configured_tool_registry(
    const std::vector<std::string>& disabled);

}  // namespace mirvak::app
