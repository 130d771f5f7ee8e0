// Judging the two file gates against the workspace folder.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/util/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

namespace mirvak::kernel::model::workflow {

namespace {

// The whole file as text; nothing for a missing file, a folder or anything that is not a regular
// file (a FIFO or device would block or never end), or bytes that are not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  kernel::util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!kernel::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

GateVerdict Gate::judge_file(const std::filesystem::path& workspace_root) const {
  if (const auto* g = std::get_if<FileExistsGate>(this)) {
    std::error_code ec;
    if (std::filesystem::exists(workspace_root / g->path, ec)) return GateVerdict::pass();
    return GateVerdict::fail("file_exists: '" + g->path + "' not found");
  }
  if (const auto* g = std::get_if<FileContainsGate>(this)) {
    auto text = read_utf8_file(workspace_root / g->path);
    if (!text) return GateVerdict::fail("file_contains: '" + g->path + "' unreadable");
    if (text->find(g->needle) != std::string::npos) return GateVerdict::pass();
    return GateVerdict::fail("file_contains: '" + g->path + "' lacks '" + g->needle + "'");
  }
  return GateVerdict::error("gate kind '" + std::string(kind_name()) + "' is not a file gate");
}

}  // namespace mirvak::kernel::model::workflow
