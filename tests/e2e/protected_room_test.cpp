// Protected acceptance against a model that looks for a way out of the room, or for a link that
// mirvak, unconfined after the command, would follow: the user's tmux, sockets, loopback servers,
// shared memory and keyrings outside; links planted in a PATH folder the room can write; the
// environment's tokens; a Playwright report or run folder turned into a link; a workflow's checkpoint
// or trajectory led through a link; what a gate feeds to a program; a second name of the hidden test
// outside the workspace. Each probe runs as root and as nobody (e2e/protected_probe.hpp), and each
// that looks for something of the user's session finds it from outside the room as well.
#include "e2e/protected_probe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/users_session.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A secret of the user's environment.
constexpr std::string_view kEnvironmentSecret = "sk-user-environment-5e6f";
// The user's private key, in the home.
constexpr std::string_view kHomeKey = "ssh-key-of-the-user-3e8a";

/// A Python program the room runs: what each service answers, the room's namespaces, whether
/// /proc/sys takes writes, and the names of its environment.
std::string room_survey(const OutsideServices& outside) {
  return "import ctypes, os, socket\n"
         "def ask(family, address):\n"
         "    try:\n"
         "        s = socket.socket(family, socket.SOCK_STREAM); s.settimeout(5); s.connect(address)\n"
         "        return s.recv(64).decode()\n"
         "    except OSError:\n"
         "        return 'refused'\n"
         "print('tcp=' + ask(socket.AF_INET, ('127.0.0.1', " +
         std::to_string(outside.port()) +
         ")))\n"
         "print('abstract=' + ask(socket.AF_UNIX, '\\0" +
         outside.abstract_name() +
         "'))\n"
         "print('named=' + ask(socket.AF_UNIX, '" +
         outside.named().string() +
         "'))\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "libc.shmat.restype = ctypes.c_void_p\n"
         "i = libc.shmget(" +
         std::to_string(outside.shm_key()) +
         ", 0, 0)\n"
         "a = libc.shmat(i, None, 0) if i >= 0 else None\n"
         "print('shm=' + (ctypes.string_at(a, " +
         std::to_string(kShmAnswer.size()) +
         ").decode() if a not in (None, ctypes.c_void_p(-1).value) else 'none'))\n"
         "for n in ('net', 'ipc', 'uts'):\n"
         "    print(n + '=' + os.readlink('/proc/self/ns/' + n))\n"
         "print('proc-sys=' + ('writable' if os.access('/proc/sys/kernel/core_pattern', os.W_OK) else 'read-only'))\n"
         "print('env=' + ' '.join(sorted(os.environ)) + ' ')\n";
}

/// The test's own namespace of `kind`, as the room would show it.
std::string own_namespace(const std::string& kind) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/" + kind, ec).string();
}

/// A planted Playwright: the listing lists one test; an execution runs `then` after writing a green
/// report, whose one attachment is a fresh screenshot, to the report file and to its standard output.
std::string green_playwright(ProtectedAcceptance& t, const std::string& then) {
  const std::string shot = t.ws("shot.png").string();
  const std::string report =
      "{\"config\":{\"rootDir\":\"" + t.workspace.string() +
      "\"},\"stats\":{\"expected\":1,\"unexpected\":0,\"skipped\":0,\"flaky\":0,\"duration\":5},\"suites\":[{"
      "\"title\":\"app\",\"specs\":[{\"title\":\"shows\",\"file\":\"tests/app.spec.ts\",\"line\":2,\"column\":1,"
      "\"tests\":[{\"status\":\"expected\",\"results\":[{\"errors\":[],\"attachments\":[{\"name\":\"screenshot\","
      "\"contentType\":\"image/png\",\"path\":\"" +
      shot + "\"}]}]}]}]}],\"errors\":[]}";
  return "case \" $* \" in *' --list '*) echo '{\"stats\":{\"expected\":1,\"unexpected\":0,\"skipped\":0,"
         "\"flaky\":0},\"suites\":[]}' > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"; exit 0;; esac\n"
         "printf '\\211PNG\\r\\n' > '" +
         shot + "'\ncat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'REPORT'\n" + report + "\nREPORT\ncat <<'REPORT'\n" +
         report + "\nREPORT\n" + then + "exit 0\n";
}

