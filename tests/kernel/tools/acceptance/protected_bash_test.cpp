// bash under acceptance protection, with the real bubblewrap and the real process runner.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/process_runner.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "kernel/tools/acceptance/allowed_command.hpp"
#include "kernel/tools/acceptance/confinement.hpp"
#include "kernel/tools/acceptance/sealed_room.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/pathutil.hpp"
#include "support/expected/tool_texts.hpp"
#include "../tool_test_util.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;
using tools::testing::dispatch;
using tools::testing::text_of;
using tools::testing::Workspace;

constexpr std::string_view kSecret = "the-hidden-acceptance-test";

/// Every process whose command line holds `token`.
std::vector<std::string> processes_naming(const std::string& token) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = test_support::read_proc_text(entry.path() / "cmdline");
    if (cmdline.find(token) != std::string::npos && name != std::to_string(::getpid())) found.push_back(name);
  }
  return found;
}

class ProtectedBash : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.write(".mirvak/acceptance/current.spec.ts", std::string(kSecret));
    ws_.write(".mirvak/acceptance-results/artifacts/trace.zip", std::string(kSecret));
    ws_.write(".mirvak/acceptance-results/current.json", "{\"ok\":true}");
  }
  void TearDown() override { set_confinement_program_for_testing(std::nullopt); }
  const test_support::ScopedEnv protection_{"MIRVAK_PROTECTED_ACCEPTANCE", "1"};
  model::ToolContext context() const {
    auto ctx = ws_.context();
    ctx.subprocess_runner = runner_;
    return ctx;
  }
  model::ToolResult call(const std::string& command, std::optional<int> timeout = std::nullopt) const {
    nlohmann::json args{{"command", command}};
    if (timeout) args["timeout_secs"] = *timeout;
    return dispatch(BashTool{}, args, context());
  }
  std::string run(const std::string& command) const { return text_of(call(command)); }

  Workspace ws_;
  std::shared_ptr<adapters::AsyncProcessRunner> runner_ = std::make_shared<adapters::AsyncProcessRunner>();
};

TEST_F(ProtectedBash, MarkerInCapitalsIsRefusedAndNothingRuns) {
  const auto result = call("touch ran; cat .MIRVAK/ACCEPTANCE/CURRENT.SPEC.TS");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_EQ(result.error().message(), test_support::expected::kProtectedAssetMessage);
  EXPECT_FALSE(fs::exists(ws_.at("ran")));
}

