// The execution record and the workflow journal stand together: a fresh or restarted execution writes its
// binding into the journal before its record, so a record beside a journal that holds nothing is a lost
// journal, and a journal that records a run beside no record is a lost record. Both are refused by name.
#include "app/workflow_run/execution_selection.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/workflow_run/selection_fixture.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using testing::SelectionFixture;

void record_pair_write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::vector<nlohmann::json> record_pair_lines(const fs::path& journal) {
  std::vector<nlohmann::json> out;
  const std::string text = test_support::file_text(journal);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

class ExecutionRecordPair : public ::testing::Test, protected SelectionFixture {};

TEST_F(ExecutionRecordPair, AFreshAndARestartedExecutionBindTheirJournalFirst) {
  enter("build the thing");
  auto lines = record_pair_lines(journal());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "execution_binding");
  EXPECT_EQ(lines[0]["user_task_sha256"], kernel::util::sha256_hex("build the thing"));
  EXPECT_EQ(lines[0]["executable_sha256"], executable);

  // The same request again finds the binding it would write and goes on from the first stage.
  auto again = select_execution(request("build the thing"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->kind, SelectionKind::Continue);
  EXPECT_FALSE(again->resume->current_stage.has_value());

  fact("enter_stage", "plan");
  auto restarted = select_execution(request("@restart-workflow build the thing"));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  lines = record_pair_lines(journal());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "execution_binding");
}

TEST_F(ExecutionRecordPair, ARecordBesideAJournalThatHoldsNothingIsRefusedAndRestartGoesOn) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
    const char* what;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& j) { fs::remove(j); }, "missing"},
      {"empty", [](const fs::path& j) { fs::resize_file(j, 0); }, "empty"},
      {"blank lines", [](const fs::path& j) { record_pair_write(j, "\n\n"); }, "holds no whole fact"},
      {"a torn first line", [](const fs::path& j) { fs::resize_file(j, 10); }, "holds no whole fact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionFixture f;
    f.enter("build the thing");
    f.complete_all();
    c.damage(f.journal());
    const std::string refusal = f.journal().string() + ": " + c.what + " beside " +
                                (f.folder() / "execution.json").string() +
                                ", which binds an execution of workflow 'demo' requirement 'REQ-1'; no stage ran: "
                                "send the request again with @restart-workflow before its task (\"build the thing\") "
                                "to start it over, or use a new requirement id";
    for (const char* task : {"build the thing", "@repair-stage:ship better"}) {
      auto refused = select_execution(f.request(task));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), refusal);
    }
    auto restarted = select_execution(f.request("@restart-workflow build the thing"));
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
    EXPECT_EQ(restarted->kind, SelectionKind::Restart);
  }
}

TEST_F(ExecutionRecordPair, AJournalThatRecordsARunBesideNoRecordIsRefused) {
  enter("build the thing");
  fact("enter_stage", "plan");
  const std::string journal_text = test_support::file_text(journal());
  fs::remove(folder() / "execution.json");
  auto refused = select_execution(request("build the thing"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            (folder() / "execution.json").string() + ": missing beside the workflow journal " + journal().string() +
                ", which records a run of workflow 'demo' requirement 'REQ-1'; no stage ran: move " +
                folder().string() + " aside to start the requirement over, or use a new requirement id");
  EXPECT_FALSE(fs::exists(folder() / "execution.json"));
  EXPECT_EQ(test_support::file_text(journal()), journal_text);

  // A journal that holds the binding alone is what a run stopped right after it leaves: it goes on.
  record_pair_write(journal(), journal_text.substr(0, journal_text.find('\n') + 1));
  auto entered = select_execution(request("build the thing"));
  ASSERT_TRUE(entered.has_value()) << entered.error().message();
  EXPECT_EQ(entered->kind, SelectionKind::Enter);
  EXPECT_EQ(record_pair_lines(journal()).size(), 1u);
  EXPECT_TRUE(fs::exists(folder() / "execution.json"));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
