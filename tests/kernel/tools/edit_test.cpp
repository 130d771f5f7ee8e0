// edit on real files: exact, indentation-recovered and refused edits, hints and appends.
#include "kernel/tools/edit.hpp"

#include <gtest/gtest.h>

#include "kernel/util/sha256.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::text_of;
using testing::Workspace;

// Sends edit calls through dispatch to real files in a temporary workspace and checks both the
// reported text and the bytes left on disk. An exact match is tried first; when there is none, a
// unique block that differs only in leading indentation may be accepted, and failing that the
// answer says that the change is already there or shows the closest lines. Refusals must leave the
// file as it was. Messages about a matched file carry its canonical path, which is why the
// expected texts are built from it.
model::ToolResult edit(const Workspace& ws, nlohmann::json args) { return dispatch(EditTool{}, args, ws.context()); }

TEST(Edit, DuplicateMatchIsRefusedUnlessReplaceAll) {
  Workspace ws;
  ws.write("d.txt", "foo bar foo\n");
  const std::string path = ws.canonical() + "/d.txt";
  auto refused = edit(ws, {{"path", "d.txt"}, {"old_text", "foo"}, {"new_text", "baz"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted);
  EXPECT_EQ(refused.error().to_string(),
            "tool old_text matches 2 locations in " + path +
                ". Pass replace_all=true to replace every occurrence, or refine old_text to be unique.");
  // Neither of the two places was changed: a refusal is not a partial edit.
  EXPECT_EQ(ws.read("d.txt"), "foo bar foo\n");

  // The delta covers all replacements: "quux" is one byte longer than "foo", twice, giving +2.
  EXPECT_EQ(text_of(edit(ws, {{"path", "d.txt"}, {"old_text", "foo"}, {"new_text", "quux"}, {"replace_all", true}})),
            "edited " + path + " (2 replacements, size delta +2)");
  EXPECT_EQ(ws.read("d.txt"), "quux bar quux\n");
  EXPECT_EQ(text_of(edit(ws, {{"path", "d.txt"}, {"old_text", "bar"}, {"new_text", "b"}})),
            "edited " + path + " (1 replacement, size delta -2)");
  // Equal texts are refused even though "b" does occur in the file at this point.
  EXPECT_EQ(text_of(edit(ws, {{"path", "d.txt"}, {"old_text", "b"}, {"new_text", "b"}})),
            "tool old_text == new_text; nothing to do");
}

TEST(Edit, LeadingIndentationIsRecoveredForOneUniqueBlock) {
  Workspace ws;
  ws.write("i.py", "def f():\n    if x:\n        return 1\n    return 2\n");
  const std::string path = ws.canonical() + "/i.py";
  auto got = edit(
      ws,
      {{"path", "i.py"}, {"old_text", "  if x:\n    return 1\n"}, {"new_text", "  if y:\n    return 3\n  # done\n"}});
  // Two spaces in old_text stand for four in the file, and four for eight. The same mapping
  // indents new_text, including its added comment line. The block grows from 27 to 38 bytes, hence
  // +11.
  EXPECT_EQ(text_of(got), "edited " + path + " (1 replacement, leading-indentation-normalized match, size delta +11)");
  EXPECT_EQ(ws.read("i.py"), "def f():\n    if y:\n        return 3\n    # done\n    return 2\n");
}

TEST(Edit, AmbiguousIndentationMappingOffersAnExactRetryText) {
  Workspace ws;
  ws.write("m.txt", "start\n  a\n    a\nend\nother\n  a\n");
  auto got = edit(ws, {{"path", "m.txt"}, {"old_text", "start\na\na\nend"}, {"new_text", "x"}});
  ASSERT_FALSE(got);
  // "a" maps to two indentations. Single lines of the block found once in the file: "start",
  // "    a" and "end"; the byte-smallest is offered.
  EXPECT_EQ(got.error().to_string(),
            "tool edit_indentation_mapping_unsafe matched_lines=1-4 retry_old_text=\"    a\" file_unchanged=true");
  EXPECT_EQ(ws.read("m.txt"), "start\n  a\n    a\nend\nother\n  a\n");
}

TEST(Edit, SeveralIndentationCandidatesAreRefused) {
  Workspace ws;
  ws.write("t.txt", "  x\n    x\n");
  auto got = edit(ws, {{"path", "t.txt"}, {"old_text", "x\n"}, {"new_text", "y\n"}});
  // The exact text "x\n" occurs twice first.
  EXPECT_EQ(got.error().message(), "old_text matches 2 locations in " + ws.canonical() +
                                       "/t.txt. Pass replace_all=true to replace every occurrence, "
                                       "or refine old_text to be unique.");
  ws.write("t2.txt", "  x = 1\n    x = 1\n");
  // The tab rules out an exact match in a file indented with spaces, so this call reaches the
  // recovery step, where both lines fit. Unlike the exact case above, replace_all is not
  // suggested.
  got = edit(ws, {{"path", "t2.txt"}, {"old_text", "\tx = 1"}, {"new_text", "y"}});
  EXPECT_EQ(got.error().message(),
            "old_text matches 2 locations after leading-indentation normalization in " + ws.canonical() +
                "/t2.txt. Leading-indentation recovery requires one unique block; refine old_text to be unique.");
}

TEST(Edit, AlreadyAppliedAndClosestSnippet) {
  Workspace ws;
  ws.write("s.rs", "fn main() {\n    let a = 1;\n    let b = 2;\n    println!(\"{}\", a + b);\n}\n");
  const std::string path = ws.canonical() + "/s.rs";
  // old_text is nowhere in the file but new_text is, so a repeated edit is reported as done, not
  // as a failed search.
  EXPECT_EQ(text_of(edit(ws, {{"path", "s.rs"}, {"old_text", "let a = 0;"}, {"new_text", "let b = 2;"}})),
            "edit already applied to " + path + " (new_text already present; file_unchanged=true)");
  auto missing = edit(ws, {{"path", "s.rs"}, {"old_text", "    let a = 1;\n    let c = 2;\n"}, {"new_text", "z"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::ErrorKind::ToolNotExecuted);
  // Lines 1-2 and 2-3 score the same; the earlier window wins.
  EXPECT_EQ(missing.error().message(), "old_text not found in " + path +
                                           ". Closest match snippet:\nlines 1-2 (similarity=0.33):\n"
                                           "fn main() {\n    let a = 1;");
  // Three lines this time: two are shared and four are distinct, giving 0.50.
  auto tail = edit(ws, {{"path", "s.rs"}, {"old_text", "    println!(\"{}\", a + b);\n}\n// end"}, {"new_text", "z"}});
  EXPECT_EQ(tail.error().message(), "old_text not found in " + path +
                                        ". Closest match snippet:\nlines 3-5 (similarity=0.50):\n"
                                        "    let b = 2;\n    println!(\"{}\", a + b);\n}");
  // An empty file has no lines to compare, so a fixed text takes the snippet's place.
  ws.write("empty.txt", "");
  EXPECT_EQ(edit(ws, {{"path", "empty.txt"}, {"old_text", "x"}, {"new_text", "y"}}).error().message(),
            "old_text not found in " + ws.canonical() + "/empty.txt. Closest match snippet:\n<empty file>");
}

TEST(Edit, ClosestSnippetIsCutBeforeAMultiByteCharacter) {
  // 599 ASCII bytes and then a two-byte letter: the 600th byte falls inside it.
  const std::string line = std::string(599, 'a') + "\xC3\xA9" + "tail";
  // Nothing is shared, yet the best window is still shown with a score of 0.00. The cut backs up
  // from 600 to 599 bytes so that the letter is not split.
  EXPECT_EQ(closest_snippet(line + "\n", "zzz"),
            "lines 1-1 (similarity=0.00, truncated):\n" + std::string(599, 'a') + "...");
}

TEST(Edit, InvalidUtf8IsNeverRewritten) {
  Workspace ws;
  const std::string bytes = "name = \"caf\xE9\"\nvalue = 1\n";  // Latin-1, not UTF-8
  ws.write("latin1.toml", bytes);
  // The text to replace is plain ASCII on another line; one bad byte anywhere in the file is
  // enough to refuse.
  auto got = edit(ws, {{"path", "latin1.toml"}, {"old_text", "value = 1"}, {"new_text", "value = 2"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::ErrorKind::ToolNotExecuted);
  // Offsets count from zero: the eleven bytes up to and including the "f" fill 0 to 10.
  EXPECT_EQ(got.error().message(),
            "file is not valid UTF-8 (first invalid byte at offset 11); edit "
            "does not rewrite it: " +
                ws.canonical() + "/latin1.toml");
  EXPECT_EQ(ws.read("latin1.toml"), bytes);
}

TEST(Edit, CrlfLinesMustMatchWithTheirCarriageReturn) {
  Workspace ws;
  ws.write("w.txt", "a\r\n  b\r\nc\r\n");
  // Recovery forgives only leading whitespace; the carriage return at the end of "a\r" still makes
  // the lines differ.
  EXPECT_FALSE(edit(ws, {{"path", "w.txt"}, {"old_text", "a\nb"}, {"new_text", "x"}}));
  EXPECT_TRUE(edit(ws, {{"path", "w.txt"}, {"old_text", "a\r\n  b\r\n"}, {"new_text", "x\r\n"}}));
  EXPECT_EQ(ws.read("w.txt"), "x\r\nc\r\n");
}

TEST(Edit, AppendOnceAndVerified) {
  Workspace ws;
  ws.write("log.txt", "first\n");
  const std::string path = ws.canonical() + "/log.txt";
  // Both hashes cover the whole file, not just the appended part.
  const std::string before = util::sha256_hex("first\n");
  const std::string after = util::sha256_hex("first\nx\n");
  EXPECT_EQ(text_of(edit(ws, {{"path", "log.txt"}, {"old_text", ""}, {"new_text", "x\n"}, {"append", true}})),
            "append_verified " + path + " (appended_bytes=2 before_sha256=" + before + " after_sha256=" + after +
                " verified_tail=true)");
  // The file already ends in "x\n", so repeating the call is refused and a retry cannot append
  // twice.
  EXPECT_EQ(edit(ws, {{"path", "log.txt"}, {"old_text", ""}, {"new_text", "x\n"}, {"append", true}}).error().message(),
            "requested append is already present at the file tail; file_unchanged=true");
  EXPECT_EQ(edit(ws, {{"path", "log.txt"}, {"old_text", "a"}, {"new_text", "x"}, {"append", true}}).error().message(),
            "append requires old_text to be empty");
  // One "x" line: neither refused call wrote anything.
  EXPECT_EQ(ws.read("log.txt"), "first\nx\n");
}

TEST(Edit, ArgumentAndPathRefusals) {
  Workspace ws;
  ws.write("a.txt", "a");
  EXPECT_EQ(edit(ws, {{"path", "a.txt"}, {"old_text", "a"}, {"new_text", "b"}, {"extra", 1}}).error().to_string(),
            "tool invalid edit arguments: unknown field `extra`, expected one of `path`, `old_text`, "
            "`new_text`, `replace_all`, `append`");
  // a.txt exists in the workspace but not in the folder above it, so resolving the path already
  // fails. The message shows the path as joined, with its "..", since there is no canonical form
  // to show.
  EXPECT_EQ(edit(ws, {{"path", "../a.txt"}, {"old_text", "a"}, {"new_text", "b"}}).error().message(),
            "tool canonicalize \"" + ws.root().string() + "/../a.txt\": No such file or directory");
  // An empty old_text is accepted only together with append, as in the test above.
  EXPECT_EQ(edit(ws, {{"path", "a.txt"}, {"old_text", ""}, {"new_text", "b"}}).error().message(),
            "old_text must be non-empty");
}

}  // namespace
}  // namespace mirvak::kernel::tools
