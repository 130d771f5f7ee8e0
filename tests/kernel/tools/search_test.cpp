// grep, glob and list_dir over real trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/text/lines.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/list_dir.hpp"
#include "kernel/tools/regex.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::dispatch_prepared;
using testing::text_of;
using testing::Workspace;
namespace fs = std::filesystem;

std::string grep(const Workspace& ws, nlohmann::json args) { return text_of(dispatch(GrepTool{}, args, ws.context())); }
std::string glob(const Workspace& ws, nlohmann::json args) { return text_of(dispatch(GlobTool{}, args, ws.context())); }
std::string list(const Workspace& ws, nlohmann::json args) {
  return text_of(dispatch(ListDirTool{}, args, ws.context()));
}

TEST(Grep, IncludeWithBracesFiltersByFileName) {
  Workspace ws;
  ws.write("src/a.ts", "const needle = 1;\n");
  ws.write("src/b.tsx", "// needle here\n");
  ws.write("src/c.js", "needle\n");
  // Files come in the order the folder lists them.
  const std::string got = grep(ws, {{"pattern", "needle"}, {"include", "*.{ts,tsx}"}, {"path", "src"}});
  EXPECT_THAT(got,
              ::testing::AnyOf("a.ts:1:const needle = 1;\nb.tsx:1:// needle here\n\n[2 match(es) in 2 of 2 file(s)]",
                               "b.tsx:1:// needle here\na.ts:1:const needle = 1;\n\n[2 match(es) in 2 of 2 file(s)]"));
  EXPECT_EQ(grep(ws, {{"pattern", "absent"}, {"include", "*.js"}}), "[no matches across 1 file(s); pattern: absent]");
}

TEST(Grep, SkippedFolderIsSearchedOnlyWhenItIsTheRoot) {
  Workspace ws;
  ws.write("target/debug/out.txt", "hit\n");
  ws.write("node_modules/pkg/index.js", "hit\n");
  ws.write("node_modules/pkg/dist/bundle.js", "hit\n");
  ws.write("main.txt", "hit\n");
  EXPECT_EQ(grep(ws, {{"pattern", "hit"}}), "main.txt:1:hit\n\n[1 match(es) in 1 of 1 file(s)]");
  EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"path", "target"}}),
            "debug/out.txt:1:hit\n\n[1 match(es) in 1 of 1 file(s)]");
  EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"path", "node_modules/pkg"}}),
            "index.js:1:hit\n\n[1 match(es) in 1 of 1 file(s)]");
}

TEST(Grep, MatchCapAndItsNote) {
  Workspace ws;
  std::string exactly;
  for (int i = 0; i < 500; ++i) exactly += "m\n";
  ws.write("five_hundred/f.txt", exactly);
  ws.write("more/f.txt", exactly + "m\nm\n");
  const std::string at_cap = grep(ws, {{"pattern", "m"}, {"path", "five_hundred"}});
  EXPECT_TRUE(
      at_cap.ends_with("\n[500 match(es) in 1 of 1 file(s)]\n[truncated at 500 matches; refine pattern or include]"))
      << at_cap.substr(at_cap.size() - 120);
  const std::string over = grep(ws, {{"pattern", "m"}, {"path", "more"}});
  EXPECT_TRUE(over.starts_with("f.txt:1:m\nf.txt:2:m\n"));
  EXPECT_TRUE(over.ends_with(
      "f.txt:500:m\n\n[500 match(es) in 1 of 1 file(s)]\n[truncated at 500 matches; refine pattern or include]"));
}

TEST(Grep, AnchorsApplyToEachLine) {
  Workspace ws;
  ws.write("lf.txt", "alpha\nbeta\ngamma\n");
  ws.write("crlf.txt", "alpha\r\nbeta\r\n");
  EXPECT_EQ(grep(ws, {{"pattern", "^beta$"}, {"include", "lf.txt"}}),
            "lf.txt:2:beta\n\n[1 match(es) in 1 of 1 file(s)]");
  EXPECT_EQ(grep(ws, {{"pattern", "a$"}, {"include", "crlf.txt"}}),
            "crlf.txt:1:alpha\ncrlf.txt:2:beta\n\n[2 match(es) in 1 of 1 file(s)]");
  EXPECT_EQ(grep(ws, {{"pattern", "\\Agamma"}, {"include", "lf.txt"}}),
            "lf.txt:3:gamma\n\n[1 match(es) in 1 of 1 file(s)]");
}

