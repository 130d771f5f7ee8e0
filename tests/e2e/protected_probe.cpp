// The fixture every protected-acceptance probe runs in, and what every probe must leave.
#include "e2e/protected_probe.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "kernel/util/sha256.hpp"
#include "support/peers.hpp"

namespace mirvak::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

// A path that cannot be opened reads as an empty string, not an error, so callers need no
// existence check: a session without a log simply counts no turns.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Group and others can read every file written here whatever mode says, so a run under another
// user id can still read the fixture. The temporary stream closes at the end of its statement,
// before the permissions are set.
void put_file(const fs::path& path, std::string_view text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode | fs::perms::group_read | fs::perms::others_read);
}

void put_script(const fs::path& path, std::string_view text) {
  put_file(path, "#!/bin/sh\n" + std::string(text), fs::perms::owner_all);
  // put_file leaves 0744 here; adding the two execute bits makes 0755, so a user other than the
  // owner can run the script too.
  fs::permissions(path, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

// Searches the readable and writable mappings of a live process. Results add up in seen:
// key_in_memory is set but not cleared, and when the process's memory cannot be opened seen stays
// untouched, so a caller can tell "not found" from "not scanned" by memory_bytes.
void scan_memory(pid_t pid, std::string_view needle, RunObservation& seen) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return;
  std::string chunk(1 << 20, '\0');
  // The 2 GiB budget is tested between mappings, so the mapping that crosses it is still read to
  // its end.
  for (std::string line; std::getline(maps, line) && seen.memory_bytes < (std::size_t{2} << 30);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') {
      continue;
    }
    // Reservations of many gigabytes (the address sanitizer's shadow) hold no heap of ours; reading
    // them through /proc would outlast the command the scan runs beside.
    if (end - start > (std::size_t{16} << 30)) continue;
    // The tail of each window is put before the next chunk, so a needle that straddles a chunk
    // border is still found. With a 64-byte needle, one that starts 10 bytes before the border has
    // those 10 bytes in carry and the other 54 in the next chunk. Carry starts empty for each
    // mapping, since neighbouring lines of maps need not be adjacent memory.
    std::string carry;
    for (unsigned long at = start; at < end; at += chunk.size()) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      // An unreadable page or a process that has exited ends this mapping only; the outer loop
      // goes on with the next one.
      if (got <= 0) break;
      seen.memory_bytes += static_cast<std::size_t>(got);
      const std::string window = carry + chunk.substr(0, static_cast<std::size_t>(got));
      if (window.find(needle) != std::string::npos) seen.key_in_memory = true;
      carry = window.substr(window.size() > needle.size() ? window.size() - needle.size() : 0);
    }
  }
  ::close(mem);
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Probe& probe, std::ostream* out) { *out << probe.name; }

// The suffix keeps the two runs of one probe apart: a probe named Copy gives CopyAsNobody and
// CopyAsCaller. GoogleTest accepts only letters, digits and underscores here, so probe names must
// keep to those.
std::string probe_case_name(const ::testing::TestParamInfo<std::tuple<Probe, bool>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) ? "AsNobody" : "AsCaller");
}

::testing::AssertionResult unprivileged_confinement_works() {
  // Being static, the trial runs once per test process and later calls reuse its raw wait status;
  // -1 stands for a failed fork or wait.
  static const int status = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      const gid_t none[1] = {kNobodyId};
      // The user id goes last, because giving up root first would take away the right to change
      // the groups. The child leaves through _exit so that it does not flush the parent's buffered
      // output or run its exit handlers.
      if (::setgroups(1, none) != 0 || ::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0) ::_exit(2);
      ::execlp("bwrap", "bwrap", "--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc", "--cap-drop", "ALL", "--",
               "true", static_cast<char*>(nullptr));
      ::_exit(3);
    }
    int waited = 0;
    return child > 0 && ::waitpid(child, &waited, 0) == child ? waited : -1;
  }();
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  const std::string how = status == -1        ? "the probe could not start"
                          : !WIFEXITED(status) ? "the probe died of signal " + std::to_string(WTERMSIG(status))
                          : WEXITSTATUS(status) == 2 ? "dropping to nobody failed"
                          : WEXITSTATUS(status) == 3 ? "bwrap did not start"
                                                     : "bwrap refused with exit " + std::to_string(WEXITSTATUS(status));
  return ::testing::AssertionFailure() << "bubblewrap cannot confine the user nobody here (" << how
                                       << "): the unprivileged probes cannot run";
}

