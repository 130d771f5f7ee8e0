// bash end to end: a real shell through the real process runner.
#include "kernel/tools/bash.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "adapters/process_runner.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/temp_dir.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::text_of;
using testing::Workspace;

// Dispatches bash calls to a real shell in a temporary workspace and compares the whole text that
// comes back, so the layout of stdout, stderr and the closing exit line is pinned byte for byte.
// The fixture joins the workspace's context with a process runner, and its cases go through one
// helper that turns an answer or an error into text. The plain cases after it need no such set-up:
// they check a context without a runner, the formatter alone, and the registered tool set.
class BashTest : public ::testing::Test {
 protected:
  // Takes the workspace's context and adds the runner, without which bash refuses to start (see
  // ArgumentsAndMissingRunner).
  model::ToolContext context() const {
    auto ctx = ws_.context();
    ctx.subprocess_runner = runner_;
    return ctx;
  }
  // Errors come back as text too, so a caller sees a timeout or a refusal only by its wording.
  std::string run(nlohmann::json args) const { return text_of(dispatch(BashTool{}, args, context())); }

  Workspace ws_;
  std::shared_ptr<adapters::AsyncProcessRunner> runner_ = std::make_shared<adapters::AsyncProcessRunner>();
};

TEST_F(BashTest, EchoAndStderrWithExitCode) {
  // The command's own newline stays and the exit line brings one in front of it, hence the blank
  // line between them.
  EXPECT_EQ(run({{"command", "echo hi"}}), "hi\n\n[exit 0]\n");
  // Empty stdout adds nothing before the stderr heading.
  EXPECT_EQ(run({{"command", "echo err >&2; exit 3"}}), "\n[stderr]\nerr\n\n[exit 3]\n");
  EXPECT_EQ(run({{"command", "pwd"}}), ws_.root().string() + "\n\n[exit 0]\n");
  // A shell killed by a signal has no exit code; it is shown as -1.
  EXPECT_EQ(run({{"command", "kill -9 $$"}}), "\n[exit -1]\n");
}

TEST_F(BashTest, LongOutputIsCutAtACharacterBoundary) {
  // 99999 ASCII bytes, then two-byte letters: byte 100000 falls inside a letter.
  const std::string got = run({{"command",
                                "head -c 99999 /dev/zero | tr '\\0' a; i=0; while [ $i -lt 50001 ]; do printf "
                                "'\\303\\251'; i=$((i+1)); done"}});
  const std::string marker = "\n... [truncated]\n";
  ASSERT_TRUE(got.ends_with(marker + "\n[exit 0]\n")) << got.substr(got.size() - 80);
  // Strip the marker and the exit line, leaving just the bytes kept from stdout.
  const std::string kept = got.substr(0, got.size() - marker.size() - std::string("\n[exit 0]\n").size());
  // The first 100000 bytes would be 99999 letters and the first half of a two-byte one, so the cut
  // steps back by one byte.
  EXPECT_EQ(kept.size(), 99999u);
  EXPECT_EQ(kept, std::string(99999, 'a'));

  // With one-byte characters nothing is split, and the cut falls at exactly 100000.
  const std::string plain = run({{"command", "head -c 200000 /dev/zero | tr '\\0' b"}});
  EXPECT_EQ(plain, std::string(100000, 'b') + marker + "\n[exit 0]\n");
}

TEST_F(BashTest, EndlessOutputStaysBounded) {
  // The runner keeps a bounded part of each stream while reading; the command ends by itself.
  const std::string got = run({{"command", "yes | head -c 40000000; yes 2>/dev/null | head -c 40000000 >&2"}});
  EXPECT_TRUE(got.starts_with("y\ny\n"));
  // Each stream is cut by itself: stdout's marker stands right before the stderr heading, and
  // stderr still shows its own beginning.
  EXPECT_NE(got.find("\n... [truncated]\n\n[stderr]\ny\n"), std::string::npos);
  // A loose bound: the command writes 80000000 bytes over both streams, and the answer must stay
  // below even one stream's share.
  EXPECT_LT(got.size(), 40000000u);
}

