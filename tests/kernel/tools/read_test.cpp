// read_file on real files: windows, previews, limits and the prepared path.
#include "kernel/tools/read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::dispatch_prepared;
using testing::text_of;
using testing::Workspace;

// Successes and errors both come back as plain text, so the tests below compare error messages the
// same way as file content, and only the expected string tells the two apart.
std::string read(const Workspace& ws, nlohmann::json args) { return text_of(dispatch(ReadTool{}, args, ws.context())); }

TEST(ReadFile, EmptyTenLinesWindowsAndCrlf) {
  Workspace ws;
  ws.write("empty.txt", "");
  std::string ten;
  // The lines end in CRLF, yet the expected text has only \n, so a carriage return left in the
  // output fails the comparison.
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
  ws.write("ten.txt", ten);
  ws.write("three.txt", "a\nb\nc");

  EXPECT_EQ(read(ws, {{"path", "empty.txt"}}), "[empty or past EOF; total 0 lines]");
  std::string expected;
  for (int i = 1; i <= 10; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%6d  line %d\n", i, i);
    expected += buf;
  }
  expected += "\n[lines 1-10 of 10]\n";
  EXPECT_EQ(read(ws, {{"path", "ten.txt"}}), expected);
  EXPECT_EQ(read(ws, {{"path", "three.txt"}, {"offset", 5}}), "[empty or past EOF; total 3 lines]");
  EXPECT_EQ(read(ws, {{"path", "three.txt"}, {"offset", 0}, {"limit", 1}}), "     1  a\n\n[lines 1-1 of 3]\n");
  EXPECT_EQ(read(ws, {{"path", "three.txt"}, {"offset", 2}}), "     2  b\n     3  c\n\n[lines 2-3 of 3]\n");
}

// With neither offset nor limit, a long line is cut inside itself. Of its 20000 bytes the head
// shows 5803 and the tail 5806, leaving 8391 out.
TEST(ReadFile, OneVeryLongLineIsPreviewedAtBothEnds) {
  Workspace ws;
  std::string line(20000, 'x');
  line.replace(0, 5, "START");
  line.replace(line.size() - 3, 3, "END");
  ws.write("long.txt", line + "\n");
  const std::string got = read(ws, {{"path", "long.txt"}});
  // The ellipsis is three bytes in UTF-8, which makes this marker 29 bytes long; the budget is
  // counted in bytes, not characters.
  const std::string head_marker = "\xE2\x80\xA6 [line remainder omitted]\n";
  const std::string middle = "[default preview: line 1 middle omitted; use offset and limit for a contiguous window]\n";
  const std::string tail_prefix = "     1  [line prefix omitted] \xE2\x80\xA6";
  // Head: prefix + 5803 bytes + marker = 5840; tail: prefix + 5806 bytes + "\n" = 5840.
  const std::string expected = "     1  " + line.substr(0, 5840 - 8 - 29) + head_marker + middle + tail_prefix +
                               line.substr(line.size() - (5840 - 33 - 1)) + "\n";
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.starts_with("     1  START"));
  EXPECT_TRUE(got.ends_with("END\n"));
  // An explicit window is never previewed, however long the line.
  EXPECT_EQ(read(ws, {{"path", "long.txt"}, {"limit", 1}}), "     1  " + line + "\n\n[lines 1-1 of 1]\n");
}

TEST(ReadFile, ManyLinesPreviewHeadAndTail) {
  Workspace ws;
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "row " + std::to_string(i) + "\n";
  ws.write("big.txt", text);
  const std::string got = read(ws, {{"path", "big.txt"}});
  // Each numbered line "{:>6}  row N\n" takes 13 to 16 bytes; the head keeps whole lines up to
  // 5840 bytes and so does the tail.
  EXPECT_TRUE(got.starts_with("     1  row 1\n"));
  EXPECT_TRUE(got.ends_with("  3000  row 3000\n"));
  const auto note = got.find("\n[default preview: lines 1-");
  ASSERT_NE(note, std::string::npos);
  // Searching from note onwards ties these fragments to the omission note, so matching text
  // earlier in the output cannot satisfy them.
  EXPECT_NE(got.find(" of 3000; lines ", note), std::string::npos);
  EXPECT_NE(got.find(" omitted; use offset and limit for a contiguous window]\n\n", note), std::string::npos);
  // Two 5840-byte halves make 11680, and the extra 200 leaves room for the note between them.
  EXPECT_LE(got.size(), 5840u * 2 + 200);
}

// The limit is inclusive: 5000000 bytes are read and one byte more is refused with the actual size
// in the message.
TEST(ReadFile, SizeLimitIsCheckedBeforeReading) {
  Workspace ws;
  ws.write("limit.txt", std::string(5'000'000, 'a'));
  ws.write("over.txt", std::string(5'000'001, 'a'));
  EXPECT_EQ(read(ws, {{"path", "over.txt"}}), "tool file too large: 5000001 bytes (max 5000000)");
  // The explicit limit turns the preview off, so the single huge line comes back whole and only
  // its footer is checked.
  EXPECT_TRUE(read(ws, {{"path", "limit.txt"}, {"limit", 1}}).ends_with("\n[lines 1-1 of 1]\n"));
}

// Nothing opens the write end, so an ordinary blocking open for reading would wait forever. The
// expected answer is the same as for an empty file.
TEST(ReadFile, AFifoDoesNotHangTheRead) {
  Workspace ws;
  ASSERT_EQ(::mkfifo(ws.at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read(ws, {{"path", "pipe"}}), "[empty or past EOF; total 0 lines]");
}

TEST(ReadFile, ErrorsAndLossyText) {
  Workspace ws;
  // The byte 0xFF can't occur in UTF-8; it is replaced by U+FFFD, the three bytes EF BF BD, and
  // the rest of the line is kept.
  ws.write("bad.txt", "ok \xFF end\n");
  EXPECT_EQ(read(ws, {{"path", "bad.txt"}}), "     1  ok \xEF\xBF\xBD end\n\n[lines 1-1 of 1]\n");
  EXPECT_EQ(read(ws, {{"path", 5}}), "json: invalid type: integer `5`, expected a string");
  // Resolution fails here, so the message carries the path as joined to the root; the directory
  // case below does resolve and reports the canonical path.
  EXPECT_EQ(read(ws, {{"path", "nope.txt"}}),
            "tool canonicalize \"" + ws.root().string() + "/nope.txt\": No such file or directory");
  EXPECT_EQ(read(ws, {{"path", "."}}), "tool read \"" + ws.canonical() + "\": Is a directory");
}

// A missing target on the prepared route is a successful result holding a JSON document, where the
// plain route gives a canonicalize error. An existing target reads as usual.
TEST(ReadFile, PreparedPathAnswersAMissingTargetWithADocument) {
  Workspace ws;
  ws.write("here.txt", "x\n");
  auto missing = dispatch_prepared(ReadTool{}, {{"path", "gone/file.txt"}}, ws.context(), "gone/file.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"schema_version":1,"status":"absent","target":"gone/file.txt","target_state":"missing"})");
  auto present = dispatch_prepared(ReadTool{}, {{"path", "here.txt"}}, ws.context(), "here.txt");
  EXPECT_EQ(text_of(present), "     1  x\n\n[lines 1-1 of 1]\n");
}

}  // namespace
}  // namespace mirvak::kernel::tools