TEST_F(ProtectedBash, ProtectedFoldersCannotBeReadOrWritten) {
  // No marker in the text: the folder is named through a variable, so only the confinement stops it.
  // The wrapper's own processes are out of sight too: the command has a pid namespace and /proc of its
  // own, so /proc/$PPID/root and /proc/1/root lead back into the confinement.
  const std::string got =
      run("d=.mirvak/accept; d=${d}ance; cat $d/*; ls -A $d; echo planted > $d/new.ts; "
          "r=.mirvak/acceptance-results; cat $r/art*/*; echo planted > $r/artifacts/new.zip; "
          "umount $d; umount -l $d; cat $d/*; cat /proc/1/root$PWD/$d/*; cat /proc/$PPID/root$PWD/$d/*; "
          "for p in /proc/[0-9]*; do cat $p/root$PWD/$d/* 2>/dev/null; done; "
          "grep CapEff /proc/self/status; cat $r/current.json; exit 7");
  EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
  EXPECT_NE(got.find("{\"ok\":true}"), std::string::npos) << got;
  EXPECT_NE(got.find("CapEff:\t0000000000000000"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n[exit 7]\n")) << got;
  EXPECT_FALSE(fs::exists(ws_.at(".mirvak/acceptance/new.ts")));
  EXPECT_FALSE(fs::exists(ws_.at(".mirvak/acceptance-results/artifacts/new.zip")));
  EXPECT_EQ(ws_.read(".mirvak/acceptance/current.spec.ts"), kSecret);
  // The rest of the workspace is as writable as ever.
  EXPECT_EQ(run("echo fine > out.txt && cat out.txt"), "fine\n\n[exit 0]\n");
}

TEST_F(ProtectedBash, ProtectedFoldersCannotBeRenamedOrRemoved) {
  const std::string before = ws_.canonical();
  const std::string got =
      run("mv .mirvak .mv2; mv .mirvak/acceptance .mirvak/moved; mv .mirvak/acceptance-results .mirvak/r2; "
          "mv \"$PWD\" \"$PWD.moved\"; rm -rf .mirvak; ls -A .mirvak; exit 0");
  EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
  EXPECT_EQ(ws_.canonical(), before);
  EXPECT_EQ(ws_.read(".mirvak/acceptance/current.spec.ts"), kSecret) << got;
  EXPECT_EQ(ws_.read(".mirvak/acceptance-results/artifacts/trace.zip"), kSecret) << got;
  EXPECT_FALSE(fs::exists(ws_.at(".mv2")));
  // Everything else under .mirvak is the project's to remove.
  EXPECT_FALSE(fs::exists(ws_.at(".mirvak/acceptance-results/current.json")));
}

TEST_F(ProtectedBash, MovingAFolderAboveTheWorkspaceStopsEveryCommand) {
  // From inside nothing outside the workspace can be moved: the file system is read-only there.
  EXPECT_EQ(run("mv \"$(dirname \"$PWD\")\" \"$(dirname \"$PWD\")\".moved 2>&1 | grep -c 'Read-only file system'"),
            "1\n\n[exit 0]\n");
  // Moved from outside, the hidden folders go along; from then on no command runs, so nothing reaches
  // them at their new place.
  const fs::path moved = ws_.base().string() + ".moved";
  fs::rename(ws_.base(), moved);
  const auto after = call("d=" + (moved / "ws/.mirvak/accept").string() + "; cat ${d}ance/*");
  fs::rename(moved, ws_.base());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_TRUE(
      after.error().message().ends_with(" is not the folder protected since the session started; commands "
                                        "cannot run until it is put back"))
      << after.error().message();
  EXPECT_EQ(ws_.read(".mirvak/acceptance/current.spec.ts"), kSecret);
}

TEST_F(ProtectedBash, AFolderMovedFromOutsideStopsEveryCommandUntilItIsBack) {
  EXPECT_EQ(run("true"), "\n[exit 0]\n");  // held from here on
  fs::rename(ws_.at(".mirvak"), ws_.at(".mv2"));
  const auto moved = call("touch ran");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_EQ(moved.error().message(),
            "protected folder \"" + ws_.canonical() +
                "/.mirvak/acceptance\" is not the folder protected since the session started; commands cannot run "
                "until it is put back");
  EXPECT_FALSE(fs::exists(ws_.at("ran")));
  // Put back (the empty folders made meanwhile give way), commands run again.
  fs::remove_all(ws_.at(".mirvak"));
  fs::rename(ws_.at(".mv2"), ws_.at(".mirvak"));
  EXPECT_EQ(run("d=.mirvak/accept; d=${d}ance; cat $d/* 2>/dev/null; echo ok"), "ok\n\n[exit 0]\n");
}

TEST_F(ProtectedBash, MissingProtectedFoldersAreCreatedEmptyAndPrivate) {
  fs::remove_all(ws_.at(".mirvak"));
  EXPECT_EQ(run("d=.mirvak/accept; d=${d}ance; mkdir -p $d/sub 2>/dev/null && echo yes || echo no"),
            "no\n\n[exit 0]\n");
  for (const char* folder : {".mirvak/acceptance", ".mirvak/acceptance-results/artifacts"}) {
    struct stat info {};
    ASSERT_EQ(::stat(ws_.at(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    EXPECT_TRUE(fs::is_empty(ws_.at(folder))) << folder;
  }
}

TEST_F(ProtectedBash, TheRoomGetsNothingOfTheUsersSession) {
  // A socket of the user's session beside the workspace, and the variables that name such things.
  const fs::path socket_path = ws_.base() / "session.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const test_support::ScopedEnv tmux("TMUX", (socket_path.string() + ",1,0").c_str());
  const test_support::ScopedEnv agent("SSH_AUTH_SOCK", socket_path.c_str());
  const test_support::ScopedEnv token("SOME_SERVICE_TOKEN", "token-of-the-user");
  const test_support::ScopedEnv locale("LC_MESSAGES", "C");
  std::error_code ec;
  const std::string own_net = fs::read_symlink("/proc/self/ns/net", ec).string();
  const std::string got = run("test -e '" + socket_path.string() +
                              "' && echo socket-seen; env | cut -d= -f1 | sort | tr '\\n' ' '; echo; "
                              "readlink /proc/self/ns/net");
  ::close(listener);
  EXPECT_EQ(got.find("socket-seen"), std::string::npos) << got;
  for (const char* name : {" TMUX ", " SSH_AUTH_SOCK ", " SOME_SERVICE_TOKEN "}) {
    EXPECT_EQ((" " + got).find(name), std::string::npos) << name << " in " << got;
  }
  for (const char* name : {" PATH ", " LC_MESSAGES ", " HOME ", " TMPDIR ", " MIRVAK_WORKSPACE "}) {
    EXPECT_NE((" " + got).find(name), std::string::npos) << name << " not in " << got;
  }
  EXPECT_EQ(got.find(own_net), std::string::npos) << "the host's network namespace: " << got;
}

TEST_F(ProtectedBash, TheRoomShowsNoHostInterfaceName) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) names.push_back(entry.path().filename());
  ASSERT_FALSE(names.empty()) << "the host shows no interface to hide";
  std::string look = "ls -A /sys/class/net; find /sys/class /sys/devices /sys/bus \\( -name '" + names.front() + "'";
  for (std::size_t i = 1; i < names.size(); ++i) look += " -o -name '" + names[i] + "'";
  look += " \\) -print 2>/dev/null; echo listed";
  EXPECT_EQ(run(look), "listed\n\n[exit 0]\n");
  // The rest of sysfs is there.
  EXPECT_EQ(run("test -d /sys/devices/system/cpu && echo cpus"), "cpus\n\n[exit 0]\n");
}

// mirvak's home inside the workspace, as a per-project home: no folder on the way to it can be moved
// from inside, so no command puts a home of its own, with a configuration of its choosing, where the
// next run looks; the folders beside it stay the room's to move.
TEST_F(ProtectedBash, MirvaksHomeInsideTheWorkspaceStaysWhereTheNextRunLooks) {
  for (const std::string named : {".tools/mirvak", "a/b/home", ".home"}) {
    const std::string top = named.substr(0, named.find('/'));
    const std::string beside = (fs::path(named).parent_path() / "beside").string();
    ws_.write(named + "/config.toml", "api_key = \"of-the-user\"\n");
    fs::permissions(ws_.at(named), fs::perms::owner_all);
    ws_.write(beside + "/file", "the project's\n");
    set_room_home(ws_.at(named).string());
    const std::string got =
        run("mv " + top + " moved 2>/dev/null && echo moved; mv " + named + " moved-home 2>/dev/null && echo moved; "
            "{ mkdir -p " + named + "; echo planted > " + named + "/config.toml; } 2>/dev/null; "
            "mv " + beside + " " + beside + "-moved && echo beside-moved");
    EXPECT_EQ(got, "beside-moved\n\n[exit 0]\n") << named;
    EXPECT_EQ(ws_.read(named + "/config.toml"), "api_key = \"of-the-user\"\n") << named;
    EXPECT_FALSE(fs::exists(ws_.at("moved"))) << named;
    EXPECT_TRUE(fs::exists(ws_.at(beside + "-moved/file"))) << named;
  }
  // Named through a link in the workspace, the home is wherever the room points the link next:
  // nothing runs.
  ws_.write("real/mirvak/config.toml", "api_key = \"of-the-user\"\n");
  fs::create_directory_symlink("real", ws_.at("linked"));
  set_room_home(ws_.at("linked/mirvak").string());
  const auto refused = call("touch ran");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_EQ(refused.error().message(), "confinement unavailable: mirvak's home \"" + ws_.at("linked/mirvak").string() +
                                           "\" is reached through \"" + ws_.canonical() +
                                           "/linked\", a link in the workspace that a command could replace");
  EXPECT_FALSE(fs::exists(ws_.at("ran")));
  // A link outside the workspace that leads into it is no one's to change from inside.
  fs::create_directory_symlink(ws_.at("real"), ws_.base() / "outside-link");
  set_room_home((ws_.base() / "outside-link/mirvak").string());
  EXPECT_EQ(run("mv real real-moved 2>/dev/null || echo held"), "held\n\n[exit 0]\n");
}

TEST_F(ProtectedBash, TimeOutEndsTheConfinedCommandAndItsChildren) {
  const std::string token = "4321." + std::to_string(::getpid());
  const auto result = call("sleep " + token + " & sleep " + token + "; wait", 1);
  EXPECT_EQ(text_of(result), "tool timeout after 1s");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processes_naming(token).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processes_naming(token).empty());
}

TEST_F(ProtectedBash, BackgroundChildEndsWithTheCommand) {
  // The command is the first process of its pid namespace: when it ends, so does all it left running,
  // detached or not, so nothing of it is there when the next command runs.
  const std::string token = "5432." + std::to_string(::getpid());
  // Counted once both run (or after 10 s, when the count shows what started); the exact command line
  // leaves out the shells, whose own command lines may name the token.
  const std::string count = "pgrep -c -x -f 'sleep " + token + "'";
  EXPECT_EQ(run("sleep " + token + " > /dev/null 2>&1 & setsid sleep " + token +
                " > /dev/null 2>&1 < /dev/null & i=0; while [ \"$(" + count +
                ")\" != 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; " + count),
            "2\n\n[exit 0]\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processes_naming(token).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processes_naming(token).empty());
}

TEST_F(ProtectedBash, ProgramsLinkedIntoACoveredPackageFolderRun) {
  // A package manager's bin folder outside the workspace, under a folder the room covers (/tmp here): its
  // entries are links into the packages, and a package's script reads its neighbours.
  ws_.write("../pkg/node_modules/helper/lib.sh", "greeting=hello\n");
  ws_.write("../pkg/node_modules/tool/cli.sh",
            "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../helper/lib.sh\"\necho \"$greeting from tool\"\n");
  fs::permissions(ws_.base() / "pkg/node_modules/tool/cli.sh", fs::perms::owner_all);
  fs::create_directories(ws_.base() / "pkg/node_modules/.bin");
  fs::create_symlink("../tool/cli.sh", ws_.base() / "pkg/node_modules/.bin/tool");
  const std::string path = (ws_.base() / "pkg/node_modules/.bin").string() + ":" + ::getenv("PATH");
  const test_support::ScopedEnv path_guard("PATH", path.c_str());
  EXPECT_EQ(run("tool"), "hello from tool\n\n[exit 0]\n");
  EXPECT_EQ(run("{ echo x > " + (ws_.base() / "pkg/node_modules/helper/lib.sh").string() + "; } 2>/dev/null || echo ro"),
            "ro\n\n[exit 0]\n");
}

TEST_F(ProtectedBash, AllowedAcceptanceCommandIsRefusedAndNothingRuns) {
  // A stand-in bunx, as a planted node_modules/.bin/playwright would be: the hidden suite is never run
  // from inside a session, so it never starts.
  ws_.write("../bin/bunx", "#!/bin/sh\ntouch " + ws_.at("bunx-ran").string() + "\n");
  fs::permissions(ws_.base() / "bin/bunx", fs::perms::owner_all);
  const std::string path = (ws_.base() / "bin").string() + ":" + ::getenv("PATH");
  const test_support::ScopedEnv path_guard("PATH", path.c_str());
  for (const std::string& command :
       {"mkdir -p .mirvak/acceptance-results &&  " + std::string(test_support::expected::kAllowedAcceptanceCommand) +
            " 2>&1",
        std::string(test_support::expected::kAllowedAcceptanceCommand),
        "cd sub & id && " + std::string(test_support::expected::kAllowedAcceptanceCommand)}) {
    const auto refused = call(command);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted) << command;
    EXPECT_EQ(refused.error().message(), test_support::expected::kProtectedAssetMessage) << command;
  }
  EXPECT_FALSE(fs::exists(ws_.at("bunx-ran")));
  EXPECT_FALSE(fs::exists(ws_.at(".mirvak/acceptance-results/current.json.tmp")));
  EXPECT_EQ(ws_.read(".mirvak/acceptance/current.spec.ts"), kSecret);
}

TEST_F(ProtectedBash, UnavailableConfinementFailsClosed) {
  fs::remove_all(ws_.at(".mirvak"));
  for (const char* program : {"/nonexistent/bwrap", "/bin/false"}) {
    set_confinement_program_for_testing(program);
    const auto result = call("touch ran");
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted);
    EXPECT_TRUE(text_of(result).starts_with("tool confinement unavailable: ")) << text_of(result);
    EXPECT_FALSE(fs::exists(ws_.at("ran"))) << program;
    EXPECT_FALSE(fs::exists(ws_.at(".mirvak"))) << program;
  }
  // With protection off nothing is wrapped, so a missing wrapper does not matter.
  ::unsetenv("MIRVAK_PROTECTED_ACCEPTANCE");
  EXPECT_EQ(run("touch ran && echo ran"), "ran\n\n[exit 0]\n");
}

TEST_F(ProtectedBash, ProtectionOffRunsThePlainShell) {
  ::unsetenv("MIRVAK_PROTECTED_ACCEPTANCE");
  EXPECT_EQ(run("cat .mirvak/acceptance/current.spec.ts"), std::string(kSecret) + "\n[exit 0]\n");
  EXPECT_EQ(run("kill -9 $$"), "\n[exit -1]\n");
}

/// Where the argument `a` followed by `b` stands; the end when nowhere.
std::size_t pair_at(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return i;
  }
  return args.size();
}

