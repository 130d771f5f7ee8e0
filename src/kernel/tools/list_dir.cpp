// list_dir: the immediate entries of one workspace folder, folders marked with "/".
#include "kernel/tools/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kernel/model/tool_args.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/tool_paths.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Both dispatch methods decode the arguments, open the requested root inside the workspace and
// pass the reached folder to one shared function that reads, filters, sorts and formats its
// entries. ListMode carries the difference between them into that function: lenient settles for
// what could be read, strict turns a failed read or inspection into an error. The prepared
// dispatch also answers a missing root with a document before any listing starts. Nothing is kept
// between calls.
enum class ListMode { lenient, strict };

struct Listed {
  std::string name;
  bool folder;
};

model::ToolResult list(const model::ToolContext& context, const Reached& reached, bool show_hidden, ListMode mode) {
  const std::string& root = reached.path;
  // Comes before the type check and the opening, so a protected path gets its refusal and no word
  // on whether it is a folder.
  if (auto guard = acceptance::reject_protected_reached(context, reached.enclosing_fd(), root); !guard) {
    return std::unexpected(guard.error());
  }
  if (!reached.is_folder()) return std::unexpected(Error::tool("not a directory: " + quote_path(root)));
  // The folder the path led to, whatever its name leads to by now.
  util::Fd listing = open_listing(reached.fd.get());
  // fdopendir takes over the descriptor only when it succeeds. Until the release below, `listing`
  // still owns it; without that release both the stream and `listing` would close it.
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) {
    return std::unexpected(Error::tool("read_dir " + quote_path(root) + ": " + std::strerror(errno)));
  }
  (void)listing.release();
  // Closes the stream on every return below, including the error returns inside the loop.
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  std::vector<Listed> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the calls in the loop body may leave an old value behind.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      if (mode == ListMode::strict) {
        return std::unexpected(Error::tool("read_dir entry " + quote_path(root) + ": " + std::strerror(errno)));
      }
      break;  // the stream cannot go on after a failed read
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // The repaired text is for filtering, sorting and output only. The fstatat call below uses the
    // raw bytes, since a repaired name may no longer match the entry on disk.
    std::string name = text::utf8_lossy(raw);
    if (!show_hidden && name.starts_with('.')) continue;
    // Applies to files as well as folders and whatever show_hidden says: a plain file named
    // "build" is left out, and so is ".git" with hidden entries on.
    if (is_skipped_name(name)) continue;
    bool folder = entry->d_type == DT_DIR;
    // Some file systems do not report a type, and only then is a stat paid for. Not following
    // links matches what d_type reports: a link to a folder is listed without "/".
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry can vanish between the read and this call. Lenient still lists it, as a plain
        // name; strict gives up the whole listing.
        if (mode == ListMode::strict) {
          return std::unexpected(
              Error::tool("inspect directory entry " + quote_path(join_path(root, raw)) + ": " + std::strerror(errno)));
        }
        folder = false;
      } else {
        folder = S_ISDIR(est.st_mode);
      }
    }
    entries.push_back({std::move(name), folder});
  }
  // Judged after filtering, so a folder holding only "node_modules" is also reported as empty.
  if (entries.empty()) return "[empty directory: " + root + "]";
  // readdir promises no order. Names compare by bytes, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::string out;
  for (const auto& e : entries) {
    out += e.name;
    if (e.folder) out.push_back('/');
    out.push_back('\n');
  }
  // A file "a.txt" and a folder "src" give "a.txt", "src/", a blank line and "[2 entries]".
  out += "\n[" + std::to_string(entries.size()) + (entries.size() == 1 ? " entry]" : " entries]");
  return out;
}

}  // namespace

std::string ListDirTool::name() const { return "list_dir"; }

std::string ListDirTool::description() const {
  return "List the immediate entries of a directory inside the workspace.\nReturns one entry per "
         "line, directories suffixed with \"/\".\nHeavy directories are skipped by default (.git, "
         "target, node_modules, ...).\nUse the `glob` tool for recursive discovery.";
}

nlohmann::json ListDirTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Directory to list (default: workspace root)."}}},
            {"showHidden", {{"type", "boolean"}, {"description", "Include hidden dotfile entries. Default false."}}}}},
          {"additionalProperties", false}};
}

model::EffectClass ListDirTool::effect_class() const { return model::EffectClass::observation; }

boost::asio::awaitable<model::ToolResult> ListDirTool::dispatch_json(nlohmann::json arguments,
                                                                     model::ToolContext context) const {
  auto args = model::ListDirArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  auto root = open_tool_root(context, args->path);
  if (!root) co_return std::unexpected(root.error());
  co_return list(context, *root, args->show_hidden.value_or(false), ListMode::lenient);
}

boost::asio::awaitable<model::ToolResult> ListDirTool::dispatch_prepared_json(nlohmann::json arguments,
                                                                              model::ToolContext context,
                                                                              model::PreparedToolAction action) const {
  auto args = model::ListDirArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  auto root = open_tool_root_allow_missing(context, args->path);
  if (!root) co_return std::unexpected(root.error());
  // A missing root is a successful answer here, not an error, and it names the action's normalized
  // target instead of the path argument.
  if (!std::holds_alternative<Reached>(*root)) {
    co_return missing_target_document(MissingTargetTool::list_dir, action.normalized_target);
  }
  co_return list(context, std::get<Reached>(*root), args->show_hidden.value_or(false), ListMode::strict);
}

}  // namespace mirvak::kernel::tools
