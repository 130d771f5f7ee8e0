// Mapping a host error text to the class the phone sees.
#include "app/companion/gateway/error_class.hpp"

#include <array>

namespace mirvak::app::companion::gateway {

std::string classify_error(std::string_view error_text) {
  std::string lowered(error_text);
  for (char& c : lowered) {
    // Only ASCII capitals change, independent of the locale; other bytes pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct ErrorClassRule {
    std::array<std::string_view, 2> words;
    std::string_view error_class;
  };
  // Order decides when several words occur: "Epoch mismatch, session closed" is a conflict, not
  // runtimeOffline. Words must be lower-case, because they are compared with the lowered text.
  static constexpr std::array<ErrorClassRule, 4> rules = {{
      {{{"stalecontroller", "observermode"}}, "staleController"},
      {{{"epoch", "conflict"}}, "conflict"},
      {{{"offline", "closed"}}, "runtimeOffline"},
      {{{"unsupported", "not installed"}}, "unsupported"},
  }};
  for (const auto& rule : rules) {
    for (std::string_view word : rule.words) {
      // This is a substring search, so "disclosed" also matches "closed".
      if (lowered.find(word) != std::string::npos) return std::string(rule.error_class);
    }
  }
  return "runtimeRejected";
}

}  // namespace mirvak::app::companion::gateway
