// Fuzz target: what a workflow approval reads for the files a gate runs: a gate's shell text, or the
// makefile, package.json or script that a fixed gate reaches, in a workspace with scripts that source
// each other and a folder link back to itself. The reader ends, and binds a workspace file by its name
// in the workspace and any other file by an absolute path that lies outside it.
#include "app/workflow_run/run_inputs.hpp"
#include "record_fuzz.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

fs::path g_workspace;

void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = (fs::temp_directory_path() / "mirvak-run-inputs-fuzz-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  g_workspace = fs::canonical(base);
  fs::create_directories(g_workspace / "sub");
  fs::create_directory_symlink(".", g_workspace / "loop");
  put(g_workspace / "check.sh", ". ./lib.sh\nsh sub/run.sh\n");
  put(g_workspace / "lib.sh", ". ./check.sh\n");
  put(g_workspace / "sub" / "run.sh", "#!/bin/sh\nmake -C .. check\n");
  fs::permissions(g_workspace / "sub" / "run.sh", fs::perms::owner_all);
  put(g_workspace / "Makefile", "check:\n\t$(MAKE) -C loop check\n\tsh check.sh\n");
  put(g_workspace / "package.json", R"({"scripts":{"build":"npm run build --workspaces && make check"}})");
  return 0;
}

// A first byte of 1, 2 or 3 says the rest is a makefile (the gate runs `make -C sub check`),
// package.json (`npm --prefix sub run build`) or a script (`sh input.sh; . ./input.sh`); anything else
// is the gate's text itself, read as a gate whatever it starts with. The file is removed again, so no
// input reads what an earlier one left.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = mirvak::fuzz::as_text(data, size);
  std::string gate(text);
  fs::path written;
  if (!text.empty() && text[0] >= 1 && text[0] <= 3) {
    const char kind = text[0];
    text.remove_prefix(1);
    written = g_workspace / (kind == 1 ? "sub/Makefile" : kind == 2 ? "sub/package.json" : "input.sh");
    put(written, text);
    gate = kind == 1 ? "make -C sub check" : kind == 2 ? "npm --prefix sub run build" : "sh input.sh; . ./input.sh";
  }
  auto files = mirvak::app::workflow_run::shell_run_inputs(g_workspace, g_workspace, gate);
  if (!written.empty()) {
    std::error_code ec;
    fs::remove(written, ec);
  }
  if (!files) return 0;
  for (const auto& file : *files) {
    if (file.empty() || file.starts_with("..")) mirvak::fuzz::fail("a bound file's name leads out");
    if (!file.starts_with('/')) continue;
    const fs::path inside = fs::path(file).lexically_normal().lexically_relative(g_workspace);
    if (!inside.empty() && *inside.begin() != "..") mirvak::fuzz::fail("a workspace file is bound as a path out");
  }
  return 0;
}
