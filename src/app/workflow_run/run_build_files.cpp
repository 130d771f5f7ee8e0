// The build files a runner reads and what they run: make's makefiles, the files they include and their
// recipes; package.json for npm, pnpm, yarn and bun, with the scripts a command names; the programs of
// node_modules/.bin. Each file and script is read once, however often it is reached.
#include "app/workflow_run/run_reader.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "app/workflow_run/run_inputs.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::app::workflow_run::run_reading {

namespace fs = std::filesystem;

namespace {

/// The makefiles make looks for, in its order.
constexpr auto kMakefiles = std::to_array<std::string_view>({"GNUmakefile", "makefile", "Makefile"});

/// A recipe line as the shell gets it: make's `$$` is a `$`, `$(MAKE)` runs make, and any other
/// variable is known only when make runs.
std::string recipe_for_shell(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '$' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const char next = line[i + 1];
    if (next == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (next == '(' || next == '{') {
      const char close = next == '(' ? ')' : '}';
      int depth = 0;
      for (; end < line.size(); ++end) {
        if (line[end] == next) ++depth;
        if (line[end] == close && --depth == 0) break;
      }
      if (end >= line.size()) end = line.size() - 1;
    }
    const std::string_view variable = line.substr(i + 1, end - i);
    out += variable == "(MAKE)" || variable == "{MAKE}" ? "make" : "${MAKE_VARIABLE}";
    i = end;
  }
  return out;
}

/// The scripts of a package.json text, or none.
std::optional<nlohmann::json> scripts_of_package(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = kernel::json::parse_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto scripts = value->find("scripts");
  if (scripts == value->end() || !scripts->is_object()) return std::nullopt;
  return *scripts;
}

}  // namespace

bool RunReader::make_program(Words args, const fs::path& folder, const ReadContext& ctx) {
  fs::path dir = folder;
  std::vector<shell::Word> makefiles;
  for (std::size_t j = 1; j < args.size();) {
    if (auto value = option_value(args, j, "-C", "--directory")) {
      if (!value->literal()) return refuse(ctx, "make's folder is given by an expansion");
      dir = dir / value->text;
    } else if (auto file = option_value(args, j, "-f", "--file")) {
      makefiles.push_back(std::move(*file));
    } else if (auto other = option_value(args, j, "", "--makefile")) {
      makefiles.push_back(std::move(*other));
    } else {
      ++j;
    }
  }
  for (const shell::Word& makefile : makefiles) {
    if (!makefile.literal()) return refuse(ctx, "make's makefile is given by an expansion");
    if (!read_makefile(dir, makefile.text)) return false;
  }
  if (makefiles.empty()) {
    for (const std::string_view candidate : kMakefiles) {
      const std::string name(candidate);
      if (workspace_file(workspace_, dir, name) || workspace_link_out(workspace_, dir, name)) {
        return read_makefile(dir, name);
      }
    }
  }
  return true;
}

