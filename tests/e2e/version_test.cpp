// Drives the built program as a user would.
#include "e2e/run_program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

TEST(ProgramEntry, VersionPrintsTheVersion) {
  auto r = run_program({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "mirvak 0.3.1\n");
}

TEST(ProgramEntry, UnknownOptionIsAUsageError) {
  auto r = run_program({"--no-such-option"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << r.err;
}

// The help subcommand prints what the help flag prints for the command it names: the program's own
// help without a name, not the usage of the help subcommand itself.
TEST(ProgramEntry, HelpPrintsTheHelpOfTheCommandItNames) {
  struct Case {
    std::vector<std::string> help;
    std::vector<std::string> flag;
    std::string shows;
  };
  const std::vector<Case> cases = {
      {{"help"}, {"--help"}, "Run a single prompt and exit"},
      {{"help", "workflow"}, {"workflow", "--help"}, "rebind"},
      {{"help", "companion", "serve"}, {"companion", "serve", "--help"}, "--session-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help.size() > 1 ? c.help.back() : "help");
    const auto by_help = run_program(c.help);
    const auto by_flag = run_program(c.flag);
    EXPECT_EQ(by_help.exit_code, 0);
    EXPECT_TRUE(by_help.err.empty()) << by_help.err;
    EXPECT_EQ(by_help.out, by_flag.out);
    EXPECT_NE(by_help.out.find(c.shows), std::string::npos) << by_help.out;
    EXPECT_EQ(by_help.out.find("Usage: mirvak help"), std::string::npos) << by_help.out;
  }
}

}  // namespace
}  // namespace mirvak::e2e
