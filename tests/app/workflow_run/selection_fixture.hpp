// A home folder, a workspace and a three-stage workflow for the execution selection tests, with
// helpers that write recovery journal lines and retained child sessions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adapters/fs_wal.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/execution_selection.hpp"
#include "kernel/model/message.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run::testing {

// Builds the fixed starting state for execution selection tests. The workflow has the stages plan,
// build and ship, and the fixture pairs it with temporary home and workspace folders. Its request,
// journal facts and child sessions share the ids demo and REQ-1 or the same folders, so that
// selection finds what the helpers wrote. A test usually calls enter to start a run, adds facts or
// children, and then selects again with a new request.
inline kernel::model::workflow::WorkflowIR three_stage_ir(std::uint8_t schema = 1) {
  kernel::model::workflow::WorkflowIR ir;
  ir.schema_version = schema;
  ir.workflow_id = "demo";
  for (const char* id : {"plan", "build", "ship"}) {
    kernel::model::workflow::WorkflowStage stage;
    stage.id = id;
    stage.prompt = std::string("do ") + id;
    ir.stages.push_back(std::move(stage));
  }
  return ir;
}

struct SelectionFixture {
  test_support::TempDir home_dir;
  test_support::TempDir workspace_dir;
  kernel::model::workflow::WorkflowIR ir = three_stage_ir();
  // Both have the length of a SHA-256 in hex and differ from each other, so swapped hashes would
  // show. A test can change either one before calling request.
  std::string executable = std::string(64, 'a');
  std::string workflow = std::string(64, 'c');

  [[nodiscard]] SelectionRequest request(std::string task) const {
    SelectionRequest r;
    r.home = home_dir.path();
    r.workspace = workspace_dir.path();
    // Points into this fixture, so a request must not outlive it, and later changes to ir show
    // through.
    r.ir = &ir;
    r.workflow_id = "demo";
    r.req_id = "REQ-1";
    r.user_task = std::move(task);
    r.workflow_sha256 = workflow;
    r.executable_sha256 = executable;
    return r;
  }

  [[nodiscard]] std::filesystem::path folder() const {
    return workflow_session_folder(home_dir.path(), "demo", "REQ-1");
  }
  [[nodiscard]] std::filesystem::path journal() const { return folder() / "journal.jsonl"; }

  /// Appends a process fact of this run.
  void fact(std::string_view kind, std::string_view stage = {}, nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json line{{"schema_version", 1}, {"kind", kind}, {"workflow_id", "demo"}, {"req_id", "REQ-1"}};
    if (!stage.empty()) line["stage_id"] = stage;
    // Copied last, so a key in extra replaces a standard field of the same name.
    for (auto& [k, v] : extra.items()) line[k] = v;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(append_workflow_fact(journal(), line).has_value());
  }

  /// A child session that passes the retained-child checks.
  void usable_child(std::string_view id) const {
    const auto folder = home_dir.path() / "sessions" / std::string(id);
    std::filesystem::create_directories(folder);
    // Must name the same workspace that request passes.
    home_dir.write("sessions/" + std::string(id) + "/workspace", workspace_dir.path().string() + "\n");
    home_dir.write("sessions/" + std::string(id) + "/session_kind", "sub-agent\n");
    auto wal = adapters::FsWal::open(folder);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE((*wal)->append(kernel::model::JournalEntryFull{kernel::util::random_uuid_v4(), std::nullopt,
                                                               kernel::model::Message::user("go")}));
  }

  /// Starts a fresh execution of `task` (writes its record).
  void enter(std::string task = "build the thing") const {
    auto decision = select_execution(request(std::move(task)));
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    // Holds only if no earlier run is there to resume.
    ASSERT_EQ(decision->kind, SelectionKind::Enter);
  }

  void complete_all() const {
    // Writes seven lines: two for each of the three stages, then the final one.
    for (const char* id : {"plan", "build", "ship"}) {
      fact("enter_stage", id);
      fact("stage_completed", id);
    }
    fact("completed");
  }
};

}  // namespace mirvak::app::workflow_run::testing
