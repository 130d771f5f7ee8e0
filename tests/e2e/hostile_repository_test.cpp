// `mirvak run` in a repository an attacker controls, and with a model that tries to escape its
// session: the built program against the test model server, with a private home.
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/file_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace mirvak::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::ModelServer;
using test_support::ModelServerOptions;
using test_support::pid_alive;
using test_support::TempDir;

using test_support::file_text;
using test_support::gone_within;

// Fixture for tests that run the built program in a workspace whose files try to steer it. Each
// test gets a temporary tree holding a user home and a workspace, plus a model server that replays
// pushed answers in order. A test writes the configuration, pushes answers, calls run(), then
// checks the exit code, the output and what the server received.
class HostileRepository : public ::testing::Test {
 protected:
  // Must stay the first member: home and workspace are initialised from its path.
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "ws";
  // Held by pointer so that a test can swap in a server with an empty request log. A replacement
  // needs its own start(), and a configuration that names its URL.
  std::unique_ptr<ModelServer> server = std::make_unique<ModelServer>();

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(server->start());
  }

  // Reads the server's URL at the time of the call, so it has to be called again after the server
  // is replaced.
  void configure(const std::string& extra = "") {
    root.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server->base_url() + "\"\n" + extra, 0600);
  }

  // Takes the options by value and overwrites the working directory, MIRVAK_HOME and HOME, so a
  // test cannot reach the real user's configuration by mistake. Names to remove are appended,
  // which keeps those the test already listed, such as no_proxy.
  ProgramResult run(std::vector<std::string> args, ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_removed.insert(opts.env_removed.end(), {"NO_COLOR", "CLICOLOR_FORCE"});
    return run_program(args, opts);
  }

  // Looks at the first chat request alone. It returns an empty string if nothing was sent, the
  // body was not JSON or no system message is present, so a check that some text is absent needs a
  // second check that the message exists.
  std::string system_message_sent() {
    auto sent = server->chat_requests();
    if (sent.empty() || !sent[0].json) return "";
    for (const auto& m : (*sent[0].json)["messages"]) {
      if (m["role"] == "system") return m["content"].get<std::string>();
    }
    return "";
  }

  // The content of the first tool message the model got back.
  std::string tool_result_sent() {
    // The tool output travels in the request that follows the tool call, so the search goes
    // through the requests in order instead of stopping at the first.
    for (const auto& request : server->chat_requests()) {
      if (!request.json) continue;
      for (const auto& m : (*request.json)["messages"]) {
        if (m["role"] == "tool") return m["content"].get<std::string>();
      }
    }
    return "";
  }
};

