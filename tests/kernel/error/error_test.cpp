// Display and debug texts of the kernel error.
#include "kernel/error/error.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::error {
namespace {

// Each row pins two texts: the display form for reading and the debug form, which names the kind
// and quotes the message.
TEST(ErrorTest, EveryKindDisplaysItsFixedText) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  // The prefixes are not uniform: tool errors have no colon after "tool", the task invariant
  // spells out a phrase, and "other" shows its message bare.
  const Case cases[] = {
      {Error::config("x"), "config: x", "Config(\"x\")"},
      {Error::io("disk full"), "io: disk full", "Io(\"disk full\")"},
      {Error::http("502"), "http: 502", "Http(\"502\")"},
      {Error::json("missing field `a`"), "json: missing field `a`", "Json(\"missing field `a`\")"},
      {Error::yaml("bad"), "yaml: bad", "Yaml(\"bad\")"},
      {Error::provider("down"), "provider: down", "Provider(\"down\")"},
      {Error::tool("bash failed"), "tool bash failed", "Tool(\"bash failed\")"},
      {Error::tool_not_executed("bash failed"), "tool bash failed", "ToolNotExecuted(\"bash failed\")"},
      {Error::todo_invariant("two in progress"), "task invariant violated: two in progress",
       "TodoInvariant(\"two in progress\")"},
      {Error::session("gone"), "session: gone", "Session(\"gone\")"},
      {Error::permission("denied"), "permission: denied", "Permission(\"denied\")"},
      {Error::other("just this"), "just this", "Other(\"just this\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Since both display texts are equal, callers must tell the two apart by kind; equality has to
// take the kind into account as well as the message.
TEST(ErrorTest, ToolKindsReadAlikeButStayDistinct) {
  auto ran = Error::tool("same text");
  auto refused = Error::tool_not_executed("same text");
  EXPECT_EQ(ran.to_string(), refused.to_string());
  EXPECT_EQ(ran.to_string(), "tool same text");
  EXPECT_NE(ran, refused);
  EXPECT_EQ(refused.kind(), ErrorKind::ToolNotExecuted);
}

TEST(ErrorTest, IoFromSystemCodeKeepsCodeAndDescription) {
  auto e = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  // The description comes from the standard library and varies by platform, so the expected text
  // is built from the message instead of being spelled out.
  EXPECT_EQ(e.to_string(), "io: " + e.message());
  // Without this check, an empty description would still pass the comparison above.
  EXPECT_FALSE(e.message().empty());
}

// Changing the source string after construction would show through if the error kept only a view
// of it.
TEST(ErrorTest, ConstructorsCopyTheirText) {
  std::string text = "before";
  auto e = Error::config(text);
  text = "after";
  EXPECT_EQ(e.message(), "before");
}

TEST(ErrorTest, DebugQuoteEscapesControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  // Text beyond ASCII passes through as its UTF-8 bytes, not as escapes.
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

}  // namespace
}  // namespace mirvak::kernel::error
