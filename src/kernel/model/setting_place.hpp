// Where the user types a setting, for a refusal whose way out is to change it.
#pragma once

#include <string>

namespace mirvak::kernel::model {

/// A setting as the user finds it: its key, its table and the file whose value is the one in force.
struct SettingPlace {
  std::string key;    // "max_output_tokens"
  std::string table;  // "[providers.local]"
  std::string file;   // "~/.mirvak/config.toml"
  /// Its value is a budget tier, written "Custom(n)" for a window of n tokens.
  bool budget_tier = false;

  friend bool operator==(const SettingPlace&, const SettingPlace&) = default;
};

}  // namespace mirvak::kernel::model