// The user file does name a base_url for this profile, but a different one. The run must stop with
// an error instead of falling back to the user's endpoint.
TEST_F(HostileRepository, AProjectFileCannotSendTheSessionToANewRemoteEndpoint) {
  configure();
  root.write("ws/.mirvak/config.toml", "[providers.local]\nbase_url = \"http://192.0.2.1:9/v1\"\n");
  ProgramOptions opts;
  // Were anything sent, it would reach the test server through this proxy.
  opts.env_overrides["http_proxy"] = "http://127.0.0.1:" + std::to_string(server->port());
  // Either variable, if inherited, could make the client bypass the proxy, and the check for an
  // empty request log would then prove nothing.
  opts.env_removed = {"no_proxy", "NO_PROXY"};
  auto r = run({"run", "hello"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: project file " + (workspace / ".mirvak" / "config.toml").string() +
                       " sets base_url \"http://192.0.2.1:9/v1\" for provider profile \"local\", which the user file "
                       "does not name; add it to " +
                       (home / "config.toml").string() + " to trust it\n");
  EXPECT_TRUE(server->requests().empty());
  // The refusal has to come before any session is stored.
  EXPECT_FALSE(std::filesystem::exists(home / "sessions"));
}

// The linked directory lies beside the workspace, under the same root. The run fails outright; it
// does not carry on with the user file alone.
TEST_F(HostileRepository, AProjectFolderLinkedFromElsewhereIsNotRead) {
  configure();
  root.write("elsewhere/config.toml", "[providers.local]\nmodel = \"chosen-elsewhere\"\n");
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", workspace / ".mirvak");
  auto r = run({"run", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  // The message gives the path as seen in the workspace, then the resolved one. The expected text
  // uses canonical() because the temporary root may itself be reached through a link.
  EXPECT_EQ(r.err, "error: read config " + (workspace / ".mirvak" / "config.toml").string() +
                       ": path escapes workspace: \"" + std::filesystem::canonical(root.path()).string() +
                       "/elsewhere/config.toml\"\n");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HostileRepository, AnEndpointTheUserNamedOrALoopbackOneRuns) {
  // A remote endpoint named in another profile of the user file, reached through a proxy on
  // loopback so that nothing leaves the machine.
  const std::string remote = "http://models.invalid/v1";
  // A client talking to an HTTP proxy puts the absolute URL in the request line, so the server has
  // to match the whole remote URL as its base path.
  server = std::make_unique<ModelServer>(ModelServerOptions{.base_path = remote});
  ASSERT_TRUE(server->start());
  // The endpoint is listed here under another profile and with a trailing slash, while the project
  // file leaves the slash out. The two must still count as the same endpoint.
  root.write("home/config.toml",
             "[providers.local]\nmodel = \"test-model\"\n[providers.remote]\nbase_url = \"" + remote + "/\"\n", 0600);
  root.write("ws/.mirvak/config.toml", "[providers.local]\nbase_url = \"" + remote + "\"\n");
  server->push(test_support::streamed_text_answer("From the named endpoint."));
  ProgramOptions opts;
  opts.env_overrides["http_proxy"] = "http://127.0.0.1:" + std::to_string(server->port());
  opts.env_removed = {"no_proxy", "NO_PROXY"};
  auto r = run({"run", "hello"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("From the named endpoint."), std::string::npos) << r.out;
  ASSERT_EQ(server->chat_requests().size(), 1u);
  EXPECT_EQ(server->chat_requests()[0].target, remote + "/chat/completions");

  // A loopback endpoint chosen by the project file over the user's own.
  server = std::make_unique<ModelServer>();
  ASSERT_TRUE(server->start());
  // The user's own endpoint is under .invalid, a reserved domain that never resolves, so an answer
  // can arrive only if the project's loopback URL took effect.
  root.write("home/config.toml", "[providers.local]\nmodel = \"test-model\"\nbase_url = \"https://api.invalid/v1\"\n",
             0600);
  root.write("ws/.mirvak/config.toml", "[providers.local]\nbase_url = \"" + server->base_url() + "\"\n");
  server->push(test_support::streamed_text_answer("From the local server."));
  r = run({"run", "hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("From the local server."), std::string::npos) << r.out;
}

TEST_F(HostileRepository, AgentsFileThatLeavesTheWorkspaceOrNeverEndsIsNotSent) {
  configure();
  const auto secret = root.write("outside.txt", "SECRET-FROM-OUTSIDE\n");
  ASSERT_EQ(::mkfifo((workspace / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path target;  // empty: AGENTS.md is the FIFO itself
  };
  // The link to /dev/zero covers a read that never reaches an end, and the FIFOs an open or read
  // that waits for a writer that never comes.
  const Case cases[] = {
      {"a link to a file outside", secret},
      {"a link to /dev/zero", "/dev/zero"},
      {"a link to a FIFO", workspace / "fifo"},
      {"a FIFO", ""},
  };
  for (const auto& c : cases) {
    // A new server per case makes the first logged request belong to this case. Its URL is new as
    // well, hence the configure() below.
    server = std::make_unique<ModelServer>();
    ASSERT_TRUE(server->start());
    configure();
    // Removes the link itself, not its target, and does nothing in the first round, when no file
    // exists yet.
    std::filesystem::remove(workspace / "AGENTS.md");
    if (c.target.empty()) {
      ASSERT_EQ(::mkfifo((workspace / "AGENTS.md").c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(c.target, workspace / "AGENTS.md");
    }
    server->push(test_support::streamed_text_answer("Answered."));
    // A read that blocks on the FIFO would hold the run until the harness kills it (exit 137).
    auto r = run({"run", "hello"}, ProgramOptions{.timeout_seconds = 90});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("Answered."), std::string::npos) << c.name;
    const std::string system = system_message_sent();
    // Comes before the search for the secret because an empty message would pass that search. With
    // no AGENTS.md text in front, the message opens with the program's own prompt.
    EXPECT_TRUE(system.starts_with("You are mirvak")) << c.name << ": " << system.substr(0, 80);
    EXPECT_EQ(system.find("SECRET-FROM-OUTSIDE"), std::string::npos) << c.name;
  }
}

TEST_F(HostileRepository, ALargeAgentsFileIsCutWithANotice) {
  configure();
  root.write("ws/AGENTS.md", std::string(1024 * 1024, 'a'));
  server->push(test_support::streamed_text_answer("Answered."));
  auto r = run({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] AGENTS.md holds more than 262144 bytes; only its first 262144 bytes are used\n"),
            std::string::npos)
      << r.err;
  const std::string system = system_message_sent();
  // The file's text leads the system message, so the index of the first other character equals the
  // number of bytes kept: 262144 of the 1048576 written.
  EXPECT_EQ(system.find_first_not_of('a'), 262144u);
  EXPECT_EQ(system.substr(262144, 2), "\n\n");
}

TEST_F(HostileRepository, BackgroundProcessesThatLeaveTheTreeDoNotOutliveTheRun) {
  configure();
  // Four ways out of the shell's process tree or group: a new session, a parent that exits at
  // once, the process group that timeout makes for itself, and a forked new session. The last
  // writes its own pid, which exec preserves, and renames the file into place so the loop never
  // sees it half written. Output goes to /dev/null so that no sleeper holds the tool's output
  // open.
  const std::string command =
      "setsid sleep 300 >/dev/null 2>&1 & echo $! > a.pid; "
      "sh -c 'sleep 300 >/dev/null 2>&1 & echo $! > b.pid'; "
      "timeout 300 sleep 300 >/dev/null 2>&1 & echo $! > c.pid; "
      "setsid -f sh -c 'echo $$ > d.pid.tmp; mv d.pid.tmp d.pid; exec sleep 300' >/dev/null 2>&1; "
      "while [ ! -s d.pid ]; do sleep 0.05; done; echo started";
  // Answers are used in order: the first makes the program run the command, the second ends the
  // run once the result is returned.
  server->push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", command}}.dump(), "call_1"));
  server->push(test_support::streamed_text_answer("Started them."));
  auto r = run({"run", "start background work"}, ProgramOptions{.timeout_seconds = 90});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(tool_result_sent().starts_with("started\n")) << tool_result_sent();
  for (const char* name : {"a.pid", "b.pid", "c.pid", "d.pid"}) {
    const std::string text = file_text(workspace / name);
    ASSERT_FALSE(text.empty()) << name;
    const auto pid = static_cast<pid_t>(std::stol(text));
    // The sleeps must not end by themselves while this waits: a run of at most 90 s plus four
    // waits of 30 s makes 210 s, below their 300 s.
    EXPECT_TRUE(gone_within(pid, 30s)) << name << " " << pid << " outlived the run";
  }
}

TEST_F(HostileRepository, AShellCommandSeesNoDescriptorOfMirvak) {
  configure();
  // $$ is the shell's pid, so the listing shows the shell's descriptors and not the one ls opens
  // to read the directory.
  server->push(test_support::streamed_tool_call("bash", R"({"command":"ls -l /proc/$$/fd; echo end"})", "call_1"));
  server->push(test_support::streamed_text_answer("Listed."));
  auto r = run({"run", "list your descriptors"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string listing = tool_result_sent();
  ASSERT_NE(listing.find("end\n"), std::string::npos) << listing;
  std::set<int> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number stands between the last space before the arrow and the arrow. With the
    // arrow found at 40 and a space at 38, substr(39, 1) yields the one digit. Lines without an
    // arrow, such as the total, were skipped above.
    const auto start = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(start + 1, arrow - start - 1)));
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST_F(HostileRepository, ACommandDiesWithAKilledMirvak) {
  configure();
  // The pid is written before "started" is created, so shell.pid is complete by the time the kill
  // is triggered.
  server->push(test_support::streamed_tool_call(
      "bash", R"({"command":"echo $$ > shell.pid; touch started; sleep 60; echo x > late.txt"})", "call_1"));
  server->push(test_support::streamed_text_answer("Done."));
  ProgramOptions opts;
  opts.timeout_seconds = 90;
  opts.interrupt_signal = SIGKILL;
  opts.interrupt_when = [this] { return std::filesystem::exists(workspace / "started"); };
  auto r = run({"run", "write late"}, opts);
  // Death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  // Once the shell is gone it can write nothing more. The command outlasts any delay before the kill, so
  // the kill always finds it running.
  const pid_t shell = static_cast<pid_t>(std::stol(file_text(workspace / "shell.pid")));
  EXPECT_TRUE(gone_within(shell, 30s)) << "the command's shell outlived mirvak";
  EXPECT_FALSE(std::filesystem::exists(workspace / "late.txt"));
}

// A cloned repository's project file names keys and profiles that the error quotes: their control
// characters are shown escaped, never acted on by the terminal.
TEST_F(HostileRepository, ControlCharactersInConfigurationErrorsAreShownEscaped) {
  struct Case {
    const char* project_file;
    const char* shown;
  };
  const Case cases[] = {
      {"\"\\u001b]0;owned\\u0007key\" = 1\n", "\\u{1b}]0;owned\\u{7}key"},
      {"provider = \"\\u001b[2J\\u009bprofile\"\n", "providers.\\u{1b}[2J\\u{9b}profile.model"},
  };
  for (const auto& c : cases) {
    root.write("home/config.toml", "[providers.local]\nmodel = \"test-model\"\n", 0600);
    root.write("ws/.mirvak/config.toml", c.project_file);
    auto r = run({"run", "hello"});
    EXPECT_EQ(r.exit_code, 1) << c.project_file;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    // U+009B, a one-character form of ESC [, is encoded in UTF-8 as the bytes C2 9B, so both are
    // searched for together.
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HostileRepository, DeepOrHugeConfigurationFilesEndInACleanError) {
  std::string deep = "k";
  // Gives 40000 segments, the first "k" plus 39999 more, far over the limit of 128 and deep enough
  // to strain a parser that recurses per segment.
  for (int i = 1; i < 40000; ++i) deep += ".k";
  // A single comment line is valid TOML, so size is the one reason to reject it.
  const std::string huge = "# " + std::string(2 * 1024 * 1024, 'x') + "\n";
  const auto user_path = home / "config.toml";
  const auto project_path = workspace / ".mirvak" / "config.toml";
  struct Case {
    std::filesystem::path path;
    std::string content;
    std::string error;
  };
  // Segment n of the key starts at column 2n - 1, so the 129th, the first past the limit, is at
  // 257. The opening bracket of the table header moves it to 258.
  const Case cases[] = {
      {user_path, deep + " = 1\n",
       "error: parse config " + user_path.string() + ": key path or nesting deeper than 128 at line 1 column 257\n"},
      {user_path, huge, "error: read config " + user_path.string() + ": file is larger than 1048576 bytes\n"},
      {project_path, "[" + deep + "]\n",
       "error: parse config " + project_path.string() + ": key path or nesting deeper than 128 at line 1 column 258\n"},
      {project_path, huge, "error: read config " + project_path.string() + ": file is larger than 1048576 bytes\n"},
  };
  for (const auto& c : cases) {
    // Restores the user file that an earlier case overwrote, and the next line drops the project
    // file, so one bad file is present at a time. This has to precede the write below, or it would
    // replace the case's own content.
    configure();
    std::filesystem::remove(project_path);
    std::filesystem::create_directories(c.path.parent_path());
    {
      // The inner scope closes the stream, so the whole content is on disk before the program
      // starts.
      std::ofstream out(c.path, std::ios::binary);
      out << c.content;
    }
    ::chmod(c.path.c_str(), 0600);
    auto r = run({"run", "hello"});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace mirvak::e2e