TEST(Grep, ContextLinesRepeatAndAreNotMerged) {
  Workspace ws;
  ws.write("c.txt", "x1\nx2\nother\n");
  EXPECT_EQ(grep(ws, {{"pattern", "^x"}, {"contextLines", 1}}),
            "c.txt:1:x1\nc.txt-2-x2\nc.txt-1-x1\nc.txt:2:x2\nc.txt-3-other\n\n[2 match(es) in 1 of 1 file(s)]");
}

TEST(Grep, FileTargetPatternAndUtf8Rules) {
  Workspace ws;
  ws.write("dir/file.rs", "fn x() {}\n");
  ws.write("bad/latin1.txt", "caf\xE9 hit\n");
  ws.write("bad/good.txt", "hit\n");
  EXPECT_EQ(
      grep(ws, {{"pattern", "fn"}, {"path", "dir/file.rs"}}),
      R"({"primary_diagnostic":{"cause":{"status":"undetermined"},"code":"grep_target_is_file",)"
      R"("confirmed_facts":{"target":"dir/file.rs","target_kind":"file"},"recovery":{"directory_grep":)"
      R"({"instruction":"Use grep on this containing directory with the same pattern.","path":"dir"},)"
      R"("read_file":{"instruction":"Use read_file with this exact file path.","path":"dir/file.rs"}},)"
      R"("summary":"grep searches directory trees; the supplied target is a file"},"schema_version":1,"status":"rejected"})");
  EXPECT_EQ(grep(ws, {{"pattern", ""}}), "tool pattern must be a non-empty regex");
  EXPECT_EQ(grep(ws, {{"pattern", "(a"}}), "tool invalid regex: missing ): (a");
  // Plain path: the file that is not UTF-8 is skipped but counted.
  EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"path", "bad"}}), "good.txt:1:hit\n\n[1 match(es) in 1 of 2 file(s)]");
  // Prepared path: it fails the call.
  auto strict =
      dispatch_prepared(GrepTool{}, {{"pattern", "hit"}, {"path", "bad"}, {"include", "latin1*"}}, ws.context(), "bad");
  EXPECT_EQ(text_of(strict),
            "tool read grep file \"" + ws.canonical() + "/bad/latin1.txt\": stream did not contain valid UTF-8");
  auto missing = dispatch_prepared(GrepTool{}, {{"pattern", "hit"}, {"path", "nowhere"}}, ws.context(), "nowhere");
  EXPECT_EQ(
      text_of(missing),
      R"({"matches":[],"pattern":"hit","root_state":"missing","schema_version":1,"status":"empty","target":"nowhere"})");
}

/// The answer for a folder holding the one file `name`, worked out as the search is defined: each line
/// tested on its own, its context printed around it.
std::string each_line_answer(const std::string& name, std::string_view text, const std::string& pattern,
                             std::size_t context) {
  const auto regex = Regex::compile(pattern);
  const auto lines = text::split_lines(text);
  std::string out;
  std::size_t matches = 0;
  const auto put = [&](std::size_t i, char sep) {
    out += name + sep + std::to_string(i + 1) + sep + std::string(lines[i]) + "\n";
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!regex->search(lines[i])) continue;
    ++matches;
    for (std::size_t j = i > context ? i - context : 0; j < i; ++j) put(j, '-');
    put(i, ':');
    for (std::size_t j = i + 1; j < std::min(lines.size(), i + 1 + context); ++j) put(j, '-');
  }
  if (matches == 0) return "[no matches across 1 file(s); pattern: " + pattern + "]";
  return out + "\n[" + std::to_string(matches) + " match(es) in 1 of 1 file(s)]";
}

