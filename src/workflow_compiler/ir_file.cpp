// Reading and replacing the files of a workflow folder.
#include "workflow_compiler/ir_file.hpp"

#include "kernel/json/json.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/util/fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvak::workflow_compiler {

namespace {

// Moves the text of workflow files in and out of the disk, reporting low-level failures as plain
// strings to which callers add the operation and the path. A read yields the whole text as valid
// UTF-8 or an error, either from a plain path or through a workspace folder opened beforehand. A
// replacement is written and flushed to a temporary file and then renamed, so the target's name
// leads to the old or the new content, not to half of it.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<std::string, std::string> read_text(const std::filesystem::path& path, kernel::util::FinalLink final_link) {
  auto fd = kernel::util::open_regular_file(path, kernel::util::FileAccess::read, final_link);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  std::string out;
  char buf[65536];
  // A read may return less than asked, so only zero marks the end: 70000 bytes can arrive as 65536
  // and then 4464.
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A call interrupted by a signal has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Tested on the joined text, because a multi-byte character may be split between two chunks.
  if (!kernel::text::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// Opens the folder once and moves the handle into the result for all later reads. A
// default-constructed WorkflowFiles has no handle, and that is what read tests.
std::expected<WorkflowFiles, std::string> WorkflowFiles::beneath(const std::filesystem::path& workspace) {
  // Absolute, so that a path read later names it at its start whatever folder the process is in.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(workspace, ec).lexically_normal();
  if (ec) return std::unexpected(ec.message());
  auto folder = kernel::tools::WorkspaceFolder::open(absolute.string());
  if (!folder) return std::unexpected(folder.error().message());
  WorkflowFiles files;
  files.workspace_ = std::move(*folder);
  return files;
}

std::expected<std::string, std::string> WorkflowFiles::read(const std::filesystem::path& path) const {
  if (!workspace_) return read_text(path);
  std::error_code ec;
  // Normalised the same way as the folder in beneath, so /w/x/../a and /w/a ask for the same file.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(ec.message());
  auto text = kernel::tools::read_workspace_file(*workspace_, absolute.string(), kWorkflowFileLimit);
  if (!text) return std::unexpected(std::move(text.error().text));
  if (!kernel::text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Only parses; schema, digests and approval are left to the callers.
CompileResult<WorkflowIR> read_ir_file(const std::filesystem::path& path, const WorkflowFiles& files) {
  auto text = files.read(path);
  if (!text) return std::unexpected(CompileError::io("read " + path.string() + ": " + text.error()));
  auto ir = kernel::json::from_json<WorkflowIR>(*text);
  if (!ir) return std::unexpected(CompileError::parse("IR parse: " + ir.error().message));
  return std::move(*ir);
}

// Truncates an existing file in place, so a failure midway leaves a partial file at this path;
// replace_through therefore aims it at a temporary name.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a link planted in a cloned workflow folder must not redirect the write elsewhere.
  kernel::util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  if (!kernel::util::write_all(fd.get(), bytes)) return std::unexpected(errno_text(errno));
  // Flushes the bytes before replace_through renames the file over its target.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  // Closed by hand so that a late write error is reported; release gives up ownership first, so
  // the destructor does not close the descriptor again.
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Both paths must lie on one file system, because rename cannot cross to another; the callers here
// pass siblings. A failure can leave the temporary file behind, and the next call truncates it.
CompileResult<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                    std::string_view bytes) {
  if (auto w = write_file(tmp, bytes); !w) {
    return std::unexpected(CompileError::io("write " + tmp.string() + ": " + w.error()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) return std::unexpected(CompileError::io("rename " + target.string() + ": " + ec.message()));
  return {};
}

// Swaps only the last extension: workflow.ir.json with .json.tmp becomes workflow.ir.json.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

}  // namespace mirvak::workflow_compiler
