// The real programs and packages the tests run as peers (Playwright, bun, chromium, node, ...).
// scripts/setup.sh installs every one, so a missing peer fails the test that needs it, naming the peer:
// a run that skipped it would pass without running what it claims.
#pragma once

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace mirvak::test_support {

/// Success when `path` exists; else a failure naming `peer` and where it was looked for.
inline ::testing::AssertionResult peer_installed(std::string_view peer, const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << peer << " is not installed: " << path.string()
                                       << " is missing; run scripts/setup.sh";
}

}  // namespace mirvak::test_support
