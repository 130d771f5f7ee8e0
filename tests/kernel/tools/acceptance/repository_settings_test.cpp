// The files of a workspace's repositories that the room binds read-only, and the configuration reader
// that finds what a repository's configuration includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/tools/acceptance/repository_settings.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;

void put_settings_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Values read as git reads them: sections and keys in any case, subsections only where asked, quotes,
// escapes, comments and continued lines; a key of another section is not taken.
TEST(GitConfigValues, ReadsValuesAsGitDoes) {
  const struct {
    std::string name;
    std::string text;
    std::string section;
    std::string key;
    bool any_subsection;
    std::vector<std::string> values;
  } cases[] = {
      {"plain", "[include]\n\tpath = a.inc\n", "include", "path", false, {"a.inc"}},
      {"case", "[Include]\n\tPATH=b.inc\n", "include", "path", false, {"b.inc"}},
      {"quoted", "[include]\npath = \"c d.inc\" ; comment\n", "include", "path", false, {"c d.inc"}},
      {"escaped", "[include]\npath = e\\\"f\\\\g\n", "include", "path", false, {"e\"f\\g"}},
      {"continued", "[include]\npath = h\\\ni.inc\n", "include", "path", false, {"hi.inc"}},
      {"trailing", "[include]\npath = j.inc   # why\n", "include", "path", false, {"j.inc"}},
      {"subsection",
       "[includeIf \"gitdir:/x/\"]\npath = k.inc\n[includeIf.onbranch:main]\npath = l.inc\n",
       "includeif",
       "path",
       true,
       {"k.inc", "l.inc"}},
      {"subsection-not-asked", "[core \"x\"]\nhooksPath = m\n[core]\nhooksPath = n\n", "core", "hookspath", false,
       {"n"}},
      {"other-section", "[remote]\npath = o\n[include]\npath = p\n", "include", "path", false, {"p"}},
      {"same-line", "[core] hooksPath = q\n", "core", "hookspath", false, {"q"}},
      {"comment-lines", "# [include]\n; path = r\n[include]\n# path = s\npath = t\n", "include", "path", false,
       {"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git_config_values(c.text, c.section, c.key, c.any_subsection), c.values);
  }
}

// The settings of the workspace's repository, of a nested one remembered and of a submodule's
// repository folder, the files their configuration includes and the hooks folder it names, each inside
// the workspace; nothing outside it, and no repository's objects or refs.
TEST(RepositorySettings, NamesEveryRepositorysSettingsInTheWorkspace) {
  test_support::TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  const fs::path outside = fs::canonical(dir.path()) / "outside.inc";
  put_settings_file(outside, "");
  put_settings_file(ws / ".git/config",
        "[core]\n\thooksPath = tools/hooks\n[include]\n\tpath = ../src/extra.inc\n\tpath = " + outside.string() +
            "\n");
  put_settings_file(ws / ".git/hooks/pre-commit", "");
  put_settings_file(ws / ".git/info/exclude", "");
  put_settings_file(ws / ".git/objects/ab/cd", "");
  put_settings_file(ws / ".git/modules/vendor/sub/HEAD", "ref: refs/heads/main\n");
  put_settings_file(ws / ".git/modules/vendor/sub/config", "");
  put_settings_file(ws / "vendor/sub/.git", "gitdir: ../../.git/modules/vendor/sub\n");
  put_settings_file(ws / "src/extra.inc", "[includeIf \"gitdir:x\"]\npath = more.inc\n");
  put_settings_file(ws / "src/more.inc", "");
  put_settings_file(ws / "tools/hooks/post-checkout", "");
  put_settings_file(ws / "dep/.git/config", "");
  put_settings_file(ws / "dep/.git/hooks/x", "");

  set_nested_repositories(ws.string(), {(ws / "dep").string()});
  const std::vector<std::string> expected{
      (ws / ".git/config").string(),          (ws / ".git/hooks").string(),
      (ws / ".git/info").string(),            (ws / ".git/modules/vendor/sub/config").string(),
      (ws / "dep/.git/config").string(),      (ws / "dep/.git/hooks").string(),
      (ws / "src/extra.inc").string(),        (ws / "src/more.inc").string(),
      (ws / "tools/hooks").string(),
  };
  std::vector<std::string> found = repository_settings(ws.string());
  EXPECT_EQ(found, expected);
  set_nested_repositories(ws.string(), {});
  found = repository_settings(ws.string());
  EXPECT_EQ(std::count(found.begin(), found.end(), (ws / "dep/.git/config").string()), 0);
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
