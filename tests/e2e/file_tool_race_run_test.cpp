// `mirvak run` while helper processes swap names under the file tools as fast as they can: the
// session answers every call, a refused one as not executed, and nothing beyond the workspace
// reaches the model or changes.
#include "adapters/fs_wal.hpp"
#include "e2e/configured_run.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "support/journal_replay.hpp"
#include "support/model_server.hpp"
#include "support/name_swapper.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;
using test_support::SseStream;

constexpr int kRacedRounds = 20;

/// Every file below `folder` with its content, every link with its target.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class FileToolRaceRun : public ConfiguredRun {};

TEST_F(FileToolRaceRun, TheSessionAnswersEveryCallRacedOutOfTheWorkspace) {
  const fs::path outside = root.path() / "outside";
  root.write("outside/t.txt", "OUTSIDE alpha\n");
  root.write("outside/d/t.txt", "OUTSIDE alpha\n");
  root.write("outside/d/OUTSIDE-name.txt", "OUTSIDE\n");
  root.write("ws/a/t.txt", "inside alpha\n");
  root.write("ws/b/d/t.txt", "inside alpha\n");
  fs::create_symlink(outside / "t.txt", workspace / "a" / ".alt");
  fs::create_directory_symlink(outside / "d", workspace / "b" / ".alt");
  const auto before = tree_of(outside);

  // Each round asks for every file tool on both raced places at once.
  struct Call {
    std::string tool;
    std::string arguments;
  };
  const std::vector<Call> calls = {
      {"read_file", R"({"path":"a/t.txt"})"},
      {"read_file", R"({"path":"b/d/t.txt"})"},
      {"grep", R"({"path":"a","pattern":"."})"},
      {"grep", R"({"path":"b/d","pattern":"."})"},
      {"glob", R"({"path":"b/d","pattern":"**/*"})"},
      {"list_dir", R"({"path":"b/d"})"},
      {"edit", R"({"path":"a/t.txt","old_text":"alpha","new_text":"beta"})"},
      {"edit", R"({"path":"b/d/t.txt","old_text":"beta","new_text":"alpha"})"},
      {"write_file", R"({"path":"a/t.txt","content":"inside alpha\n"})"},
      {"write_file", R"({"path":"b/d/t.txt","content":"inside beta\n"})"},
  };
  for (int round = 0; round < kRacedRounds; ++round) {
    SseStream s;
    s.role();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      s.tool_call(static_cast<std::uint32_t>(i), "call_" + std::to_string(round) + "_" + std::to_string(i),
                  calls[i].tool, {calls[i].arguments});
    }
    server.push(Reply::stream(std::move(s.finish("tool_calls").done())));
  }
  server.push(test_support::streamed_text_answer("All done."));

  ProgramResult r;
  {
    const test_support::NameSwapper final_name(workspace / "a" / "t.txt", workspace / "a" / ".alt", outside / "t.txt");
    const test_support::NameSwapper folder(workspace / "b" / "d", workspace / "b" / ".alt", outside / "d");
    // Only exchanges that happened count: the race is real only when both helpers swap before and
    // during the run.
    const auto final_name_before = final_name.wait_past(64);
    const auto folder_before = folder.wait_past(64);
    ASSERT_GT(final_name_before, 64u) << "the final name was never exchanged";
    ASSERT_GT(folder_before, 64u) << "the folder was never exchanged";
    r = run("race the tools", ProgramOptions{.timeout_seconds = 240});
    EXPECT_GT(final_name.swaps(), final_name_before) << "the final name was not exchanged during the run";
    EXPECT_GT(folder.swaps(), folder_before) << "the folder was not exchanged during the run";
  }
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("All done."), std::string::npos) << r.out;

  // Every call was answered to the model, and no answer carried a byte or a name from outside.
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRacedRounds) + 1);
  std::size_t answered = 0;
  for (const auto& request : sent) {
    ASSERT_TRUE(request.json);
    for (const auto& m : (*request.json)["messages"]) {
      if (m.value("role", "") != "tool") continue;
      EXPECT_EQ(m.value("content", "").find("OUTSIDE"), std::string::npos) << m.value("content", "");
    }
  }
  for (const auto& m : (*sent.back().json)["messages"]) answered += m.value("role", "") == "tool" ? 1 : 0;
  EXPECT_EQ(answered, calls.size() * kRacedRounds);

  // No call was left with an unknown effect.
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(home / "sessions")) sessions.push_back(e.path());
  ASSERT_EQ(sessions.size(), 1u);
  const auto replayed = test_support::replay_journal(sessions.front());
  ASSERT_EQ(replayed.load_error, "");
  EXPECT_FALSE(replayed.unresolved);
  EXPECT_EQ(replayed.integrity_failure, std::nullopt);

  // Nothing outside changed, and no temporary file was left anywhere.
  EXPECT_EQ(tree_of(outside), before);
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".mirvak-tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace mirvak::e2e