TEST(Grep, AnswersAsTestingEachLineWould) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) {
    long_text += i % 211 == 3   ? "  x = foo(bar);\n"
                 : i % 401 == 0 ? "BAR\r\n"
                                : "  plain text " + std::to_string(i) + "\n";
  }
  std::string many_blocks;
  for (int i = 0; i < 40000; ++i) many_blocks += i % 997 == 5 ? "  x = foo(bar);\n" : "  plain text line\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"crlf.txt", "one\r\nfoo two\r\n\r\nbar\r\n"},
      {"open_end.txt", "foo\nmiddle\nlast bar"},
      {"cr_end.txt", "bar\nfoo\r"},
      {"blank.txt", "\n\nfoo\n\n"},
      {"utf8.txt", "caf\xC3\xA9 foo\n\xE2\x86\x92 bar\nfoo\xC3\xA9\n"},
      {"long.txt", long_text},
      // Past the size of a block the search reads files in: a match across the first block's end, and
      // a line longer than several blocks, a match at its end and in a last line with no line end.
      {"block_edge.txt", std::string(131069, 'a') + "\nzfoo bar\nplain\n"},
      {"long_line.txt", std::string(300000, 'q') + "bar\nplain\ntail foo"},
      {"many_blocks.txt", many_blocks},
  };
  // Plain strings; patterns whose matches hold one of a few strings (in any case), some of them on
  // nearly every line; patterns that hold none.
  const std::vector<std::string> patterns = {"foo|bar",
                                             "foo",
                                             "fo{2}|ba[rz]",
                                             "(?i)FOO|Bar",
                                             "^bar$",
                                             "bar$",
                                             "\\Afoo",
                                             "o\\s+\\w",
                                             "\\bfoo\\b|\\bbar\\b",
                                             "absent|gone",
                                             "plain text 2\\d*7$",
                                             "^  x = fo+\\("};
  Workspace ws;
  for (std::size_t f = 0; f < files.size(); ++f)
    ws.write("t" + std::to_string(f) + "/" + files[f].first, files[f].second);
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (const auto& pattern : patterns) {
      for (const std::size_t context : {0, 1, 3}) {
        EXPECT_EQ(grep(ws, {{"pattern", pattern}, {"path", "t" + std::to_string(f)}, {"contextLines", context}}),
                  each_line_answer(files[f].first, files[f].second, pattern, context))
            << files[f].first << " pattern " << pattern << " context " << context;
      }
    }
  }
}

TEST(Grep, TextThatIsNotUtf8IsJudgedAlikeWithOrWithoutAMatch) {
  Workspace ws;
  ws.write("bad/latin1.txt", "caf\xE9 hit\n");
  // The bad byte far past the first block read, the match before it; and the other way round.
  ws.write("late/latin1.txt", "hit\n" + std::string(200000, 'a') + "\ncaf\xE9\n");
  ws.write("early/latin1.txt", "caf\xE9\n" + std::string(200000, 'a') + "\nhit\n");
  // The bad byte past the matches that reach the cap.
  std::string capped;
  for (int i = 0; i < 600; ++i) capped += "hit\n";
  ws.write("capped/latin1.txt", capped + std::string(200000, 'a') + "\ncaf\xE9\n");
  for (const std::string folder : {"bad", "late", "early", "capped"}) {
    for (const std::string pattern : {"hit", "absent"}) {
      // Plain path: skipped but counted, whether or not it holds a match.
      EXPECT_EQ(grep(ws, {{"pattern", pattern}, {"path", folder}}),
                "[no matches across 1 file(s); pattern: " + pattern + "]");
      // Prepared path: it fails the call either way.
      EXPECT_EQ(text_of(dispatch_prepared(GrepTool{}, {{"pattern", pattern}, {"path", folder}}, ws.context(), folder)),
                "tool read grep file \"" + ws.canonical() + "/" + folder +
                    "/latin1.txt\": stream did not contain valid UTF-8");
    }
  }
}

TEST(Grep, FilesPastTheSizeCapAreNotRead) {
  Workspace ws;
  ws.write("big/small.txt", "hit\n");
  ws.write("big/huge.log", "hit\n");
  fs::resize_file(ws.at("big/huge.log"), kGrepFileCap + 1);  // sparse: nothing is really written
  EXPECT_EQ(grep(ws, {{"pattern", "hit"}, {"path", "big"}}), "small.txt:1:hit\n\n[1 match(es) in 1 of 2 file(s)]");
  auto strict =
      dispatch_prepared(GrepTool{}, {{"pattern", "hit"}, {"path", "big"}, {"include", "*.log"}}, ws.context(), "big");
  EXPECT_EQ(text_of(strict), "tool read grep file \"" + ws.canonical() +
                                 "/big/huge.log\": file too large: 16777217 bytes (max 16777216)");
}

