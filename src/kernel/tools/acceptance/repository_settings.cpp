// What of a workspace's repositories the room binds read-only.
#include "kernel/tools/acceptance/repository_settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/file_facts.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

/// How deep includes, worktrees and modules are followed.
constexpr int kSettingsDepth = 16;
/// Configuration files are small; one larger is read no further.
constexpr std::size_t kSettingsFileBytes = 1024 * 1024;

// Process-wide table from a workspace to its nested trees. set_nested_repositories writes it and
// repository_settings reads it, both under `mutex`. The key is the workspace text as given, so two
// spellings of one folder are two entries.
struct NestedTrees {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> trees;
};

NestedTrees& nested_trees() {
  static NestedTrees state;
  return state;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
// non-ASCII byte can be.
std::string lowered_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> settings_text(const std::string& path) {
  auto read = util::read_regular_file_prefix(path, kSettingsFileBytes, util::FinalLink::follow);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

// A file directly below the root, such as "/config", has its slash at 0 and gives "/" instead of
// an empty string.
std::string folder_of_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

/// A configured path as git resolves it: "~/" from HOME, a relative one from `base`.
std::string configured_path(const std::string& value, const std::string& base) {
  if (value.starts_with("~/")) {
    const char* home = ::getenv("HOME");
    return join_path(home != nullptr ? home : "", value.substr(2));
  }
  if (value.starts_with('/')) return value;
  return join_path(base, value);
}

// Collects one workspace's settings paths. `tree` finds the repository behind a `.git`,
// `repository` walks outward from it and `config` follows includes; whatever they meet passes
// through `add` into `found_`. The other two sets record what was already visited, which ends
// cycles. `workspace_` must be canonical, since resolved paths are compared with it.
class SettingsCollector {
 public:
  explicit SettingsCollector(std::string workspace) : workspace_(std::move(workspace)) {}

  /// The working tree `tree`: its `.git`, whatever its form.
  void tree(const std::string& tree) {
    const std::string dot = join_path(tree, ".git");
    struct stat st {};
    // lstat rather than stat, so that a `.git` that is a link is told apart from a real folder.
    if (::lstat(dot.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      repository(dot, tree, 0);
      return;
    }
    std::optional<std::string> folder;
    if (S_ISREG(st.st_mode)) {
      // Kept before its text is parsed, so a `.git` file with unexpected content is still in the
      // result.
      add(dot);
      const auto text = settings_text(dot);
      constexpr std::string_view lead = "gitdir:";
      if (!text || !text->starts_with(lead)) return;
      // With tree "/w/a", the text "gitdir: ../.git/modules/a" and a newline is trimmed to
      // "../.git/modules/a" and resolves to "/w/.git/modules/a".
      std::string named = text->substr(lead.size());
      while (!named.empty() && (named.back() == '\n' || named.back() == '\r' || named.back() == ' ')) named.pop_back();
      while (!named.empty() && named.front() == ' ') named.erase(0, 1);
      folder = util::real_path(named.starts_with('/') ? named : join_path(tree, named));
    } else if (S_ISLNK(st.st_mode)) {
      folder = util::real_path(dot);
    }
    if (folder) repository(*folder, tree, 0);
  }

  std::vector<std::string> take() { return {found_.begin(), found_.end()}; }

 private:
  /// Keeps `path` when it lies in the workspace and is a real file or folder there.
  void add(const std::string& path) {
    auto real = util::real_path(path);
    // Settings outside the workspace, such as an include from the home folder, are dropped here,
    // though `config` still reads them for what they include. The workspace root itself is never
    // an entry.
    if (!real || *real == workspace_ || !path_starts_with(*real, workspace_)) return;
    struct stat st {};
    if (::lstat(real->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
    found_.insert(std::move(*real));
  }

  /// A configuration file, with what it includes and the hooks folder it names.
  void config(const std::string& file, const std::string& tree, int depth) {
    // The set holds paths as spelled, so a file that includes itself stops at its second visit.
    // The depth bound ends a cycle whose spelling changes on each round.
    if (depth > kSettingsDepth || !read_configs_.insert(file).second) return;
    add(file);
    const auto text = settings_text(file);
    if (!text) return;
    // Two bases apply: an include is relative to the folder of the file naming it, a hooks folder
    // to the working tree.
    const std::string base = folder_of_file(file);
    // The condition of an includeIf stands in its subsection and is not evaluated: each such path
    // is followed, whether or not git would apply it now.
    for (const auto& [section, any] : {std::pair{"include", false}, std::pair{"includeif", true}}) {
      for (const std::string& value : git_config_values(*text, section, "path", any)) {
        if (!value.empty()) config(configured_path(value, base), tree, depth + 1);
      }
    }
    for (const std::string& value : git_config_values(*text, "core", "hookspath", false)) {
      if (!value.empty()) add(configured_path(value, tree));
    }
  }

  /// A repository folder: its settings, the repository it shares, its worktrees and modules.
  void repository(const std::string& folder, const std::string& tree, int depth) {
    auto real = util::real_path(folder);
    // Keyed by real path, because repositories point at each other: a worktree's commondir leads
    // to the main repository, whose "worktrees" folder lists that worktree again. The second
    // arrival ends here.
    if (!real || depth > kSettingsDepth || !folders_.insert(*real).second) return;
    for (const char* name : {"config", "config.worktree"}) {
      const std::string file = join_path(*real, name);
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0) config(file, tree, 0);
    }
    for (const char* name : {"commondir", "hooks", "info"}) add(join_path(*real, name));
    if (const auto common = settings_text(join_path(*real, "commondir"))) {
      std::string named = *common;
      while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
      // For "/w/.git/worktrees/a", a commondir of "../.." leads to "/w/.git".
      if (!named.empty()) repository(named.starts_with('/') ? named : join_path(*real, named), tree, depth + 1);
    }
    for (const std::string& worktree : subfolders(join_path(*real, "worktrees"))) {
      repository(worktree, tree, depth + 1);
    }
    modules(join_path(*real, "modules"), depth + 1);
  }

  /// Module folders below `below`: one holds a HEAD; a folder without one is part of a module's name.
  void modules(const std::string& below, int depth) {
    if (depth > kSettingsDepth) return;
    // A module named "libs/json" is found in two steps: "modules/libs" has no HEAD and is searched
    // further, "modules/libs/json" has one and is taken as a repository.
    for (const std::string& folder : subfolders(below)) {
      struct stat st {};
      if (::lstat(join_path(folder, "HEAD").c_str(), &st) == 0) {
        repository(folder, folder, depth);
      } else {
        modules(folder, depth + 1);
      }
    }
  }

  // A folder that cannot be opened gives an empty list, so callers need not test whether it
  // exists. Links to folders are left out, which keeps the walk from following them.
  static std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> out;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return out;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join_path(folder, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(path);
    }
    ::closedir(listing);
    return out;
  }

  const std::string workspace_;
  std::set<std::string> found_;
  std::set<std::string> folders_;
  std::set<std::string> read_configs_;
};

/// One configuration line's value from `at` (after the "="), as git reads it; `at` moves past it and
/// the lines it continues onto.
std::string config_value_at(std::string_view text, std::size_t& at) {
  std::string value;
  // For `a b  ; note`, `value` grows to 5 characters while `kept` stays at 3, so the final resize
  // gives "a b".
  std::size_t kept = 0;  // length without the trailing blanks outside quotes
  bool quoted = false;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // A line ends the value; inside an unclosed quote git refuses the file, and nothing more is taken.
    if (c == '\n') break;
    if (!quoted && (c == '#' || c == ';')) {
      while (at < text.size() && text[at] != '\n') ++at;
      break;
    }
    if (c == '"') {
      quoted = !quoted;
      // Blanks before a quote become part of the value: `a "b"` gives "a b".
      kept = value.size();
      continue;
    }
    if (c == '\\' && at + 1 < text.size()) {
      // Taking the next character here keeps an escaped quote from toggling `quoted` and an
      // escaped "#" from starting a comment.
      const char next = text[++at];
      if (next == '\n') continue;  // continued on the next line
      if (next == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        ++at;
        continue;
      }
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      kept = value.size();
      continue;
    }
    value += c;
    // Counting "\r" as a blank drops the line ending of a CRLF file from the value.
    if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = value.size();
  }
  value.resize(kept);
  return value;
}

}  // namespace

void set_nested_repositories(std::string_view workspace, std::vector<std::string> trees) {
  NestedTrees& state = nested_trees();
  std::lock_guard lock(state.mutex);
  // Replaces the earlier list for this workspace; nothing is merged.
  state.trees[std::string(workspace)] = std::move(trees);
}

std::vector<std::string> repository_settings(std::string_view workspace) {
  std::vector<std::string> trees{std::string(workspace)};
  {
    // The list is copied inside this block, so the lock is released before the slow walk over the
    // file system.
    NestedTrees& state = nested_trees();
    std::lock_guard lock(state.mutex);
    if (auto it = state.trees.find(std::string(workspace)); it != state.trees.end()) {
      trees.insert(trees.end(), it->second.begin(), it->second.end());
    }
  }
  // One collector serves all the trees, so a repository reached from several of them is walked
  // once.
  SettingsCollector collector{std::string(workspace)};
  for (const std::string& tree : trees) collector.tree(tree);
  return collector.take();
}

// Gives the values in file order, repeats included. Section and key match without regard to case.
// A matching key without "=" yields an empty string, which the callers here skip.
std::vector<std::string> git_config_values(std::string_view text, std::string_view section, std::string_view key,
                                           bool any_subsection) {
  std::vector<std::string> out;
  const std::string want_section = lowered_name(section);
  const std::string want_key = lowered_name(key);
  std::string current;
  bool has_subsection = false;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    if (at >= text.size()) break;
    const char c = text[at];
    if (c == '#' || c == ';') {
      while (at < text.size() && text[at] != '\n') ++at;
      continue;
    }
    if (c == '[') {
      ++at;
      std::string name;
      while (at < text.size() && text[at] != ']' && text[at] != ' ' && text[at] != '\t' && text[at] != '"' &&
             text[at] != '\n') {
        name += text[at++];
      }
      has_subsection = false;
      // The dotted header form: "[core.x]" is section "core" with a subsection.
      if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
        has_subsection = true;
        name.resize(dot);
      }
      while (at < text.size() && text[at] != ']' && text[at] != '\n') {
        if (text[at] == '"') has_subsection = true;
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        ++at;
      }
      if (at < text.size() && text[at] == ']') ++at;
      // Reading resumes right after the "]", so a key on the header's own line is found too.
      current = lowered_name(name);
      continue;
    }
    std::string name;
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) != 0 || text[at] == '-')) {
      name += text[at++];
    }
    // The rest of the line must be skipped here: no character was consumed, and the loop would
    // otherwise never advance.
    if (name.empty()) {
      while (at < text.size() && text[at] != '\n') ++at;
      continue;
    }
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::string value;
    if (at < text.size() && text[at] == '=') {
      ++at;
      // Read even when the key is not wanted, so that `at` also passes continued lines, which
      // would otherwise be parsed as keys.
      value = config_value_at(text, at);
    } else {
      while (at < text.size() && text[at] != '\n') ++at;
    }
    if (current == want_section && lowered_name(name) == want_key && (any_subsection || !has_subsection)) {
      out.push_back(std::move(value));
    }
  }
  return out;
}

}  // namespace mirvak::kernel::tools::acceptance
