// The standard-output sink, written into a real temporary file.
#include "kernel/ports/stdout_sink.hpp"
#include "support/bounded_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <map>

namespace mirvak::kernel::ports {
namespace {

using model::EventView;

// Checks the bytes StdoutSink puts on a stdio stream in JSON and text mode, styled and plain, in
// batches and when writing fails. The tests pass the stream in through fake_terminal, which also
// stands in for the terminal check and the environment lookup, so results do not depend on where
// they run. TempStream supplies a temporary file that the sink writes and contents reads back; the
// failure tests use a read-only stream instead. The stream is closed by the test's side, not by
// the sink.
class TempStream {
 public:
  TempStream() : file_(std::tmpfile()) {}
  ~TempStream() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  std::string contents() const {
    // Pushes out what stdio still buffers, which is also required before a stream goes from
    // writing to reading. An empty result therefore means the sink handed nothing over, not that
    // bytes were still waiting in the stream.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    // Leaves the stream at its end and ready for writing, so a test can look at the contents
    // halfway and let the sink go on.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

TerminalInfo fake_terminal(std::FILE* stream, bool is_terminal, std::map<std::string, std::string> env = {}) {
  TerminalInfo info;
  info.stream = stream;
  info.is_terminal = is_terminal;
  // The lambda owns the map, so the returned info does not depend on the argument's lifetime. An
  // absent name gives nullopt, while a variable set to nothing gives an empty string, which lets a
  // test tell the two apart.
  info.getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return info;
}

// Splits without keeping the newlines: "a\nb\n" gives "a" and "b", with start going 0, 2, 4 and
// the loop ending at size 4. A last line with no newline fails the test and is left out; empty
// text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(StdoutSink, JsonModeWritesOneObjectPerLine) {
  TempStream out;
  StdoutSink sink({.detail = 1, .color = kColorNever, .json = true}, fake_terminal(out.get(), true));
  // Assistant text gets no object in JSON mode: the three events after it account for all three
  // expected lines.
  ASSERT_TRUE(sink.write_assistant_now("streamed text"));
  ASSERT_TRUE(sink.write_event_now(EventView::LlmResponse{1, std::nullopt, 0, 5, std::nullopt}));
  // The escape byte and the newline must come out as JSON escapes. A raw newline would cut the
  // object in two, and split_lines would return four lines.
  ASSERT_TRUE(sink.write_event_now(EventView::ToolError{2, "bash", "\x1b[2Jgone\nnext"}));
  ASSERT_TRUE(sink.write_event_now(EventView::ToolApprovalRequested{2, "bash"}));
  ASSERT_TRUE(sink.flush_now());
  EXPECT_EQ(
      split_lines(out.contents()),
      (std::vector<std::string>{
          R"({"type":"llm_response","turn":1,"content_preview":null,"tool_calls":0,"content_chars":5,"elapsed_ms":null})",
          R"({"type":"tool_error","turn":2,"name":"bash","error":"\u001b[2Jgone\nnext"})",
          R"({"type":"tool_approval_requested","turn":2,"name":"bash"})"}));
}

TEST(StdoutSink, TextModeWritesTheProjectionRows) {
  TempStream out;
  StdoutSink sink({.detail = 1, .color = kColorAuto}, fake_terminal(out.get(), false));
  // At detail 1 a session start has no row, so the stream is still empty.
  ASSERT_TRUE(sink.write_event_now(EventView::SessionStart{"s", "now"}));
  EXPECT_EQ(out.contents(), "");
  ASSERT_TRUE(sink.write_event_now(EventView::ToolApprovalRequested{1, "edit"}));
  // The request and its decision share one approvals row instead of getting a row each.
  ASSERT_TRUE(sink.write_event_now(EventView::ToolApprovalDecided{1, "edit", true}));
  ASSERT_TRUE(sink.write_event_now(EventView::ToolCallSummary{1, "edit", "path=\"a\""}));
  // This request gets no decision, so after the flush its row must read pending with 0 decisions.
  ASSERT_TRUE(sink.write_event_now(EventView::ToolApprovalRequested{1, "bash"}));
  ASSERT_TRUE(sink.flush_now());
  EXPECT_EQ(out.contents(),
            "approvals: edit x1 approved [ok; audit: 1 decision]\n"
            "[turn 1 call edit] path=\"a\"\n"
            "approvals: bash x1 pending [ok; audit: 0 decisions]\n");
}

TEST(StdoutSink, AssistantTextRunsStraightIntoTheNextRow) {
  TempStream out;
  StdoutSink sink({.detail = 1, .color = kColorNever}, fake_terminal(out.get(), false));
  ASSERT_TRUE(sink.write_assistant_now("Looking "));
  ASSERT_TRUE(sink.write_assistant_now("caf\xC3"));  // a character split between two pieces
  ASSERT_TRUE(sink.write_assistant_now("\xA9 now"));
  ASSERT_TRUE(sink.write_event_now(EventView::ToolCall{1, "glob"}));
  // The sink adds no newline after "now", so the row follows directly. The two bytes of the split
  // character must meet unchanged, neither escaped nor replaced as broken text.
  EXPECT_EQ(out.contents(), "Looking caf\xC3\xA9 now[turn 1 call glob]\n");
}

TEST(StdoutSink, ColourModes) {
  const std::vector<EventView> views = {EventView::LlmError{1, "bad gateway"},
                                        EventView::LlmResponse{1, "x", 0, 9, 100}};
  {
    TempStream out;
    StdoutSink sink({.detail = 1, .color = kColorAlways}, fake_terminal(out.get(), false));
    for (const auto& v : views) ASSERT_TRUE(sink.write_event_now(v));
    // The error row is red and the ordinary one dim, and the reset comes before the newline so the
    // style does not run into the next line. The 100 ms are shown as 0.1s.
    EXPECT_EQ(out.contents(),
              "\x1b[31m[turn 1 err llm] bad gateway\x1b[0m\n"
              "\x1b[2m[turn 1 llm] 0 calls, out=3tok 0.1s\x1b[0m\n");
  }
  {
    TempStream out;
    StdoutSink sink({.detail = 1, .color = kColorNever}, fake_terminal(out.get(), true));
    for (const auto& v : views) ASSERT_TRUE(sink.write_event_now(v));
    EXPECT_EQ(out.contents().find('\x1b'), std::string::npos);
  }
  struct AutoCase {
    bool is_terminal;
    std::map<std::string, std::string> env;
    bool styled;
  };
  // A non-empty NO_COLOR wins even over CLICOLOR_FORCE, while an empty one counts as unset.
  // CLICOLOR_FORCE=1 styles without a terminal, but 0 does not. With neither in play a terminal is
  // needed, and TERM=dumb rules styling out.
  const AutoCase cases[] = {
      {false, {}, false},
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {{"NO_COLOR", "1"}}, false},
      {true, {{"NO_COLOR", ""}}, true},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "dumb"}}, false},
  };
  for (const auto& c : cases) {
    TempStream out;
    StdoutSink sink({.detail = 1, .color = kColorAuto}, fake_terminal(out.get(), c.is_terminal, c.env));
    // The error row is used because its red prefix shows at once whether styling was on.
    ASSERT_TRUE(sink.write_event_now(views[0]));
    EXPECT_EQ(out.contents().starts_with("\x1b[31m"), c.styled) << c.is_terminal << " " << c.env.size();
  }
  // Never is never, whatever the environment says.
  EXPECT_FALSE(decide_styling(kColorNever, fake_terminal(nullptr, true, {{"CLICOLOR_FORCE", "1"}})));
}

