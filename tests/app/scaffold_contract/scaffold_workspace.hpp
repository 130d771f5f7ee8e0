// A real workspace folder with a scaffold contract, and SHA-256 computed by the system's sha256sum.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace mirvak::app::scaffold_contract::testing {

/// SHA-256 of `bytes` as computed by the coreutils program, not by the code under test.
inline std::string sha256sum_of(std::string_view bytes) {
  test_support::TempDir dir;
  auto file = dir.write("bytes", bytes);
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[65] = {};
  std::size_t got = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, got);
}

/// A workspace laid out as the contract below declares it.
struct ScaffoldWorkspace {
  test_support::TempDir dir;

  static constexpr std::string_view kAgents = "Build with care.\n\n  \n";
  static constexpr std::string_view kLock = "{\"lock\":1}\n";

  ScaffoldWorkspace() {
    dir.write("AGENTS.md", kAgents);
    dir.write(".mirvak/starter-knowledge.lock.json", kLock);
    dir.write("CMakeLists.txt", "project(x)\n");
    dir.write("tools/keep", "");
  }

  [[nodiscard]] const std::filesystem::path& root() const { return dir.path(); }

  /// The default contract, with the lock's real digest.
  [[nodiscard]] static std::string contract_text() {
    return std::string(R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["ctest", "--output-on-failure"]
working_directory = "tools"

[[assets]]
path = ".mirvak/starter-knowledge.lock.json"
role = "configuration"
mutability = "immutable"
sha256 = ")") +
           sha256sum_of(kLock) + R"("

[[assets]]
path = "CMakeLists.txt"
role = "source"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**", "docs/guide.md"]
write = ["src/**", "notes/{req_id}/plan.md"]
)";
  }

  void write_contract(std::string_view text) const { dir.write(".mirvak/scaffold.toml", text); }
};

}  // namespace mirvak::app::scaffold_contract::testing
