// scripts/setup-llama-server.sh run as a caller would, on the processors that caller gives it, with the
// tools it drives (npm, git, cmake) replaced by stand-ins in a copy of the repository's layout: the
// build runs on exactly those processors, one job each unless LLAMA_JOBS says otherwise.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

// The stand-ins: the package install leaves the bundle's folder, the clone a folder, the build the
// program; the build also notes the processors it may run on and the jobs it was asked for.
constexpr const char* kNpm = R"SH(#!/bin/sh
mkdir -p node_modules/node-llama-cpp/llama/patches
echo '{"tag":"test"}' > node_modules/node-llama-cpp/llama/llama.cpp.info.json
: > node_modules/node-llama-cpp/llama/gitRelease.bundle
)SH";
constexpr const char* kGit = R"SH(#!/bin/sh
for last; do :; done
mkdir -p "$last"
)SH";
constexpr const char* kCmake = R"SH(#!/bin/sh
if [ "$1" = --build ]; then
  jobs=
  prev=
  for a; do [ "$prev" = -j ] && jobs=$a; prev=$a; done
  echo "cpus $(grep Cpus_allowed_list /proc/self/status | cut -f2)" > "$SETUP_RECORD"
  echo "jobs $jobs" >> "$SETUP_RECORD"
  mkdir -p "$2/bin" && printf '#!/bin/sh\n' > "$2/bin/llama-server" && chmod +x "$2/bin/llama-server"
  exit 0
fi
prev=
for a; do [ "$prev" = -B ] && mkdir -p "$a"; prev=$a; done
)SH";
constexpr const char* kNothing = "#!/bin/sh\nexit 0\n";

fs::path source_root() { return fs::path(MIRVAK_TEST_DATA_DIR).parent_path().parent_path(); }

void put(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// "0-2,5" as a set of processors.
std::set<int> cpu_list(const std::string& text) {
  std::set<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) out.insert(c);
  }
  return out;
}

std::set<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.insert(c);
  }
  return out;
}

struct SetupRun {
  int status = -1;
  std::set<int> build_cpus;
  std::string build_jobs;
};

// Runs the script of a fresh copy of the layout on `cpus`, with `jobs` as LLAMA_JOBS when not empty.
SetupRun run_setup(const std::set<int>& cpus, const std::string& jobs) {
  test_support::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const auto exec = fs::perms::owner_all;
  fs::create_directories(repo / "scripts" / "llama-server");
  fs::copy_file(source_root() / "scripts" / "setup-llama-server.sh", repo / "scripts" / "setup-llama-server.sh");
  for (const char* name : {"package.json", "package-lock.json"}) {
    fs::copy_file(source_root() / "scripts" / "llama-server" / name, repo / "scripts" / "llama-server" / name);
  }
  const fs::path stubs = dir.path() / "bin";
  put(stubs / "npm", kNpm, exec);
  put(stubs / "git", kGit, exec);
  put(stubs / "cmake", kCmake, exec);
  for (const char* name : {"node", "ninja", "c++", "ccache"}) put(stubs / name, kNothing, exec);
  const fs::path record = dir.path() / "record";

  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::setenv("PATH", (stubs.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("SETUP_RECORD", record.c_str(), 1);
    if (jobs.empty()) {
      ::unsetenv("LLAMA_JOBS");
    } else {
      ::setenv("LLAMA_JOBS", jobs.c_str(), 1);
    }
    const std::string script = (repo / "scripts" / "setup-llama-server.sh").string();
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  SetupRun run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream in(record);
  for (std::string key, value; in >> key && std::getline(in, value);) {
    value.erase(0, value.find_first_not_of(' '));
    if (key == "cpus") run.build_cpus = cpu_list(value);
    if (key == "jobs") run.build_jobs = value;
  }
  EXPECT_TRUE(fs::exists(repo / ".deps" / "llama-server" / "bin" / "llama-server"));
  return run;
}

TEST(LlamaServerSetup, BuildsOnTheProcessorsItIsGiven) {
  const std::set<int> mine = own_cpus();
  ASSERT_FALSE(mine.empty());
  const int first = *mine.begin();
  const int last = *mine.rbegin();

  struct Case {
    std::set<int> given;
    std::string jobs;
    std::string expected_jobs;
  };
  std::vector<Case> cases = {
      {{first}, "", "1"},
      {{first}, "3", "3"},
  };
  if (first != last) cases.push_back({{first, last}, "", "2"});
  for (const auto& c : cases) {
    const SetupRun run = run_setup(c.given, c.jobs);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.build_cpus, c.given) << "the build ran on other processors than its caller's";
    EXPECT_EQ(run.build_jobs, c.expected_jobs);
  }
}

}  // namespace
}  // namespace mirvak::e2e