TEST(StdoutSink, ControlSequencesInOutsideTextAreNotPassedRaw) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\rline";
  TempStream out;
  // With styling on, the sink's own escape codes must go out raw in the same row where those from
  // the tool text are made visible.
  StdoutSink sink({.detail = 1, .color = kColorAlways}, fake_terminal(out.get(), true));
  ASSERT_TRUE(sink.write_event_now(EventView::ToolResultSummary{1, "bash", hostile, 3}));
  // U+009B is a control character that can start a sequence without an escape byte, so it is
  // escaped too, while the newline passes through. The literal is split because a hex escape would
  // otherwise swallow the digit 1.
  ASSERT_TRUE(
      sink.write_assistant_now("model says \x1b[8m hidden \xC2\x9B"
                               "1m\n"));
  EXPECT_EQ(out.contents(),
            "\x1b[2m[turn 1 ok bash] 3ms \\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{d}line\x1b[0m\n"
            "model says \\u{1b}[8m hidden \\u{9b}1m\n");
}

TEST(StdoutSink, WriteFailuresBecomeIoErrorsAndLaterCallsTryAgain) {
  // Opened for reading only, so the stream itself is valid but writing to it fails.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  StdoutSink sink({.detail = 1, .color = kColorNever}, fake_terminal(read_only, false));
  const auto first = sink.write_event_now(EventView::ToolError{1, "bash", "x"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SinkError::Kind::Io);
  EXPECT_TRUE(first.error().to_string().starts_with("io: ")) << first.error().to_string();
  // The second call must report a failure of its own, not pass as done because the first was
  // already reported.
  EXPECT_FALSE(sink.write_event_now(EventView::ToolError{1, "bash", "y"}));
  std::fclose(read_only);
}

TEST(StdoutSink, AsynchronousOperationsAndDefaults) {
  TempStream out;
  auto sink = std::make_shared<StdoutSink>(StdoutSink::Settings{.detail = 1, .color = kColorNever},
                                           fake_terminal(out.get(), false));
  OutputSink& port = *sink;
  boost::asio::io_context io;
  // The captures live in the closure, not in the coroutine frame. The closure is a temporary that
  // lasts until run_bounded returns, so they stay valid while the coroutine runs.
  const bool done = test_support::run_bounded(io, [&]() -> boost::asio::awaitable<bool> {
    const bool a = (co_await port.write_assistant("hi\n")).has_value();
    // Named before the co_await (CONTRIBUTING.md).
    EventView view = EventView::ToolCall{2, "bash"};
    const bool b = (co_await port.write_event(std::move(view))).has_value();
    const bool c = (co_await port.flush()).has_value();
    co_return a&& b&& c;
  }());
  EXPECT_TRUE(done);
  // Closing does not shut this sink: the turn 3 row written afterwards must still arrive.
  port.close();
  ASSERT_TRUE(sink->write_event_now(EventView::ToolCall{3, "bash"}));
  EXPECT_EQ(out.contents(), "hi\n[turn 2 call bash]\n[turn 3 call bash]\n");
}

// Inside a batch nothing reaches the stream; at its end (or at a flush) everything held comes out in
// one piece, the same bytes, in the same order, as without the batch.
TEST(StdoutSink, ABatchIsHeldAndWrittenInOneGoWithTheSameBytes) {
  // An ASSERT here leaves just the lambda, so the caller goes on and fails at its own comparison.
  auto write_all = [](StdoutSink& sink) {
    ASSERT_TRUE(sink.write_event_now(EventView::ToolCall{1, "bash"}));
    ASSERT_TRUE(sink.write_assistant_now("caf\xc3"));  // a character split between two pieces
    ASSERT_TRUE(sink.write_assistant_now("\xa9\n"));
    ASSERT_TRUE(sink.write_event_now(EventView::ToolError{1, "bash", "x"}));
  };
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    TempStream plain_out;
    StdoutSink plain({.detail = 1, .color = kColorNever, .json = json}, fake_terminal(plain_out.get(), false));
    write_all(plain);
    // The reference comes from a sink without a batch, so the test checks equal bytes and need not
    // repeat the wording of the rows.
    const std::string expected = plain_out.contents();
    ASSERT_FALSE(expected.empty());

    TempStream out;
    StdoutSink sink({.detail = 1, .color = kColorNever, .json = json}, fake_terminal(out.get(), false));
    sink.begin_batch();
    write_all(sink);
    EXPECT_EQ(out.contents(), "");
    ASSERT_TRUE(sink.end_batch());
    EXPECT_EQ(out.contents(), expected);
    EXPECT_TRUE(sink.end_batch());  // nothing held: nothing more
    EXPECT_EQ(out.contents(), expected);

    TempStream flushed_out;
    StdoutSink flushed({.detail = 1, .color = kColorNever, .json = json}, fake_terminal(flushed_out.get(), false));
    flushed.begin_batch();
    write_all(flushed);
    ASSERT_TRUE(flushed.flush_now());
    EXPECT_EQ(flushed_out.contents(), expected);
    // The flush has already written what was held, so ending the batch must not write it a second
    // time.
    ASSERT_TRUE(flushed.end_batch());
    EXPECT_EQ(flushed_out.contents(), expected);
  }
}

TEST(StdoutSink, AFailedBatchWriteIsReportedAtTheBatchEnd) {
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  StdoutSink sink({.detail = 1, .color = kColorNever}, fake_terminal(read_only, false));
  sink.begin_batch();
  // Succeeds although the stream cannot be written: the row is merely held, so end_batch is the
  // first place the failure can show.
  EXPECT_TRUE(sink.write_event_now(EventView::ToolError{1, "bash", "x"}));
  const auto ended = sink.end_batch();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, SinkError::Kind::Io);
  // The batch is over: the next write fails on its own again.
  EXPECT_FALSE(sink.write_event_now(EventView::ToolError{1, "bash", "y"}));
  std::fclose(read_only);
}

TEST(SinkError, DisplayTexts) {
  EXPECT_EQ(SinkError::closed().to_string(), "closed");
  EXPECT_EQ(SinkError::io("broken pipe").to_string(), "io: broken pipe");
}

}  // namespace
}  // namespace mirvak::kernel::ports