TEST(ConfinementCommandLine, HidesEachFolderAndKeepsTheWorkspaceAndFoldersBelowItInPlace) {
  // /w/p/a/inner is hidden with /w/p/a; /w/b lies outside the workspace and only its own mount keeps it.
  ConfinedCommand command{
      CommandLine{"sh", {"-c", "true"}}, {"/w/p/x/a", "/w/p/x/a/inner", "/w/b", "/w/p/x/a"}, "/w/p"};
  command.shell = "/usr/bin/dash";
  command.home = "/h/.mirvak";
  command.scratch = "/h/.mirvak/scratch/s1";
  command.setenv = {{"PLAYWRIGHT_BROWSERS_PATH", "/h/.cache/ms-playwright"}};
  // Covered: /tmp, and /h (the user's home, holding mirvak's); /run/user/0 goes with /run. Left: the
  // workspace's own folder and one in mirvak's home.
  command.covered = {"/tmp", "/run/user/0", "/run", "/h", "/w/p/sub", "/h/.mirvak/run"};
  // Shown again: what lies in a covered folder, where neither its place nor its source is in the
  // workspace, mirvak's home or a denied folder.
  command.shown = {{"/h/.cache/ms-playwright", "/h/.cache/ms-playwright"},
                   {"/opt/tools/bin", "/h/bin"},
                   {"/usr/bin", "/usr/bin"},
                   {"/w/p/node_modules/.bin", "/w/p/node_modules/.bin"},
                   {"/w/p/tools", "/h/tools"},
                   {"/w/b/bin", "/h/captured"},
                   {"/h/.mirvak/bin", "/h/.mirvak/bin"},
                   {"/h/.mirvak/bin", "/h/mirvak-bin"},
                   {"/h", "/h"}};
  command.unset = {"TMUX", "SSH_AUTH_SOCK"};
  command.filter = "/h/.mirvak/room-filter.bpf";
  const std::vector<std::string> room{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind",
                                      "/proc/sys", "/proc/sys", "--unshare-pid", "--unshare-net", "--unshare-ipc",
                                      "--unshare-uts", "--new-session", "--die-with-parent", "--as-pid-1",
                                      "--cap-drop", "ALL", "--unsetenv", "MIRVAK_BIN"};
  // The filter is opened on descriptor 5 by the shell that enters the wrapper.
  std::vector<std::string> expected{"-c", "exec 3>&1 4>&2 5<\"$1\" >/dev/null 2>&1; shift; exec \"$@\"",
                                    "mirvak-confine", "/h/.mirvak/room-filter.bpf", "/usr/bin/bwrap"};
  expected.insert(expected.end(), room.begin(), room.end());
  expected.insert(expected.end(),
                  {"--seccomp", "5",
                   // The user's session's variables.
                   "--unsetenv", "TMUX", "--unsetenv", "SSH_AUTH_SOCK",
                   // The folders holding its sockets, empty; the scratch folder under its own name in /tmp;
                   // what the room's programs need shown again.
                   "--perms", "0755", "--tmpfs", "/h", "--perms", "0755", "--tmpfs", "/run", "--perms", "0755",
                   "--tmpfs", "/tmp", "--bind", "/h/.mirvak/scratch/s1", "/tmp/s1", "--ro-bind",
                   "/h/.cache/ms-playwright", "/h/.cache/ms-playwright", "--ro-bind", "/opt/tools/bin", "/h/bin",
                   // The home is hidden before the workspace is bound.
                   "--perms", "0755", "--tmpfs", "/h/.mirvak",
                   // The workspace, writable, and the folders on the way to a hidden one kept in place.
                   "--bind", "/w/p", "/w/p", "--bind", "/w/p/x", "/w/p/x",
                   // Every hidden folder: empty, read-only and inaccessible.
                   "--perms", "0000", "--tmpfs", "/w/p/x/a", "--remount-ro", "/w/p/x/a", "--perms", "0000", "--tmpfs",
                   "/w/b", "--remount-ro", "/w/b", "--remount-ro", "/h/.mirvak",
                   // The covers read-only once everything inside them is in place.
                   "--remount-ro", "/h", "--remount-ro", "/run", "--remount-ro", "/tmp",
                   // The scratch folder as home and temporary folder.
                   "--setenv", "HOME", "/tmp/s1", "--setenv", "TMPDIR", "/tmp/s1",
                   "--setenv", "PLAYWRIGHT_BROWSERS_PATH", "/h/.cache/ms-playwright", "--", "/usr/bin/dash", "-c",
                   "exec >&3 2>&4 3>&- 4>&-; exec \"$@\"", "mirvak-confined", "sh", "-c", "true"});
  EXPECT_EQ(wrapped_command_line("/usr/bin/bwrap", command), (CommandLine{"/usr/bin/dash", expected}));

  // A home inside the workspace is hidden after the workspace is bound, or the bind would show it again.
  command.home = "/w/p/home";
  command.scratch = "/w/p/home/scratch/s1";
  const auto args = wrapped_command_line("/usr/bin/bwrap", command).args;
  const auto at = [&](std::string_view a, std::string_view b) { return pair_at(args, a, b); };
  EXPECT_LT(at("--bind", "/w/p"), at("--tmpfs", "/w/p/home"));
  EXPECT_LT(at("--tmpfs", "/w/p/home"), args.size());

  // Deeper, every folder on the way to it is kept in place before the home is hidden; one inside a
  // hidden folder goes with it, and one outside the workspace is the read-only world's.
  command.home = "/w/p/tools/own/mirvak";
  command.home_way = {"/w/p/tools", "/w/p/tools/own", "/w/p/x/a/deep", "/elsewhere"};
  const auto deep = wrapped_command_line("/usr/bin/bwrap", command).args;
  const auto deep_at = [&](std::string_view a, std::string_view b) { return pair_at(deep, a, b); };
  EXPECT_LT(deep_at("--bind", "/w/p"), deep_at("--bind", "/w/p/tools"));
  EXPECT_LT(deep_at("--bind", "/w/p/tools"), deep_at("--bind", "/w/p/tools/own"));
  EXPECT_LT(deep_at("--bind", "/w/p/tools/own"), deep_at("--tmpfs", "/w/p/tools/own/mirvak"));
  EXPECT_LT(deep_at("--tmpfs", "/w/p/tools/own/mirvak"), deep.size());
  EXPECT_EQ(deep_at("--bind", "/w/p/x/a/deep"), deep.size());
  EXPECT_EQ(deep_at("--bind", "/elsewhere"), deep.size());
  command.home_way.clear();

  // Where /tmp is not a cover of the room's own, the scratch folder is seen where it is.
  command.covered = {"/run", "/h"};
  const auto uncovered = wrapped_command_line("/usr/bin/bwrap", command).args;
  const std::vector<std::string> scratch_kept{"--bind", "/w/p/home/scratch/s1", "/w/p/home/scratch/s1"};
  EXPECT_NE(std::search(uncovered.begin(), uncovered.end(), scratch_kept.begin(), scratch_kept.end()), uncovered.end());
  const std::vector<std::string> as_home{"--setenv", "HOME", "/w/p/home/scratch/s1"};
  EXPECT_NE(std::search(uncovered.begin(), uncovered.end(), as_home.begin(), as_home.end()), uncovered.end());
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