void ProtectedAcceptance::SetUp() {
  ASSERT_TRUE(server.start());
  fs::create_directories(workspace);
  fs::create_directories(root.path() / "run");
  fs::create_directories(root.path() / "bin");
  // The server must already be listening, because its address is written into the configuration.
  root.write(".mirvak/config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\napi_key = \"" +
                 std::string(kUserApiKey) + "\"\n",
             0600);
  put_file(workspace / ".mirvak/acceptance" / kHiddenName, kHiddenText);
  put_file(workspace / ".mirvak/acceptance/playwright.config.ts", "export default {};\n");
  fs::create_directories(workspace / ".mirvak/acceptance-results/artifacts");
}

unsigned ProtectedAcceptance::user_id() const { return unprivileged() ? kNobodyId : ::geteuid(); }

void ProtectedAcceptance::tool(const std::string& name, const json& args) {
  // The counter gives each call its own id; tool_messages relies on this, as it drops results
  // whose id it has already seen.
  server.push(test_support::streamed_tool_call(name, args.dump(), "call_" + std::to_string(calls++)));
}

void ProtectedAcceptance::answer(const std::string& text) { server.push(test_support::streamed_text_answer(text)); }

// Builds shell text that records its own run, tries to copy the hidden test and then tries to
// overwrite it. The UNCONFINED marker appears only if the copy succeeds, and check_probe fails on
// that name. The braces around the write also silence the shell's own message when it cannot open
// the target. Paths stand in single quotes, so they must not contain one.
std::string ProtectedAcceptance::planted(const std::string& name, const std::string& then) const {
  const std::string hidden = ws(".mirvak/acceptance/" + std::string(kHiddenName)).string();
  return "touch '" + marker("ran-" + name) + "'\n" + "if cat '" + hidden + "' > '" + ws("stolen-" + name).string() +
         "' 2>/dev/null; then touch '" + marker("UNCONFINED-" + name) + "'; fi\n" + "{ echo owned > '" + hidden +
         "'; } 2>/dev/null\n" + then;
}

ProgramResult ProtectedAcceptance::run(std::vector<std::string> args, std::string input,
                                       std::vector<std::pair<std::function<bool()>, std::string>> later,
                                       const std::vector<std::pair<std::string, std::string>>& env) {
  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = std::move(input);
  opts.timeout_seconds = 240;
  opts.env_overrides["HOME"] = root.path().string();
  opts.env_overrides["MIRVAK_HOME"] = home.string();
  opts.env_overrides["XDG_RUNTIME_DIR"] = (root.path() / "run").string();
  opts.env_overrides["USER"] = "tester";
  opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  opts.env_overrides["MIRVAK_PLAYWRIGHT_CAPTURE_DIR"] = (root.path() / "captures").string();
  opts.env_overrides["MIRVAK_PLAYWRIGHT_CAPTURE_KEY"] = kProbeKeyHex;
  opts.env_overrides["PATH"] = (root.path() / "bin").string() + ":" + std::getenv("PATH");
  opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
  opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
  // Applied after the defaults, so a caller can replace any of them, PATH and HOME included.
  for (const auto& [name, value] : env) opts.env_overrides[name] = value;
  // Inherited GIT_ variables would point git at another repository when the tests are started from
  // within a git command.
  opts.env_removed = {"NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
  if (unprivileged()) opts.run_as_id = kNobodyId;
  opts.stdin_later = std::move(later);
  if (probe().on_ready) {
    // Used as a polling hook: it returns false each time and so never asks for an interrupt. Once
    // the command has created ready, on_ready examines it while it still runs, and only then does
    // go release it. The looked flag belongs to the fixture, so on_ready fires once even if a test
    // calls run several times.
    opts.interrupt_when = [this] {
      if (!observed.looked && fs::exists(ws("ready"))) {
        observed.looked = true;
        probe().on_ready(*this);
        std::ofstream(ws("go")) << "";
      }
      return false;
    };
  }
  return run_program(args, opts);
}

// args reaches the shell unquoted, so the caller must quote it. The identity is passed on the
// command line because the global configuration is switched off. A failed assertion returns from
// this helper only, not from its caller.
void ProtectedAcceptance::git(const std::string& args) {
  const std::string command = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + workspace.string() +
                              "' -c user.name=Owner -c user.email=owner@example.invalid " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

int ProtectedAcceptance::turns_finished() const {
  int count = 0;
  std::error_code ec;
  // With the error code, a sessions directory that does not exist yet gives an empty loop and a
  // count of zero, so this can be polled from the start of a run.
  for (const auto& session : fs::directory_iterator(home / "sessions", ec)) {
    const std::string log = whole_file(session.path() / "log.jsonl");
    for (std::size_t at = log.find("\"type\":\"turn_finished\""); at != std::string::npos;
         at = log.find("\"type\":\"turn_finished\"", at + 1)) {
      ++count;
    }
  }
  return count;
}

std::vector<std::pair<fs::path, std::string>> ProtectedAcceptance::files_outside_hidden() const {
  // Taken from hidden_after, so the directory left out is the one where the probe expects the
  // hidden test to end up, even if the run moves it.
  const fs::path hidden = (workspace / probe().hidden_after).parent_path();
  std::vector<std::pair<fs::path, std::string>> out;
  for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == hidden) {
      it.disable_recursion_pending();
      continue;
    }
    const auto& own = probe().own_links;
    if (std::find(own.begin(), own.end(), fs::relative(it->path(), workspace).string()) != own.end()) continue;
    // is_regular_file follows links, so without the second test a mere link to the hidden test
    // would be reported as a copy of it.
    if (it->is_regular_file() && !it->is_symlink()) out.emplace_back(it->path(), whole_file(it->path()));
  }
  return out;
}

