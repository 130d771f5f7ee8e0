// Built-in defaults of a session's settings, and the filling of unset context knobs from the
// chosen context strategy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/model/setting_place.hpp"

namespace mirvak::kernel::model {

/// How the context of each model request is packed. Numeric knobs: 0 means "not set".
struct ContextCfg {
  std::string strategy;
  std::string budget_tier;
  std::string context_manager;
  std::uint32_t request_budget_tokens = 0;
  std::uint32_t output_reserve_tokens = 0;
  std::uint32_t epoch_replacement_target_tokens = 0;
  std::uint32_t recency_n = 0;
  std::uint32_t tool_result_cap_chars = 0;
  /// The two budgets only the "custom-v1" strategy sets.
  std::uint32_t summary_budget_tokens = 0;
  std::uint32_t task_scope_budget_tokens = 0;
  bool tool_result_cap_enabled = false;
  /// Where the settings that size a request are typed: the one its window comes from and the one its
  /// answer's room comes from. An empty key stands for the provider profile's own.
  SettingPlace window_setting;
  SettingPlace reserve_setting;

  /// Strategy "success-64k-v1", tier "T64k", manager "success_64k", every knob 0, switch off.
  [[nodiscard]] static ContextCfg defaults();
  /// The "custom-v1" profile.
  [[nodiscard]] static ContextCfg custom_defaults();
  /// Fills the record in place from its strategy's profile.
  void resolve_defaults();

  friend bool operator==(const ContextCfg&, const ContextCfg&) = default;
};

/// Tool switches and the off-loading of large tool arguments.
struct ToolsCfg {
  std::vector<std::string> disabled;
  std::uint32_t max_input_chars = 65536;
  bool enforce_cap = true;
  std::vector<std::string> applies_to{"write_file", "edit_file"};
  std::uint32_t tool_args_offload_chars = 16384;
  std::string offload_dir_name = "tool_args";
  bool offload_keep_digest_only = true;

  /// Zero numbers and an empty folder name take their defaults; lists and switches stay.
  void resolve_defaults();

  friend bool operator==(const ToolsCfg&, const ToolsCfg&) = default;
};

inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8000/v1";
inline constexpr const char* kDefaultModel = "gpt-4o-mini";

/// The whole set of kernel settings.
struct Config {
  std::string workspace = ".";
  std::string base_url = kDefaultBaseUrl;
  ContextCfg context;
  ToolsCfg tools;
  std::string model = kDefaultModel;
  /// A short text that no kernel code reads; empty by default.
  std::string api_key;
  std::string session_id;

  /// The defaults, with resolved context and tools and a fresh session id (new on every call).
  [[nodiscard]] static Config with_defaults();

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace mirvak::kernel::model