TEST_F(BashTest, TimeOutIsReportedWithTheEffectiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  // The error replaces the usual layout: there is no output section and no exit line.
  EXPECT_EQ(run({{"command", "sleep 300"}, {"timeout_secs", 1}}), "tool timeout after 1s");
  // Far from the sleep, so a loaded machine's slow start and kill stay inside it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(BashTest, AnUnconfinedChildIsToldWhereMirvakIs) {
  // The echo runs only if both tests pass; otherwise the answer would be an empty output with a
  // non-zero exit.
  EXPECT_EQ(run({{"command", "test -x \"$MIRVAK_BIN\" && test -d \"$MIRVAK_SRC/tools\" && echo ok"}}),
            "ok\n\n[exit 0]\n");
}

TEST_F(BashTest, ChildEnvironmentHasTheSessionButNotTheCaptureKey) {
  // Held in optionals so that both variables can be put back before the end of the test, ahead of
  // the second adopt call.
  std::optional<test_support::ScopedEnv> key;
  key.emplace("MIRVAK_PLAYWRIGHT_CAPTURE_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::optional<test_support::ScopedEnv> dir;
  dir.emplace("MIRVAK_PLAYWRIGHT_CAPTURE_DIR", (ws_.base() / "capture").c_str());
  acceptance::adopt_capture_key_from_environment();
  // The form ${NAME-unset} prints "unset" only for a variable that is absent; one set to an empty
  // string would print nothing and fail the comparison. The case pattern accepts a path that
  // starts with a slash and has at least one more character.
  const std::string got =
      run({{"command",
            "echo \"ws=$MIRVAK_WORKSPACE sid=$MIRVAK_SESSION_ID key=${MIRVAK_PLAYWRIGHT_CAPTURE_KEY-unset} "
            "dir=${MIRVAK_PLAYWRIGHT_CAPTURE_DIR-unset} bin=${MIRVAK_BIN-unset}\"; case \"$MIRVAK_SRC\" in /?*) "
            "echo ok;; esac"}});
  key.reset();
  dir.reset();
  // Runs again now that the variables are restored, so that the key set above does not stay
  // adopted for later tests in this process.
  acceptance::adopt_capture_key_from_environment();
  // Under capture the command runs confined, where mirvak's own program is not offered; the source path
  // is still named, though a checkout under a folder the room covers is not visible there.
  EXPECT_EQ(got,
            "ws=" + ws_.root().string() + " sid=session-under-test key=unset dir=unset bin=unset\nok\n\n[exit 0]\n");
}

TEST_F(BashTest, ShellBehavesLikeAPosixBash) {
  const CommandLine line = shell_command_line("true");
  // The command text is handed over unchanged as the last argument.
  EXPECT_EQ(line.args.back(), "true");
  // Works under bash in POSIX mode and under a bash-backed sh alike.
  EXPECT_EQ(run({{"command", "[[ abc == a* ]] && echo bashism; echo $((1+2))"}}), "bashism\n3\n\n[exit 0]\n");
}

TEST(BashTool, ArgumentsAndMissingRunner) {
  Workspace ws;
  // Arguments that do not decode never start the command: a not-executed refusal.
  auto undecodable = dispatch(BashTool{}, {{"timeout_secs", 1}}, ws.context());
  // This context has no runner either, yet the complaint is about the field: arguments are decoded
  // before the runner is looked for.
  EXPECT_EQ(text_of(undecodable), "tool invalid bash arguments: missing field `command`");
  EXPECT_EQ(undecodable.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_EQ(text_of(dispatch(BashTool{}, {{"command", "true"}}, ws.context())),
            "tool bash requires a subprocess runner in ToolContext");
}

TEST(BashTool, OutputFormatting) {
  EXPECT_EQ(format_bash_output("out\n", "", 0), "out\n\n[exit 0]\n");
  // A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD), and a missing exit code becomes -1.
  EXPECT_EQ(format_bash_output("\xFF", "e", std::nullopt), "\xEF\xBF\xBD\n[stderr]\ne\n[exit -1]\n");
}

TEST_F(BashTest, ANonZeroExitIsTheCallsStatus) {
  const BashTool bash;
  EXPECT_EQ(bash.result_status(run({{"command", "ls /nonexistent-dir"}})), "exit 2");
  EXPECT_EQ(bash.result_status(run({{"command", "kill -9 $$"}})), "exit -1");
  // The printed "[exit 7]" is followed by the real "[exit 0]" line, and a zero exit gives no
  // status.
  EXPECT_EQ(bash.result_status(run({{"command", "echo '[exit 7]'"}})), std::nullopt);
  // Only the line that closes the output counts, not one the command printed.
  EXPECT_EQ(bash.result_status("\n[exit 9]\nmore\n[exit 0]\n"), std::nullopt);
  EXPECT_EQ(bash.result_status("no status line"), std::nullopt);
}

TEST(WorkspaceTools, RegisteredInTheDefaultSetWithTheirValues) {
  // Must come before default_registry(), whose result is expected to hold these tools.
  register_workspace_tools();
  const auto registry = model::default_registry();
  for (std::string_view name : {"bash", "read_file", "write_file", "edit", "grep", "glob", "list_dir"}) {
    const auto tool = registry.get(name);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->default_tool_timeout(), std::chrono::seconds(60));
    EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::nanoseconds(0));
  }
  EXPECT_EQ(registry.get("bash")->selection_priority(), 255);
  EXPECT_EQ(registry.get("grep")->selection_priority(), 0);
  EXPECT_EQ(registry.get("edit")->effect_evidence_contract(), "workspace_artifact_sha256_v1");
  EXPECT_EQ(registry.get("write_file")->effect_evidence_contract(), "workspace_artifact_sha256_v1");
  EXPECT_EQ(registry.get("read_file")->effect_evidence_contract(), "opaque");
  EXPECT_EQ(registry.get("read_file")->effect_class(), model::EffectClass::observation);
  EXPECT_EQ(registry.get("bash")->effect_class(), model::EffectClass::non_observation);
  // The descriptions as published to the model.
  namespace expected = test_support::expected;
  const std::pair<std::string_view, std::string_view> descriptions[] = {
      {"read_file", expected::kReadFileDescription}, {"write_file", expected::kWriteFileDescription},
      {"edit", expected::kEditDescription},          {"grep", expected::kGrepDescription},
      {"glob", expected::kGlobDescription},          {"list_dir", expected::kListDirDescription},
      {"bash", expected::kBashDescription},
  };
  // Compared in full, so a changed description needs the same change in the expected texts.
  for (const auto& [name, description] : descriptions) EXPECT_EQ(registry.get(name)->description(), description);
  // nlohmann::json sorts object keys, so the order in which the schema is built does not matter;
  // the order inside the "required" array does.
  EXPECT_EQ(
      nlohmann::json(registry.get("edit")->parameters_schema()).dump(),
      R"({"additionalProperties":false,"properties":{"append":{"default":false,"description":"Append new_text once at the existing file tail. Requires empty old_text and replace_all=false.","type":"boolean"},"new_text":{"description":"Replacement text.","type":"string"},"old_text":{"description":"Existing text to match.","type":"string"},"path":{"description":"Path to file, relative to workspace.","type":"string"},"replace_all":{"default":false,"description":"Replace every occurrence. Default false (require unique match).","type":"boolean"}},"required":["path","old_text","new_text"],"type":"object"})");
}

}  // namespace
}  // namespace mirvak::kernel::tools