bool RunReader::read_makefile(const fs::path& dir, const std::string& word) {
  auto file = bind(dir, word);
  if (!file) return true;
  std::error_code ec;
  if (!first_read(std::string("makefile") + '\0' + *file + '\0' + fs::weakly_canonical(dir, ec).string())) return true;
  // An included makefile is one level deeper.
  const Level level(*this);
  if (!level) return false;
  // The makefile itself is held by the approval: what its text does not show is passed over.
  const ReadContext inner{.strict = false, .package_bin = {}};
  auto text = held_text(*file);
  if (!text) return true;
  std::string joined;
  for (std::size_t at = 0; at < text->size(); ++at) {
    if ((*text)[at] == '\\' && at + 1 < text->size() && (*text)[at + 1] == '\n') {
      joined += ' ';
      ++at;
    } else {
      joined += (*text)[at];
    }
  }
  std::size_t start = 0;
  while (start < joined.size()) {
    const std::size_t end = std::min(joined.find('\n', start), joined.size());
    std::string_view line = std::string_view(joined).substr(start, end - start);
    start = end + 1;
    if (line.starts_with('\t')) {
      line.remove_prefix(1);
      while (!line.empty() && std::string_view("@-+ \t").find(line.front()) != std::string_view::npos) {
        line.remove_prefix(1);
      }
      // Each recipe line runs in a shell of its own, from the makefile's folder.
      ShellState recipe{.folders = {dir}};
      if (!text_of(recipe_for_shell(line), recipe, inner, StdinSource{})) return false;
      continue;
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    for (const std::string_view keyword : {"include", "-include", "sinclude"}) {
      if (!line.starts_with(keyword) || line.size() == keyword.size() ||
          (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
        continue;
      }
      std::string_view rest = line.substr(keyword.size());
      while (!rest.empty()) {
        const std::size_t skip = rest.find_first_not_of(" \t");
        if (skip == std::string_view::npos) break;
        rest.remove_prefix(skip);
        const std::size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
        const std::string included(rest.substr(0, stop));
        rest.remove_prefix(stop);
        if (included.find_first_of("$*?[") == std::string::npos && !read_makefile(dir, included)) return false;
      }
    }
  }
  return true;
}

bool RunReader::package_program(const std::string& name, Words args, const fs::path& folder, const ReadContext& ctx) {
  fs::path dir = folder;
  std::vector<std::string> words;
  // Run in the workspaces of the package (`npm -ws`, `pnpm -r`, `yarn workspaces foreach`): the script
  // of that name in any package below it may run.
  bool workspaces = false;
  for (std::size_t j = 1; j < args.size();) {
    std::optional<shell::Word> moved;
    for (const auto& [short_name, long_name] :
         {std::pair<std::string_view, std::string_view>{"", "--prefix"}, {"-C", "--dir"}, {"", "--cwd"}}) {
      if (!moved) moved = option_value(args, j, short_name, long_name);
    }
    if (moved) {
      if (!moved->literal()) return refuse(ctx, "the folder of " + name + " is given by an expansion");
      dir = dir / moved->text;
      continue;
    }
    // Options that name a workspace take a value, which is not a word of the command.
    std::optional<shell::Word> named;
    if (name == "npm") named = option_value(args, j, "-w", "--workspace");
    if (!named && (name == "pnpm" || name == "bun")) named = option_value(args, j, "-F", "--filter");
    if (named) {
      workspaces = true;
      continue;
    }
    const std::string& word = args[j].text;
    if (word == "--workspaces" || word == "-ws" || word == "--include-workspace-root" || word == "-r" ||
        word == "--recursive") {
      workspaces = true;
    }
    if (!word.starts_with('-')) words.push_back(word);
    ++j;
  }
  if (!bind(dir, "package.json") || words.empty()) return true;
  if (name == "yarn" && (words.front() == "workspace" || words.front() == "workspaces")) {
    // `yarn workspace NAME [run] SCRIPT`, `yarn workspaces [foreach] run SCRIPT`.
    workspaces = true;
    const bool single = words.front() == "workspace";
    words.erase(words.begin(), words.begin() + std::min<std::size_t>(words.size(), single ? 2 : 1));
    if (!single && !words.empty() && words.front() == "foreach") words.erase(words.begin());
    if (words.empty()) return true;
    if (words.front() != "run" && words.size() == 1) words.insert(words.begin(), "run");
  }
  const std::string& first = words.front();
  std::optional<std::string> script;
  if (first == "run" || first == "run-script" || first == "rum" || first == "urn") {
    if (words.size() > 1) script = words[1];
  } else if (first == "test" || first == "t" || first == "tst") {
    script = "test";
  } else if (first == "start" || first == "stop" || first == "restart") {
    script = first;
  } else if (name != "npm" && package_script_named(dir, first)) {
    script = first;
  }
  if (!script) return true;
  if (!package_scripts(dir, *script)) return false;
  return !workspaces || workspace_scripts(dir, *script);
}

bool RunReader::workspace_scripts(const fs::path& dir, const std::string& name) {
  // Every package below, not the patterns of one runner's configuration: holding more than runs is harmless.
  std::error_code ec;
  const fs::path top = fs::canonical(dir, ec);
  if (ec) return true;
  const fs::path inside = top.lexically_relative(workspace_);
  if (inside.empty() || *inside.begin() == "..") return true;
  if (!first_read(std::string("workspaces") + '\0' + top.string() + '\0' + name)) return true;
  std::vector<fs::path> packages;
  std::size_t entries = 0;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (++entries > kWorkspaceEntriesLimit) {
      return stop("more than " + std::to_string(kWorkspaceEntriesLimit) + " files below the package whose workspaces " +
                  name + " runs in");
    }
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    if (it->is_symlink(ec) || !it->is_directory(ec)) {
      ec.clear();
      continue;
    }
    if (leaf == "node_modules" || leaf.starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(path / "package.json", ec)) packages.push_back(path);
    ec.clear();
  }
  if (ec) return stop("the workspaces of the package whose script " + name + " runs cannot be listed");
  std::sort(packages.begin(), packages.end());
  for (const fs::path& package : packages) {
    if (!package_scripts(package, name)) return false;
  }
  return true;
}

bool RunReader::package_script_named(const fs::path& dir, const std::string& name) {
  auto file = workspace_file(workspace_, dir, "package.json");
  if (!file) return false;
  const auto scripts = scripts_of_package(held_text(*file));
  return scripts && scripts->contains(name);
}

bool RunReader::package_scripts(const fs::path& dir, const std::string& name) {
  auto file = bind(dir, "package.json");
  if (!file) return true;
  // A script that runs itself (`npm run build --workspaces` in "build") is read once.
  if (!first_read(std::string("package") + '\0' + *file + '\0' + name)) return true;
  const auto scripts = scripts_of_package(held_text(*file));
  if (!scripts) return true;
  // The runner looks for a script's programs in node_modules/.bin of the package.
  const ReadContext inner{.strict = false, .package_bin = dir / "node_modules/.bin"};
  for (const std::string& key : {"pre" + name, name, "post" + name}) {
    const auto found = scripts->find(key);
    if (found == scripts->end() || !found->is_string()) continue;
    ShellState script{.folders = {dir}};
    if (!text_of(found->get<std::string>(), script, inner, StdinSource{})) return false;
  }
  return true;
}

bool RunReader::bin_program(const std::string& name, Words args, const fs::path& folder, const ReadContext& ctx) {
  for (std::size_t j = 1; j < args.size(); ++j) {
    if (args[j].text.starts_with('-')) continue;
    return runs(args[j], folder / "node_modules/.bin", ctx, "the program of " + name, /*shell_reads=*/true);
  }
  return true;
}

}  // namespace mirvak::app::workflow_run::run_reading