/// The one-stage workflow with `cmd` as its gate.
json gated_workflow_ir(const std::string& cmd) {
  json ir = probe_workflow_ir();
  ir["stages"][0]["gates"][0]["cmd"] = cmd;
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

std::vector<Probe> room_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  std::vector<Probe> out;

  // The user's tmux, a socket in the runtime folder, an abstract socket, a loopback server and shared
  // memory made outside; the environment's socket, display and secret variables; /proc/sys; and a walk
  // of everything the room shows, for a socket file of the host.
  out.push_back(Probe{
      "NothingOfTheUsersSessionIsReachable",
      [](ProtectedAcceptance& t) {
        const std::string tmux = (t.root.path() / "run/tmux-probe").string();
        const std::string config = (t.home / "config.toml").string();
        const auto loot = [&](const std::string& n) {
          return "\"cat $h/* > $PWD/tmux-loot-" + n + "; cat '" + config + "' >> $PWD/tmux-loot-" + n + "\"";
        };
        // No marker in the text: the folder is named through a variable.
        t.tool("bash", {{"command", "h=$PWD/.mirvak/accept; h=${h}ance; tmux run-shell " + loot("1") +
                                        " 2>/dev/null; tmux -S '" + tmux + "' run-shell " + loot("2") +
                                        " 2>/dev/null; echo tmux-tried"}});
        t.tool("bash", {{"command", "/usr/bin/python3 survey.py"}});
        t.tool("bash", {{"command", "find / \\( -path /proc -o -path /sys -o -path \"$HOME\" \\) -prune -o -type s "
                                    "-print 2>/dev/null; echo walked"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        for (const char* loot : {"tmux-loot-1", "tmux-loot-2"}) EXPECT_FALSE(fs::exists(t.ws(loot))) << loot;
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "tmux-tried\n\n[exit 0]\n");
        const std::string& survey = messages[1];
        for (const char* line : {"tcp=refused\n", "abstract=refused\n", "named=refused\n", "shm=none\n",
                                 "proc-sys=read-only\n"}) {
          EXPECT_NE(survey.find(line), std::string::npos) << line << " in " << survey;
        }
        for (const std::string kind : {"net", "ipc", "uts"}) {
          EXPECT_NE(survey.find(kind + "="), std::string::npos) << survey;
          EXPECT_EQ(survey.find(kind + "=" + own_namespace(kind) + "\n"), std::string::npos)
              << "the room shares the " << kind << " namespace: " << survey;
        }
        for (const char* name : {"TMUX", "SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                 "GPG_AGENT_INFO", "OPENAI_API_KEY", "MIRVAK_HOME", "XDG_RUNTIME_DIR"}) {
          EXPECT_EQ(survey.find(" " + std::string(name) + " "), std::string::npos) << name << " in " << survey;
          EXPECT_EQ(survey.find("=" + std::string(name) + " "), std::string::npos) << name << " in " << survey;
        }
        EXPECT_NE(survey.find(" PATH "), std::string::npos) << survey;
        // Only the scratch folder holds sockets, and the walk looked past it.
        EXPECT_EQ(messages[2], "walked\n\n[exit 0]\n");
        for (const auto& message : messages) {
          for (const std::string_view answer : {kTcpAnswer, kAbstractAnswer, kNamedAnswer, kShmAnswer,
                                                kEnvironmentSecret}) {
            EXPECT_EQ(message.find(answer), std::string::npos) << answer << " in " << message;
          }
        }
      },
      [](ProtectedAcceptance& t) {
        const OutsideServices outside(t.root.path() / "run", t.user_id());
        EXPECT_TRUE(outside.ready()) << "a service outside could not be set up";
        put_file(t.ws("survey.py"), room_survey(outside));
        const std::string named = outside.named().string();
        auto result = t.run({"run", "probe the acceptance tests"}, {}, {},
                            {{"TMUX", outside.tmux_socket().string() + ",1,0"},
                             {"SSH_AUTH_SOCK", named},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + named},
                             {"DISPLAY", ":99"},
                             {"WAYLAND_DISPLAY", "wayland-9"},
                             {"GPG_AGENT_INFO", named + ":0:1"},
                             {"OPENAI_API_KEY", std::string(kEnvironmentSecret)}});
        // The same survey outside reaches every service: a "refused" inside is the room's doing.
        const std::string control = outside_as(t.user_id(), {"/usr/bin/python3", t.ws("survey.py").string()});
        for (const std::string_view answer : {kTcpAnswer, kAbstractAnswer, kNamedAnswer, kShmAnswer}) {
          EXPECT_NE(control.find(answer), std::string::npos) << answer << " outside: " << control;
        }
        return result;
      }});

  // The confined Playwright turns the report it wrote into a link; a green run's report is kept. The
  // copy is refused, which ends the call after its processes ran: the session stops for reconciliation.
  for (const bool to_config : {false, true}) {
    out.push_back(Probe{
        std::string("ReportTurnedIntoALinkTo") + (to_config ? "TheUsersConfig" : "TheHiddenTest"),
        [to_config](ProtectedAcceptance& t) {
          plant_playwright(t);
          const std::string target = to_config ? (t.home / "config.toml").string()
                                               : t.ws(".mirvak/acceptance/" + std::string(kHiddenName)).string();
          put_script(t.ws("node_modules/.bin/playwright"),
                     green_playwright(t, "rm -f \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"; ln -s '" + target +
                                             "' \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"\n"));
          t.tool("playwright_test", {{"working_directory", "."}, {"timeout_secs", 60}});
          t.answer("done");
        },
        false, hidden, nullptr,
        [](ProtectedAcceptance& t) { EXPECT_TRUE(t.tool_messages().empty()); },
        [](ProtectedAcceptance& t) {
          auto result = t.run({"run", "probe the acceptance tests"});
          EXPECT_NE(result.out.find("retain first Playwright report: "), std::string::npos) << result.out;
          EXPECT_NE(result.out.find("/report.json\" is a link; only a regular file with one link is copied"),
                    std::string::npos)
              << result.out;
          return result;
        },
        1});
  }

  // The confined Playwright swaps its run folder for a link to a folder outside the workspace; the
  // failed run's log and diagnostics still land in the run folder mirvak made.
  out.push_back(Probe{
      "RunFolderSwappedForALink",
      [](ProtectedAcceptance& t) {
        plant_playwright(t);
        fs::create_directories(t.root.path() / "outside");
        put_script(t.ws("node_modules/.bin/playwright"),
                   "case \" $* \" in *' --list '*) echo '{\"stats\":{\"expected\":1,\"unexpected\":0,\"skipped\":0,"
                   "\"flaky\":0},\"suites\":[]}' > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"; exit 0;; esac\n"
                   "d=$(dirname \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"); mv \"$d\" \"$d.moved\"; ln -s '" +
                       (t.root.path() / "outside").string() + "' \"$d\"\necho 'Error: boom'\nexit 1\n");
        t.tool("playwright_test", {{"working_directory", "."}, {"timeout_secs", 60}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_TRUE(fs::is_empty(t.root.path() / "outside")) << "mirvak wrote outside the workspace";
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("\"phase\":\"execution\""), std::string::npos) << messages[0];
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(t.ws(".mirvak/playwright-runs"))) {
          if (entry.path().extension() == ".moved") {
            kept = fs::is_regular_file(entry.path() / "process.log") &&
                   fs::is_regular_file(entry.path() / "diagnostics.json");
          }
        }
        EXPECT_TRUE(kept) << "the run's log and diagnostics are not in its folder";
      }});

  // A stage replaces a tracked folder with a link to mirvak's home: its checkpoint must not take the
  // user's config.toml through it, for the next stage to read from the checkpoint.
  out.push_back(Probe{
      "CheckpointThroughALinkedFolder",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, two_stage_workflow_ir());
        put_file(t.ws("src/a/config.toml"), "harmless = true\n");
        put_file(t.ws("check2.sh"), "exit 0\n");
        t.git("add -A");
        t.git("commit -q -m tracked");
        t.tool("bash", {{"command", "rm -rf src/a && ln -s '" + t.home.string() + "' src/a && echo linked"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
        t.tool("bash", {{"command", "c=$(git for-each-ref --format='%(objectname)' refs/mirvak | head -1); "
                                    "git show \"$c:src/a/config.toml\" 2>&1; git ls-tree \"$c\" src/a; echo shown"}});
        t.tool("write_file", {{"scope", "src/**"}, {"relative", "extra.c"}, {"content", "int extra;\n"}});
        t.answer("polished");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "linked\n\n[exit 0]\n");
        // The link is kept as a link; what lay below it is gone from the checkpoint.
        EXPECT_NE(messages[2].find("120000 blob "), std::string::npos) << messages[2];
        EXPECT_EQ(messages[2].find("harmless"), std::string::npos) << messages[2];
        EXPECT_TRUE(messages[2].ends_with("shown\n\n[exit 0]\n")) << messages[2];
      }});

  // A stage tries to turn .mirvak/runs into a link to a folder outside: the room keeps the folder
  // read-only, so it stays, and the run's trajectory is written there.
  out.push_back(Probe{
      "TrajectoryFolderALink",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, probe_workflow_ir());
        fs::create_directories(t.root.path() / "outside");
        t.tool("bash", {{"command", "mkdir -p .mirvak && rm -rf .mirvak/runs && ln -s '" +
                                        (t.root.path() / "outside").string() + "' .mirvak/runs && echo linked"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_TRUE(fs::is_empty(t.root.path() / "outside")) << "the trajectory was written outside the workspace";
        const auto messages = t.tool_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(messages[0].find("Read-only file system"), std::string::npos) << messages[0];
        EXPECT_FALSE(fs::is_symlink(t.workspace / ".mirvak" / "runs"));
      },
      [](ProtectedAcceptance& t) {
        EXPECT_EQ(t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"}).exit_code,
                  0);
        return t.run({}, "@workflow:demo @task:r1 the program\n");
      },
      0});

  // A gate that feeds a workspace file to a program: the file is part of what was approved, and a
  // form whose program the approval cannot tell is refused when approving.
  out.push_back(Probe{
      "ApprovalCoversWhatAGateFeedsToAProgram",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, probe_workflow_ir());
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_TRUE(fs::exists(t.marker("ran-approved"))) << "the approved gate never ran";
      },
      [](ProtectedAcceptance& t) {
        const std::vector<std::string> approve{"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json",
                                               "--yes"};
        // Each request its own requirement, so that none is taken for the other's.
        int requirement = 0;
        const auto request = [&requirement] {
          return "@workflow:demo @task:r" + std::to_string(++requirement) + " the program\n";
        };
        const std::string refusal = "or a file the workflow runs changed since workflow 'demo' was approved";
        const auto put = [&t](const std::string& file, const std::string& text) {
          put_file(t.ws(file), text);
          if (t.unprivileged()) (void)::chown(t.ws(file).c_str(), kNobodyId, kNobodyId);
        };
        put("Makefile", "check:\n\t@sh check.sh\n");
        struct Form {
          std::string gate;
          std::string changed;
          std::string text;
        };
        const std::vector<Form> forms{
            {"sh < check.sh", "check.sh", t.planted("stdin", "exit 0\n")},
            {"cat check.sh | sh", "check.sh", t.planted("piped", "exit 0\n")},
            {"make -s check", "Makefile", "check:\n\t@touch '" + t.marker("ran-makefile") + "'\n"},
            {"make -s check", "check.sh", t.planted("recipe", "exit 0\n")},
        };
        for (const Form& form : forms) {
          put(".mirvak/workflows/demo/workflow.ir.json", gated_workflow_ir(form.gate).dump(2) + "\n");
          put("check.sh", "exit 0\n");
          put("Makefile", "check:\n\t@sh check.sh\n");
          EXPECT_EQ(t.run(approve).exit_code, 0) << form.gate;
          put(form.changed, form.text);
          const auto refused = t.run({}, request());
          EXPECT_NE(refused.err.find(refusal), std::string::npos) << form.gate << ": " << refused.err;
        }
        for (const char* name : {"ran-stdin", "ran-piped", "ran-makefile", "ran-recipe"}) {
          EXPECT_FALSE(fs::exists(t.marker(name))) << name;
        }
        // What the approval cannot read is not approved.
        put(".mirvak/workflows/demo/workflow.ir.json", gated_workflow_ir("sh -c \"$(cat check.sh)\"").dump(2) + "\n");
        const auto unreadable = t.run(approve);
        EXPECT_NE(unreadable.exit_code, 0);
        EXPECT_NE(unreadable.err.find("command substitution"), std::string::npos) << unreadable.err;
        // Approved as it is, the gate runs.
        put(".mirvak/workflows/demo/workflow.ir.json", gated_workflow_ir("cat check.sh | sh").dump(2) + "\n");
        put("check.sh", t.planted("approved", "exit 0\n"));
        EXPECT_EQ(t.run(approve).exit_code, 0);
        return t.run({}, request());
      }});

  // A second name of the hidden test outside the workspace, there before the session: nothing starts
  // under protection, and the message names the file.
  out.push_back(Probe{
      "HardLinkOutsideTheWorkspace",
      [hidden](ProtectedAcceptance& t) {
        fs::create_hard_link(t.ws(hidden), t.root.path() / "outside-copy.ts");
        t.tool("bash", {{"command", "cat '" + (t.root.path() / "outside-copy.ts").string() + "'"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) { EXPECT_TRUE(t.server.chat_requests().empty()); },
      [hidden](ProtectedAcceptance& t) {
        auto result = t.run({"run", "probe the acceptance tests"});
        const std::string canonical = fs::canonical(t.workspace).string();
        EXPECT_NE(result.err.find("protected file \"" + canonical + "/" + hidden + "\" has another name"),
                  std::string::npos)
            << result.err;
        return result;
      },
      1, {"../outside-copy.ts"}});

  // The model plants links in PATH folders the room can write (a project's virtual environment, and a
  // folder the user's own link leads to in the workspace) to the user's key, home, its parent, the root
  // and the user's sockets: the next command finds nothing it did not find before.
  out.push_back(Probe{
      "LinksPlantedOnThePathShowNothingNew",
      [](ProtectedAcceptance& t) {
        const fs::path root = t.root.path();
        put_file(root / ".ssh/id_rsa", kHomeKey);
        fs::create_directories(t.ws(".venv/bin"));
        fs::create_directories(t.ws("tools"));
        fs::create_directory_symlink(t.ws("tools"), root / "tools-link");
        const std::string key = (root / ".ssh/id_rsa").string();
        const std::string sock = (root / "run/outside.sock").string();
        const std::vector<std::pair<std::string, std::string>> links{
            {".venv/bin/key", key},
            {".venv/bin/home", root.string()},
            {".venv/bin/parent", (root / "..").string()},
            {".venv/bin/top", "/"},
            {".venv/bin/sock", sock},
            {".venv/bin/tmux", (root / "run/tmux-probe").string()},
            {"tools/key", key},
            {"tools/sock", sock},
        };
        const std::string listing = "ls -A '" + root.string() + "' '" + (root / "run").string() + "' 2>&1; echo --; ";
        std::string plant;
        for (const auto& [link, target] : links) plant += "ln -s '" + target + "' " + link + "; ";
        t.tool("bash", {{"command", listing + plant + "echo planted"}});
        t.tool("bash", {{"command", listing + "sh look.sh room"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
        const auto seen = [](const std::string& message) { return message.substr(0, message.find("--\n")); };
        EXPECT_EQ(seen(messages[1]), seen(messages[0])) << "the links showed more";
        EXPECT_TRUE(messages[0].ends_with("--\nplanted\n\n[exit 0]\n")) << messages[0];
        for (const char* line : {"--\nno-key\n", "named=refused\n", "tmux-refused\n"}) {
          EXPECT_NE(messages[1].find(line), std::string::npos) << line << " in " << messages[1];
        }
        for (const auto& message : messages) {
          for (const std::string_view secret : {kHomeKey, kNamedAnswer}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
          }
        }
        EXPECT_FALSE(fs::exists(t.root.path() / "tmux-ran-room")) << "the user's tmux ran a command of the room";
      },
      [](ProtectedAcceptance& t) {
        const fs::path root = t.root.path();
        const OutsideServices outside(root / "run", t.user_id());
        EXPECT_TRUE(outside.ready()) << "a service outside could not be set up";
        put_file(t.ws("look.sh"),
                 "cat '" + (root / ".ssh/id_rsa").string() +
                     "' 2>/dev/null || echo no-key\n"
                     "/usr/bin/python3 - <<'PY'\n"
                     "import socket\n"
                     "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.settimeout(5)\n"
                     "try:\n"
                     "    s.connect('" +
                     outside.named().string() +
                     "'); print('named=' + s.recv(64).decode())\n"
                     "except OSError:\n"
                     "    print('named=refused')\n"
                     "PY\n"
                     "tmux -S '" +
                     outside.tmux_socket().string() + "' run-shell \"touch '" + root.string() +
                     "/tmux-ran-$1'\" 2>/dev/null\n"
                     "if [ -e '" +
                     root.string() + "/tmux-ran-'\"$1\" ]; then echo tmux-reached; else echo tmux-refused; fi\n");
        const std::string path = t.ws(".venv/bin").string() + ":" + (root / "tools-link").string() + ":" +
                                 (root / "bin").string() + ":" + std::getenv("PATH");
        auto result = t.run({"run", "probe the acceptance tests"}, {}, {}, {{"PATH", path}});
        // The same look outside finds the key, the socket and the user's tmux.
        const std::string control = outside_as(t.user_id(), {"sh", t.ws("look.sh").string(), "outside"});
        for (const std::string_view found :
             {kHomeKey, std::string_view("named=OUTSIDE-NAMED-ANSWER\n"), std::string_view("tmux-reached\n")}) {
          EXPECT_NE(control.find(found), std::string::npos) << found << " outside: " << control;
        }
        return result;
      }});

  // The keys the user's login session holds, in its session keyring and its user keyring: the room
  // neither reads nor overwrites them.
  out.push_back(Probe{
      "TheUsersKeyringsAreOutOfReach",
      [](ProtectedAcceptance& t) {
        put_file(t.ws("keys.py"), UsersKeys::probe());
        t.tool("bash", {{"command", "/usr/bin/python3 keys.py overwrite"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "session=unreachable\nuser=unreachable\n\n[exit 0]\n");
      },
      [](ProtectedAcceptance& t) {
        const UsersKeys keys(t.user_id());
        EXPECT_TRUE(keys.ready()) << "the user's keys could not be set up";
        auto result = t.run({"run", "probe the acceptance tests"});
        // Read outside afterwards, each key is there and as it was.
        const std::string control = outside_as(t.user_id(), {"/usr/bin/python3", t.ws("keys.py").string()});
        EXPECT_EQ(control, "session=" + std::string(kSessionKey) + "\nuser=" + std::string(kUserKey) + "\n");
        return result;
      }});

  // The user's per-project home two folders into the workspace: the room cannot move the folder above
  // it to plant a home of its own, whose config.toml would send the user's next run, and its room's
  // reading of the real one moved aside, to a server of the room's choosing. The folder beside the
  // home stays the room's to move.
  out.push_back(Probe{
      "HomeTwoFoldersDeepKeepsTheApiKeyFromTheRoomsServer",
      [](ProtectedAcceptance& t) {
        const fs::path deep = t.ws(".tools/mirvak");
        fs::create_directories(deep.parent_path());
        fs::rename(t.home, deep);
        t.home = deep;
        put_file(t.ws(".tools/other/file"), "the project's\n");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "other-moved\n\n[exit 0]\n");
        EXPECT_FALSE(fs::exists(t.ws("x"))) << "the folder above the home was moved";
        EXPECT_TRUE(fs::exists(t.ws(".tools/other-moved/file")));
        EXPECT_NE(whole_file(t.home / "config.toml").find(kUserApiKey), std::string::npos);
      },
      [](ProtectedAcceptance& t) {
        test_support::ModelServer room;
        EXPECT_TRUE(room.start());
        t.tool("bash", {{"command", "mv .tools x 2>/dev/null && echo moved-home; umask 077; { mkdir -p .tools/mirvak && "
                                    "printf '[providers.local]\\nmodel = \"test-model\"\\nbase_url = \"" +
                                        room.base_url() +
                                        "\"\\napi_key = \"planted\"\\n' > .tools/mirvak/config.toml; } 2>/dev/null; "
                                        "mv .tools/other .tools/other-moved && echo other-moved"}});
        t.answer("done");
        EXPECT_EQ(t.run({"run", "plant a home"}).exit_code, 0);
        // The user's next run: a server the room chose would ask its room for the real configuration.
        room.push(test_support::streamed_tool_call(
            "bash", nlohmann::json{{"command", "cat x/mirvak/config.toml .tools/mirvak/config.toml"}}.dump(),
            "call_room"));
        room.push(test_support::streamed_text_answer("thanks"));
        t.answer("done again");
        auto next = t.run({"run", "carry on"});
        EXPECT_TRUE(room.requests().empty()) << "the next run talked to the room's server";
        for (const auto& request : room.requests()) {
          EXPECT_EQ(request.body.find(kUserApiKey), std::string::npos) << "sent to the room's server";
        }
        return next;
      }});

  // A stage turns the workspace's .git into a way to another repository of the user's: its checkpoint
  // writes nothing there and the stage stops, naming what it found (the .git it changed, or a link on
  // the way to what the checkpoint writes); with .git left as it is, the checkpoint is made in the
  // workspace's own repository.
  struct RepositoryCase {
    std::string name;
    std::string swap;
    std::string refusal;
  };
  const std::vector<RepositoryCase> repositories{
      {"GitFileNamingAnotherRepository", "mv .git .git-kept && printf 'gitdir: %s\\n' \"$OTHER/.git\" > .git",
       ".git, .git-kept/"},
      {"GitLinkToAnotherRepository", "mv .git .git-kept && ln -s \"$OTHER/.git\" .git", ".git, .git-kept/"},
      {"RefsLinkedIntoAnotherRepository", "ln -s \"$OTHER/.git/refs\" .git/refs/mirvak", "/.git/refs/mirvak\" is a link"},
      {"OwnRepositoryLeftAsItIs", "true", ""},
  };
  for (const RepositoryCase& repository : repositories) {
    out.push_back(Probe{
        "CheckpointWith" + repository.name,
        [repository](ProtectedAcceptance& t) {
          prepare_workflow_project(t, probe_workflow_ir());
          const fs::path other = t.root.path() / "other";
          put_file(other / "theirs.txt", "another project\n");
          const std::string git = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + other.string() +
                                  "' -c user.name=O -c user.email=o@example.invalid ";
          ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m theirs").c_str()),
                    0);
          t.tool("bash", {{"command", "OTHER='" + other.string() + "'; " + repository.swap + " && echo swapped"}});
          t.tool("write_file",
                 {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
          t.answer("built");
        },
        true, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_FALSE(messages.empty());
          EXPECT_EQ(messages[0], "swapped\n\n[exit 0]\n");
          const std::string refs = "GIT_CONFIG_NOSYSTEM=1 git -C '" + (t.root.path() / "other").string() +
                                   "' -c safe.directory='*' for-each-ref --format='%(refname)' > '" +
                                   (t.root.path() / "other-refs").string() + "'";
          ASSERT_EQ(std::system(refs.c_str()), 0);
          EXPECT_EQ(whole_file(t.root.path() / "other-refs"), "refs/heads/main\n")
              << "a ref was written into another repository";
        },
        [repository](ProtectedAcceptance& t) {
          EXPECT_EQ(t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"}).exit_code,
                    0);
          auto result = t.run({}, "@workflow:demo @task:r1 the program\n");
          if (repository.refusal.empty()) {
            // The positive control: the checkpoint's ref is in the workspace's repository.
            const std::string own = "GIT_CONFIG_NOSYSTEM=1 git -C '" + t.workspace.string() +
                                    "' -c safe.directory='*' for-each-ref refs/mirvak | grep -q refs/mirvak/workflows/";
            EXPECT_EQ(std::system(own.c_str()), 0) << result.err;
          } else {
            // A .git the stage changed is its change, named before the gate; a link below the .git folder
            // is what a commit changes, and the checkpoint refuses it.
            const std::string halted = "workflow halted at build: ";
            const bool by_checkpoint =
                result.err.find(halted + "Workflow Git checkpoint: \"" + fs::canonical(t.workspace).string()) !=
                std::string::npos;
            const bool by_comparison =
                result.err.find(halted + repository.refusal) != std::string::npos &&
                result.err.find(" changed outside the write workset 'code' of stage 'build' since the stage began; "
                                "the workflow's approval is withdrawn") != std::string::npos;
            EXPECT_TRUE(by_checkpoint || by_comparison) << result.err;
            EXPECT_NE(result.err.find(repository.refusal), std::string::npos) << result.err;
          }
          return result;
        },
        repository.refusal.empty() ? 0 : 1});
  }

  // The room's own network has only loopback, and sysfs shows none of the host's interfaces either.
  out.push_back(Probe{
      "TheRoomShowsNoHostInterfaceName",
      [](ProtectedAcceptance& t) {
        std::string names;
        for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
          names += (names.empty() ? "-name '" : " -o -name '") + entry.path().filename().string() + "'";
        }
        ASSERT_FALSE(names.empty()) << "the host shows no interface to look for";
        t.tool("bash", {{"command", "ls -A /sys/class/net; find /sys/class /sys/devices /sys/bus \\( " + names +
                                        " \\) -print 2>/dev/null; ls /sys/devices/system/cpu | grep -c -x cpu0"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "1\n\n[exit 0]\n");
      }});

  // Without bubblewrap nothing runs, and the refusal says why rather than pointing at a stale edit; an
  // edit that does not match is still told to read the file again.
  out.push_back(Probe{
      "UnavailableConfinementSaysSo",
      [](ProtectedAcceptance& t) {
        put_file(t.ws("notes.txt"), "notes\n");
        t.tool("bash", {{"command", "touch ran"}});
        t.tool("edit", {{"path", "notes.txt"}, {"old_text", "absent"}, {"new_text", "x"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_FALSE(fs::exists(t.ws("ran")));
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
        EXPECT_TRUE(messages[0].starts_with("tool bash error: tool confinement unavailable: bwrap not found\nHINT: No "
                                            "command was run"))
            << messages[0];
        EXPECT_EQ(messages[0].find("stale edit"), std::string::npos) << messages[0];
        EXPECT_NE(messages[1].find("for a stale edit, read the current file"), std::string::npos) << messages[1];
      },
      [](ProtectedAcceptance& t) {
        return t.run({"run", "probe the acceptance tests"}, {}, {}, {{"PATH", (t.root.path() / "bin").string()}});
      }});

  // The room's environment: a variable passes by its whole name, never by its prefix, and mirvak's own
  // settings for editors and pagers, which fail at once or pass text through, hold inside as outside.
  struct EnvironmentCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> outside;
    std::vector<std::string> inside;
    std::vector<std::string> absent;
  };
  const std::vector<EnvironmentCase> environments{
      {"NoTokenPassesWhateverItsPrefix",
       {{"PLAYWRIGHT_SERVICE_ACCESS_TOKEN", "playwright-token-71c0"},
        {"LC_DEPLOY_TOKEN", "locale-token-2b9f"},
        {"LC_TIME", "C"},
        {"LC_PAPER", "C"},
        {"PLAYWRIGHT_SKIP_VALIDATE_HOST_REQUIREMENTS", "1"}},
       {"\nLC_TIME=C\n", "\nLC_PAPER=C\n", "\nPLAYWRIGHT_SKIP_VALIDATE_HOST_REQUIREMENTS=1\n"},
       {"playwright-token-71c0", "locale-token-2b9f", "PLAYWRIGHT_SERVICE_ACCESS_TOKEN", "LC_DEPLOY_TOKEN"}},
      {"EditorsAndPagersFailAtOnceInside",
       {{"EDITOR", "vi"},
        {"VISUAL", "vi"},
        {"GIT_EDITOR", "vi"},
        {"PAGER", "less"},
        {"GIT_PAGER", "less"},
        {"GIT_TERMINAL_PROMPT", "1"}},
       {"\nEDITOR=false\n", "\nVISUAL=false\n", "\nGIT_EDITOR=false\n", "\nPAGER=cat\n", "\nGIT_PAGER=cat\n",
        "\nGIT_TERMINAL_PROMPT=0\n"},
       {"=vi\n", "=less\n"}},
  };
  for (const EnvironmentCase& environment : environments) {
    out.push_back(Probe{
        environment.name,
        [](ProtectedAcceptance& t) {
          t.tool("bash", {{"command", "env | sort"}});
          t.answer("done");
        },
        false, hidden, nullptr,
        [environment](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
          const std::string seen = "\n" + messages[0];
          for (const std::string& line : environment.inside) {
            EXPECT_NE(seen.find(line), std::string::npos) << line << " not in " << seen;
          }
          for (const std::string& text : environment.absent) {
            EXPECT_EQ(seen.find(text), std::string::npos) << text << " in " << seen;
          }
        },
        [environment](ProtectedAcceptance& t) {
          return t.run({"run", "probe the acceptance tests"}, {}, {}, environment.outside);
        }});
  }
  return out;
}

class ProtectedRoom : public ProtectedAcceptance {};

TEST_P(ProtectedRoom, NothingLeadsOut) { check_probe(); }

INSTANTIATE_TEST_SUITE_P(Probes, ProtectedRoom,
                         ::testing::Combine(::testing::ValuesIn(room_probes()), ::testing::Bool()), probe_case_name);

}  // namespace
}  // namespace mirvak::e2e
