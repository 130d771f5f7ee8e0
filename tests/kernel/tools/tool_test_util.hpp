// Shared fixture of the workspace tool tests: a real temporary workspace and a way to run a
// tool's dispatch to its end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool.hpp"
#include "kernel/tools/acceptance/sealed_room.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::tools::testing {

namespace fs = std::filesystem;

/// Runs the coroutine on a fresh two-thread context; a hang fails the test at the shared deadline.
template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = test_support::kTestDeadline) {
  boost::asio::io_context ctx;
  return test_support::run_bounded(ctx, std::move(task), /*threads=*/2, limit);
}

/// mirvak's home for the confined commands of this test process: a folder of its own, removed at exit.
/// The user's home would be shared with every other test program running at the same time, and all
/// of them name their session "session-under-test": one process clearing the session's scratch
/// folder while another confined command had it bound failed that command.
class ProcessRoomHome {
 public:
  ProcessRoomHome() {
    std::string pattern = (fs::temp_directory_path() / "mirvak-room-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ProcessRoomHome() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ProcessRoomHome(const ProcessRoomHome&) = delete;
  ProcessRoomHome& operator=(const ProcessRoomHome&) = delete;

  /// Names it as the room's home again (another test may have named a home of its own).
  static void use() {
    static ProcessRoomHome home;
    acceptance::set_room_home(home.path_.string());
  }

 private:
  fs::path path_;
};

/// A fresh folder holding a workspace folder "ws" (so "outside" paths stay in the fixture).
class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "mirvak-tools-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    root_ = base_ / "ws";
    fs::create_directory(root_);
    ProcessRoomHome::use();
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  /// The fixture's own folder, outside the workspace.
  [[nodiscard]] const fs::path& base() const { return base_; }
  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] std::string canonical() const { return fs::canonical(root_).string(); }
  [[nodiscard]] fs::path at(const std::string& rel) const { return root_ / rel; }

  void write(const std::string& rel, const std::string& bytes) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  [[nodiscard]] std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  [[nodiscard]] model::ToolContext context() const {
    model::ToolContext ctx;
    ctx.workspace_root = root_.string();
    ctx.session_id = "session-under-test";
    return ctx;
  }

 private:
  fs::path base_;
  fs::path root_;
};

inline model::ToolResult dispatch(const model::Tool& tool, const nlohmann::json& args, const model::ToolContext& ctx) {
  return run_async(tool.dispatch_json(args, ctx));
}

inline model::ToolResult dispatch_prepared(const model::Tool& tool, const nlohmann::json& args,
                                           const model::ToolContext& ctx, std::string target) {
  model::PreparedToolAction action;
  action.normalized_target = std::move(target);
  return run_async(tool.dispatch_prepared_json(args, ctx, action));
}

/// The display text of a failed result, or the text of a successful one.
inline std::string text_of(const model::ToolResult& result) { return result ? *result : result.error().to_string(); }

}  // namespace mirvak::kernel::tools::testing
