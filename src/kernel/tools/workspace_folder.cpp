// Opening the workspace folder once.
#include "kernel/tools/workspace_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::tools {

ToolExpected<std::shared_ptr<const WorkspaceFolder>> WorkspaceFolder::open(std::string_view workspace) {
  auto unavailable = [](int err) {
    return std::unexpected(
        error::Error::tool_not_executed("canonicalize workspace: " + std::string(std::strerror(err))));
  };
  const std::string given(workspace);
  // A NUL inside the text would end the C string early: "/a\0b" would open "/a".
  if (given.find('\0') != std::string::npos) return unavailable(EINVAL);
  // O_PATH gives a handle to resolve names from, not one to read through; O_DIRECTORY makes
  // anything but a folder fail here.
  util::Fd fd(::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return unavailable(errno);
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return unavailable(errno);
  std::string canonical(resolved);
  ::free(resolved);
  // The name must still lead to the folder just opened, or its canonical text would describe
  // another one.
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0 || ::stat(canonical.c_str(), &named) != 0) return unavailable(errno);
  // Device and inode together identify a folder, so a difference in either means the name now
  // leads elsewhere, reported as ESTALE.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return unavailable(ESTALE);
  // The constructor is private, so `make_shared` cannot reach it.
  return std::shared_ptr<const WorkspaceFolder>(new WorkspaceFolder(std::move(fd), std::move(canonical), given));
}

ToolExpected<std::shared_ptr<const WorkspaceFolder>> WorkspaceFolder::of(const model::ToolContext& context) {
  // The texts are compared, not the folders: "/w" and "/w/" differ, and the second is simply
  // opened again.
  if (context.workspace_folder && context.workspace_folder->given() == context.workspace_root) {
    return context.workspace_folder;
  }
  return open(context.workspace_root);
}

}  // namespace mirvak::kernel::tools
