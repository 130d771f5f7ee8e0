// Shared helpers of the companion wire tests.
#pragma once

#include <regex>
#include <string>

namespace mirvak::app::companion::wire::test {

/// A reader message without its " at line L column C" suffix, so tests compare templates.
inline std::string without_position(const std::string& message) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, suffix, "");
}

}  // namespace mirvak::app::companion::wire::test
