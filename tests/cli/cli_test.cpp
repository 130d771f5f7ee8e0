// The command tree: what each command line parses to, and what it refuses.
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace mirvak::cli {
namespace {

// Feeds whole command lines to the parser and checks which of its two results comes back: a Cli
// holding the chosen command, or a ParseExit holding a status and the text for each output stream.
// The parse helper supplies the program name, and parsed builds on it for lines that must succeed.
// The tests then cover refusals (status 2, text on the error side only), help and version (status
// 0, text on the output side only), and the values each subcommand carries.
std::variant<Cli, ParseExit> parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"mirvak"};
  argv.insert(argv.end(), args);
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

Cli parsed(std::initializer_list<const char*> args) {
  auto r = parse(args);
  // The message reads the ParseExit alternative, which is there exactly when the check fails;
  // gtest evaluates the streamed part only then, so a successful parse never reaches that
  // std::get.
  EXPECT_TRUE(std::holds_alternative<Cli>(r)) << std::get<ParseExit>(r).err_text;
  // ASSERT_TRUE needs a function returning void, so a failed parse is reported above and an empty
  // Cli is handed back.
  return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
}

TEST(CommandLine, NoArgumentsIsTheInteractiveSession) { EXPECT_FALSE(parsed({}).command.has_value()); }

TEST(CommandLine, RunTakesOnePromptWithSpaces) {
  auto cli = parsed({"run", "fix the failing test"});
  ASSERT_TRUE(cli.command);
  EXPECT_EQ(std::get<cli::Run>(*cli.command).prompt, "fix the failing test");
}

TEST(CommandLine, UsageErrorsExitTwo) {
  struct Case {
    std::vector<const char*> args;
    const char* why;
  };
  const Case cases[] = {
      {{"run"}, "run without a prompt"},
      {{"workflow"}, "workflow without a sub-subcommand"},
      {{"companion"}, "companion without a sub-subcommand"},
      {{"trajectory"}, "trajectory without a sub-subcommand"},
      {{"workflow", "compile", "--file", "a.md"}, "compile without --workflow-id"},
      {{"workflow", "compile", "--file", "a", "--file", "b", "--workflow-id", "w"}, "an option given twice"},
      {{"workflow", "approve", "--ir", "x", "--yes=false"}, "a value given to the yes flag"},
      {{"workflow", "--version"}, "version below the top level"},
      {{"companion", "revoke", "--device-id", "d"}, "device id is positional"},
      {{"nosuch"}, "an unknown subcommand"},
      {{"--nosuch"}, "an unknown option"},
      {{"run", "\xff\xfe"}, "a prompt that is not UTF-8"},
  };
  // The argument vector is built here because an initializer_list, which parse takes, cannot be
  // made from a vector.
  for (const auto& c : cases) {
    std::vector<const char*> argv{"mirvak"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = parse_command_line(static_cast<int>(argv.size()), argv.data());
    // This must stop the test: std::get below throws when the line was accepted and r holds a Cli.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << c.why;
    EXPECT_EQ(std::get<ParseExit>(r).status, 2) << c.why;
    EXPECT_TRUE(std::get<ParseExit>(r).out_text.empty()) << c.why;
    EXPECT_FALSE(std::get<ParseExit>(r).err_text.empty()) << c.why;
  }
}

TEST(CommandLine, ParentWithoutSubcommandShowsItsOwnHelpOnStderr) {
  auto r = std::get<ParseExit>(parse({"workflow"}));
  // Both words are subcommands of workflow, so finding them shows that the parent's own help was
  // printed and not just a short error.
  EXPECT_NE(r.err_text.find("compile"), std::string::npos) << r.err_text;
  EXPECT_NE(r.err_text.find("rebind"), std::string::npos) << r.err_text;
}

TEST(CommandLine, HelpAndVersionExitZeroOnStdout) {
  // The first element spells out its type because the loop's element type is deduced from it; the
  // bare braces after it give the compiler nothing to deduce from.
  for (auto args : {std::initializer_list<const char*>{"--help"},
                    {"-h"},
                    {"-V"},
                    {"--version"},
                    {"workflow", "compile", "--help"},
                    {"help"},
                    {"help", "workflow"}}) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    EXPECT_EQ(std::get<ParseExit>(r).status, 0);
    EXPECT_FALSE(std::get<ParseExit>(r).out_text.empty());
    EXPECT_TRUE(std::get<ParseExit>(r).err_text.empty());
  }
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"})).out_text, "mirvak 0.3.1\n");
}

TEST(CommandLine, TopLevelHelpListsSubcommandsInOrderWithDescriptions) {
  auto help = std::get<ParseExit>(parse({"--help"})).out_text;
  const char* in_order[] = {"companion",  "Connect, serve, revoke, or rotate the Internet companion",
                            "run",        "Run a single prompt and exit",
                            "trajectory", "Export or verify content-minimized Agent trajectories",
                            "workflow",   "NL-to-IR workflow authoring (compile / approve / verify / diff)"};
  // Each search starts at the previous hit, so a name or description that comes too early in the
  // help is not found. Short names such as run may also match inside other words; the long
  // descriptions are what really fix the order.
  size_t at = 0;
  for (const char* s : in_order) {
    auto pos = help.find(s, at);
    ASSERT_NE(pos, std::string::npos) << s << "\n" << help;
    at = pos;
  }
  EXPECT_NE(help.find("Local-model-first coding agent for explicit workflows and long tasks"), std::string::npos);
}

TEST(CommandLine, WorkflowValues) {
  // The command is an optional around a variant, and a group such as workflow holds a second
  // variant for its own subcommands. A test therefore unwraps twice, and a wrong alternative at
  // either level throws.
  auto approve = std::get<WorkflowSub>(*parsed({"workflow", "approve", "--ir", "w.ir.json"}).command);
  EXPECT_FALSE(std::get<workflow::Approve>(approve).yes);
  approve = std::get<WorkflowSub>(*parsed({"workflow", "approve", "--ir", "w.ir.json", "--yes"}).command);
  EXPECT_TRUE(std::get<workflow::Approve>(approve).yes);
  EXPECT_EQ(std::get<workflow::Approve>(approve).ir, Path("w.ir.json"));

  auto compile = std::get<workflow::Compile>(
      std::get<WorkflowSub>(*parsed({"workflow", "compile", "--file", "w.md", "--workflow-id", "demo"}).command));
  EXPECT_EQ(compile.file, Path("w.md"));
  EXPECT_EQ(compile.workflow_id, "demo");
  // An option that was not given stays unset, so code after the parser can tell it from one given
  // a value.
  EXPECT_FALSE(compile.out);

  auto diff = std::get<workflow::Diff>(
      std::get<WorkflowSub>(*parsed({"workflow", "diff", "--old", "a", "--new", "b"}).command));
  EXPECT_EQ(diff.old_ir, Path("a"));
  EXPECT_EQ(diff.new_ir, Path("b"));
}

TEST(CommandLine, TrajectoryAndCompanionValues) {
  auto ex = std::get<trajectory::Export>(
      std::get<TrajectorySub>(*parsed({"trajectory", "export", "--run-id", "r", "--workflow-id", "w",
                                       "--requirement-id", "q", "--journal", "j.jsonl"})
                                   .command));
  EXPECT_EQ(ex.run_id, "r");
  EXPECT_EQ(ex.journal, Path("j.jsonl"));
  EXPECT_FALSE(ex.workspace);
  EXPECT_FALSE(ex.home);

  auto revoke = std::get<companion::Revoke>(std::get<CompanionSub>(*parsed({"companion", "revoke", "dev-1"}).command));
  EXPECT_EQ(revoke.device_id, "dev-1");
  auto serve = std::get<companion::Serve>(std::get<CompanionSub>(*parsed({"companion", "serve"}).command));
  EXPECT_FALSE(serve.session_id);
  serve =
      std::get<companion::Serve>(std::get<CompanionSub>(*parsed({"companion", "serve", "--session-id", "s1"}).command));
  // Comparing the optional with a plain string is false when it is empty, so this checks presence
  // and value together.
  EXPECT_EQ(serve.session_id, "s1");
  EXPECT_TRUE(std::holds_alternative<companion::RotateKey>(
      std::get<CompanionSub>(*parsed({"companion", "rotate-key"}).command)));
}

}  // namespace
}  // namespace mirvak::cli
