// Runs git in a test repository, expecting success; its output without the trailing line end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/workflow_run/git_checkpoint.hpp"

namespace mirvak::app::workflow_run::testing {

inline std::string git_output(const std::filesystem::path& repo, const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt) {
  auto r = run_git(repo, nullptr, args, std::move(input));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes;
  std::string out = r->stdout_bytes;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace mirvak::app::workflow_run::testing
