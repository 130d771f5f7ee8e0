// ASCII-only case folding and trimming for the Playwright reader.
#include "kernel/tools/playwright/ascii_text.hpp"

namespace mirvak::kernel::tools::playwright {

// Stateless byte-wise text helpers; they touch only ASCII characters, so multi-byte UTF-8
// sequences come through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // A non-blank byte exists here, so the length is at least 1. The view still points into the
  // caller's text.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace mirvak::kernel::tools::playwright