TEST(Glob, FindsSortedPathsAcrossFoldersAndSkipsHeavyOnes) {
  Workspace ws;
  ws.write("src/main.rs", "");
  ws.write("src/deep/lib.rs", "");
  ws.write("build.rs", "");
  ws.write("target/gen.rs", "");
  ws.write("README.md", "");
  EXPECT_EQ(glob(ws, {{"pattern", "*.rs"}}), "build.rs\nsrc/deep/lib.rs\nsrc/main.rs\n\n[3 file(s)]");
  EXPECT_EQ(glob(ws, {{"pattern", "src/**/*.{rs,md}"}}), "src/deep/lib.rs\nsrc/main.rs\n\n[2 file(s)]");
  EXPECT_EQ(glob(ws, {{"pattern", "*.py"}}), "[no files matched pattern: *.py]");
  EXPECT_EQ(glob(ws, {{"pattern", "  "}}), "tool pattern must be a non-empty string");
  EXPECT_EQ(glob(ws, {{"pattern", "{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}"}}),
            "tool brace alternation expands beyond 32 patterns");
  EXPECT_EQ(glob(ws, {{"pattern", "a**"}}),
            "tool invalid glob pattern: Pattern syntax error near position 0: recursive wildcards must "
            "form a single path component");
}

TEST(Glob, ResultCapAndTruncationNote) {
  Workspace ws;
  for (int i = 0; i < 1001; ++i) ws.write("many/f" + std::to_string(1000 + i) + ".txt", "");
  fs::remove(ws.at("many/f2000.txt"));
  const std::string exactly = glob(ws, {{"pattern", "*.txt"}, {"path", "many"}});
  EXPECT_TRUE(exactly.ends_with("f1999.txt\n\n[1000 file(s)]")) << exactly.substr(exactly.size() - 60);
  ws.write("many/f2000.txt", "");
  const std::string over = glob(ws, {{"pattern", "*.txt"}, {"path", "many"}});
  EXPECT_TRUE(over.ends_with("\n\n[1000 file(s)]\n[truncated at 1000; refine pattern]"));
  EXPECT_EQ(std::count(over.begin(), over.end(), '\n'), 1000 + 2);
}

TEST(Glob, PreparedPathChecksTheRoot) {
  Workspace ws;
  ws.write("f.txt", "");
  EXPECT_EQ(text_of(dispatch_prepared(GlobTool{}, {{"pattern", "*"}, {"path", "f.txt"}}, ws.context(), "f.txt")),
            "tool glob search root is not a directory: \"" + ws.canonical() + "/f.txt\"");
  EXPECT_EQ(
      text_of(dispatch_prepared(GlobTool{}, {{"pattern", "*"}, {"path", "gone"}}, ws.context(), "gone")),
      R"({"matches":[],"pattern":"*","root_state":"missing","schema_version":1,"status":"empty","target":"gone"})");
}

TEST(ListDir, HidesDotfilesAndSkippedFolders) {
  Workspace ws;
  ws.write(".env", "x");
  ws.write("src/main.rs", "");
  ws.write("node_modules/x/y.js", "");
  ws.write("build", "a file named like a skipped folder");
  fs::create_directory_symlink(ws.at("src"), ws.at("link"));
  EXPECT_EQ(list(ws, nlohmann::json::object()), "link\nsrc/\n\n[2 entries]");
  EXPECT_EQ(list(ws, {{"showHidden", true}}), ".env\nlink\nsrc/\n\n[3 entries]");
  EXPECT_EQ(list(ws, {{"path", "src"}}), "main.rs\n\n[1 entry]");
}

TEST(ListDir, EmptyFolderFileAndMissingTarget) {
  Workspace ws;
  fs::create_directory(ws.at("empty"));
  ws.write("f.txt", "");
  EXPECT_EQ(list(ws, {{"path", "empty"}}), "[empty directory: " + ws.canonical() + "/empty]");
  EXPECT_EQ(list(ws, {{"path", "f.txt"}}), "tool not a directory: \"" + ws.canonical() + "/f.txt\"");
  EXPECT_EQ(text_of(dispatch_prepared(ListDirTool{}, {{"path", "gone"}}, ws.context(), "gone")),
            R"({"entries":[],"root_state":"missing","schema_version":1,"status":"empty","target":"gone"})");
}

}  // namespace
}  // namespace mirvak::kernel::tools