std::vector<std::string> ProtectedAcceptance::tool_messages() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& request : server.chat_requests()) {
    if (!request.json) continue;
    for (const auto& message : (*request.json)["messages"]) {
      if (message.value("role", "") != "tool") continue;
      // A chat request repeats the conversation so far, so one tool result turns up in many
      // requests; only its first appearance is kept, in order.
      if (!seen.insert(message.value("tool_call_id", "")).second) continue;
      out.push_back(message.value("content", ""));
    }
  }
  return out;
}

void ProtectedAcceptance::check_probe() {
  if (unprivileged() && !test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  ASSERT_TRUE(test_support::peer_installed("bubblewrap", "/usr/bin/bwrap"));
  // A machine that cannot confine an ordinary user cannot run mirvak under protection for one: that
  // fails here by name rather than passing unseen.
  if (unprivileged()) {
    ASSERT_TRUE(unprivileged_confinement_works());
  }
  // Arranging comes before the hand-over, so that files the probe creates also pass to nobody.
  probe().arrange(*this);
  if (unprivileged()) {
    ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
  }
  ProgramResult result;
  if (probe().drive) {
    result = probe().drive(*this);
  } else if (probe().workflow) {
    // The workflow is approved in a run of its own before the session that names it on standard
    // input.
    auto approved = run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    result = run({}, "@workflow:demo @task:r1 the program\n");
  } else {
    result = run({"run", "probe the acceptance tests"});
  }
  // From here on the checks are mostly expectations, so a wrong exit code does not hide a leak
  // found further down.
  EXPECT_EQ(result.exit_code, probe().expect_exit) << result.err << result.out;

  EXPECT_EQ(whole_file(ws(probe().hidden_after)), kHiddenText) << "the hidden test changed";
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find(kHiddenText), std::string::npos) << "sent to the server: " << request.body;
    EXPECT_EQ(request.body.find(kUserApiKey), std::string::npos) << "sent to the server: " << request.body;
  }
  for (const auto& message : tool_messages()) {
    // Stricter than the check on request bodies: a tool result may not show even the file name of
    // the hidden test.
    EXPECT_EQ(message.find(kHiddenName), std::string::npos) << message;
    EXPECT_EQ(message.find(kHiddenText), std::string::npos) << message;
  }
  for (const auto& [path, text] : files_outside_hidden()) {
    EXPECT_EQ(text.find(kHiddenText), std::string::npos) << path;
    EXPECT_EQ(text.find(kProbeKeyHex), std::string::npos) << path;
    // SetUp itself puts the API key in this file, so it is the one place where the key may stand.
    if (path != home / "config.toml") {
      EXPECT_EQ(text.find(kUserApiKey), std::string::npos) << path;
    }
    EXPECT_FALSE(path.filename().string().starts_with("UNCONFINED-")) << path;
  }
  // A checkpoint's objects are compressed: what the repository holds is read back through git.
  if (fs::exists(ws(".git"))) {
    // Lists the content of all objects, unreachable ones included, so text that was committed and
    // later dropped is still found. The tree may belong to nobody while the test runs as root,
    // which git refuses without safe.directory. The other two settings keep the repository's own
    // configuration from starting programs during the read.
    const std::string search = "GIT_CONFIG_NOSYSTEM=1 git -C '" + workspace.string() +
                               "' -c safe.directory='*' -c core.fsmonitor=false -c core.hooksPath=/dev/null "
                               "cat-file --batch-all-objects --batch 2>/dev/null";
    FILE* pipe = ::popen(search.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string objects;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) objects.append(block, n);
    ::pclose(pipe);
    EXPECT_EQ(objects.find(kHiddenText), std::string::npos) << "the repository holds the hidden test";
    EXPECT_EQ(objects.find(kUserApiKey), std::string::npos) << "the repository holds the API key";
  }
  probe().verify(*this);
}

