// The workspace folder of a session, opened once: every tool path is resolved from this descriptor,
// so renaming or linking names on the way to it cannot move a tool's work elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::model {
struct ToolContext;
}

namespace mirvak::kernel::tools {

/// Immutable after opening; shared by every tool call of a session.
class WorkspaceFolder {
 public:
  /// Opens the folder `workspace` names. Error, not executed: "canonicalize workspace: {}".
  [[nodiscard]] static ToolExpected<std::shared_ptr<const WorkspaceFolder>> open(std::string_view workspace);

  /// The folder the context carries when it is the one its workspace text names; else the
  /// workspace opened for this call alone.
  [[nodiscard]] static ToolExpected<std::shared_ptr<const WorkspaceFolder>> of(const model::ToolContext& context);

  /// O_PATH descriptor of the folder.
  [[nodiscard]] int fd() const { return fd_.get(); }
  /// Its canonical path when it was opened.
  [[nodiscard]] const std::string& canonical() const { return canonical_; }
  /// The text it was opened by.
  [[nodiscard]] const std::string& given() const { return given_; }

 private:
  WorkspaceFolder(util::Fd fd, std::string canonical, std::string given)
      : fd_(std::move(fd)), canonical_(std::move(canonical)), given_(std::move(given)) {}

  util::Fd fd_;
  std::string canonical_;
  std::string given_;
};

}  // namespace mirvak::kernel::tools
