// Finding a link on the way to a workflow file, and the step that replaces it.
#include "workflow_compiler/link_out.hpp"

#include <sys/stat.h>

#include <system_error>

#include "kernel/text/shell_word.hpp"

namespace mirvak::workflow_compiler {

namespace fs = std::filesystem;

namespace {

// Walks from a workspace down to a path, one piece at a time, and reports the first symbolic link
// that matters, which the caller can turn into a shell command that replaces it. Where a target
// lies is judged by comparing resolved paths piece by piece, so "/w2" is not below "/w" and the
// root counts as below itself.
bool beneath(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<LinkOnWay> link_on_way(const fs::path& workspace, const fs::path& path, bool only_out) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  const fs::path base = fs::absolute(workspace, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path rel = fs::absolute(path, ec).lexically_normal().lexically_relative(base);
  if (ec || rel.empty() || *rel.begin() == "..") return std::nullopt;
  fs::path at = base;
  for (const auto& piece : rel) {
    at /= piece;
    struct stat st {};
    // A piece that is not there ends the walk, as nothing below it can hold a link.
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) continue;
    const fs::path target = fs::canonical(at, ec);
    if (ec) return std::nullopt;
    // Compared with the resolved root, not with base: a workspace itself reached through a link
    // would otherwise make its inner links look as if they led out.
    const bool out = !beneath(target, root);
    if (out || !only_out) return LinkOnWay{at, target, out};
  }
  return std::nullopt;
}

std::string replace_link_step(const LinkOnWay& on_way) {
  const std::string link = kernel::text::shell_word(on_way.link.string());
  return "rm " + link + (on_way.leads_out ? " && cp -R " : " && mv ") +
         kernel::text::shell_word(on_way.target.string()) + " " + link;
}

}  // namespace mirvak::workflow_compiler