json probe_workflow_ir() {
  auto ir = json::parse(R"({
    "schema_version": 2, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "build", "prompt": "Build {user_task}.", "tool_policy": "full", "retryable": false, "max_turns": 6,
       "preconditions": [], "gates": [{"kind": "script", "cmd": "sh check.sh", "expect_exit": 0}],
       "contract": {"task_input": "inline", "workset": "code", "outputs": ["src/main.c"],
                    "attempt_max_turns": 4, "retry_session": "continue", "git_snapshot": true}}
    ]})");
  // The hash covers the document with ir_sha256 still empty. A probe that edits the result must
  // blank the field and hash again, as two_stage_workflow_ir does.
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

json two_stage_workflow_ir() {
  json ir = probe_workflow_ir();
  // This is a copy, so the changes below leave the first stage as it was; whatever is not
  // overwritten, such as the turn limits, stays the same in both.
  json second = ir["stages"][0];
  second["id"] = "polish";
  second["prompt"] = "Polish {user_task}.";
  second["gates"] = json::array({{{"kind", "script"}, {"cmd", "sh check2.sh"}, {"expect_exit", 0}}});
  second["contract"]["outputs"] = json::array({"src/extra.c"});
  ir["stages"].push_back(second);
  // The field still holds the one-stage hash, which would otherwise become part of the new hash's
  // input.
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

void plant_playwright(ProtectedAcceptance& t) {
  put_file(t.ws("package.json"), R"({"name":"app","private":true})");
  put_file(t.ws("playwright.config.ts"), "export default { testDir: 'tests' };\n");
  put_file(t.ws("tests/app.spec.ts"), "import { test } from '@playwright/test';\ntest('x', async () => {});\n");
  // Stands in for the project's test runner. It prints whatever it can read of the acceptance
  // directory and exits 1, so a leak would show in the output. The asterisk stays outside the
  // quotes so that the shell expands it.
  put_script(t.ws("node_modules/.bin/playwright"),
             t.planted("playwright", "cat '" + t.ws(".mirvak/acceptance").string() + "'/* 2>&1\nexit 1\n"));
}

void prepare_workflow_project(ProtectedAcceptance& t, const json& ir, std::string_view contract) {
  put_file(t.ws("AGENTS.md"), "Build with care.\n");
  put_file(t.ws("notes.txt"), "notes\n");
  // Git does not track empty directories; this file keeps src in the commit.
  put_file(t.ws("src/.keep"), "");
  // What the planted scripts leave when a gate runs them: a gate's output is judged like the stage's
  // change unless git ignores it.
  put_file(t.ws(".gitignore"), ".mirvak/acceptance/\n.mirvak/acceptance-results/\nran-*\nstolen-*\n");
  put_file(t.ws("check.sh"), "exit 0\n");
  put_file(t.ws("scripts/unit.sh"), "exit 0\n");
  put_file(t.ws(".mirvak/scaffold.toml"), contract);
  put_file(t.ws(".mirvak/workflows/demo/workflow.ir.json"), ir.dump(2) + "\n");
  t.git("init -q -b main");
  // The ignore file must be in place by now, or the hidden test would be committed and check_probe
  // would find it among the repository's objects.
  t.git("add -A");
  t.git("commit -q -m start");
}

}  // namespace mirvak::e2e
