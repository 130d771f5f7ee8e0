// The reasoning filter over different splits of a streamed reply, and the lines of an answer as
// it streams.
#include "frontends/repl/reasoning_filter.hpp"

#include <gtest/gtest.h>

#include "frontends/repl/answer_lines.hpp"

namespace mirvak::frontends::repl {
namespace {

using Lines = std::vector<std::string>;

// Runs tables of streamed chunks through ReasoningFilter, which hides think-tagged text, and
// AnswerLines, which cuts an answer into lines. Each case states the output expected after each
// chunk and at the end, so both what is held back and when it is released are checked. Filter
// cases start with a fresh object, the line cases reuse theirs for a second answer, and a separate
// test carries one filter across responses.
struct FilterCase {
  const char* what;
  std::vector<std::string> chunks;
  std::vector<std::string> shown;  // what each chunk releases
  std::string at_end;              // what the end of the response releases
};

TEST(ReasoningFilter, ChunkSplits) {
  const std::vector<FilterCase> cases = {
      {"an opening tag split across chunks",
       {"<thi", "nk>secret plan</th", "ink>\nAnswer line\n"},
       {"", "", "\nAnswer line\n"},
       ""},
      {"a short answer is released with its first chunk", {"Hi", " there"}, {"Hi", " there"}, ""},
      {"blank text is held until something that cannot open reasoning arrives",
       {"\n\n", "  ", "Answer"},
       {"", "", "\n\n  Answer"},
       ""},
      {"a blank start followed by reasoning hides the reasoning",
       {"\n", "<think>plan</think>", "Answer"},
       {"", "\n", "Answer"},
       ""},
      {"a start that could only be a closing tag is not held", {"</", "think>The answer"}, {"", "The answer"}, ""},
      {"reasoning closed without an opening tag inside one chunk stays hidden",
       {"I should look first</think>The answer"},
       {"The answer"},
       ""},
      {"once released, a closing tag without an opening one drops only the tag",
       {"I look first", "</think>The answer"},
       {"I look first", "The answer"},
       ""},
      {"other tags are text",
       {"<b>bold</b> and <thinking>x</thinking>\n"},
       {"<b>bold</b> and <thinking>x</thinking>\n"},
       ""},
      {"a tag inside reasoning stays hidden", {"<think>a<b>c</think>d\n"}, {"d\n"}, ""},
      {"a comparison is not a tag, even without a closing bracket",
       {"if a < b then\n", "x <", " y\n"},
       {"if a < b then\n", "x ", "< y\n"},
       ""},
      {"an unfinished '<' at the end of the response is text", {"<think>r</think>value <"}, {"value "}, "<"},
      {"reasoning only", {"<think>all of it is hidden", "</think>"}, {"", ""}, ""},
      {"a held blank start comes out at the end", {"  "}, {""}, "  "},
  };
  for (const auto& c : cases) {
    ReasoningFilter filter;
    // The loop indexes the expected texts by chunk, so a case with unequal lists ends the test
    // here instead of reading past the end.
    ASSERT_EQ(c.chunks.size(), c.shown.size()) << c.what;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(filter.push(c.chunks[i]), c.shown[i]) << c.what << " #" << i;
    // Text still undecided comes out here: "value <" gives "value " when pushed and "<" now.
    EXPECT_EQ(filter.end_response(/*await_next_start=*/false), c.at_end) << c.what;
  }
}

TEST(ReasoningFilter, StateDoesNotLeakIntoTheNextResponse) {
  ReasoningFilter filter;
  EXPECT_EQ(filter.push("<think>never closed"), "");
  // Reasoning that was never closed is dropped at the end, not released like a held blank start.
  EXPECT_EQ(filter.end_response(/*await_next_start=*/true), "");
  EXPECT_TRUE(filter.awaiting_response_start());
  // The next response is not inside reasoning any more, and its own closing tag is judged anew.
  EXPECT_EQ(filter.push("hidden</think>shown\n"), "shown\n");
  EXPECT_FALSE(filter.awaiting_response_start());
  EXPECT_EQ(filter.end_response(/*await_next_start=*/false), "");
  // After an end with false, a newline passes straight through, whereas a fresh filter holds a
  // blank start, as the table above shows.
  EXPECT_EQ(filter.push("\n"), "\n");
}

struct LinesCase {
  const char* what;
  std::vector<std::string> chunks;
  // The loop indexes this and the partial texts by chunk, so both need one entry per chunk.
  std::vector<Lines> complete;  // `take_complete` after each chunk
  std::vector<std::string> partial;
  Lines at_finish;
};

TEST(AnswerLines, CompleteLinesPartialLineAndBlankLines) {
  const std::vector<LinesCase> cases = {
      {"a line completes across chunks",
       {"The quick ", "brown fox\nju", "mps"},
       {{}, {"The quick brown fox"}, {}},
       {"The quick ", "ju", "jumps"},
       {"jumps"}},
      {"blank lines between paragraphs are kept, once text follows them",
       {"one\n\n", "\ntwo\n\n\n"},
       {{"one"}, {"", "", "two"}},
       {"", ""},
       {}},
      {"a blank line comes out with the next line's first text", {"one\n\n", "t"}, {{"one"}, {""}}, {"", "t"}, {"t"}},
      {"blank lines before the answer are left out, carriage returns dropped",
       {"\r\n  \n", "first\r\n", "last\r"},
       {{}, {"first"}, {}},
       {"", "", "last"},
       {"last"}},
      {"a blank incomplete line is not an answer line", {"done\n  "}, {{"done"}}, {"  "}, {}},
  };
  for (const auto& c : cases) {
    AnswerLines lines;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      lines.append(c.chunks[i]);
      // Taking also removes the lines: "The quick brown fox" is expected after the second chunk
      // and nothing after the third.
      EXPECT_EQ(lines.take_complete(), c.complete[i]) << c.what << " #" << i;
      // Looking at the partial line does not consume it: "jumps" is seen here and still comes out
      // at the finish.
      EXPECT_EQ(lines.partial(), c.partial[i]) << c.what << " #" << i;
    }
    // Blank leftovers are discarded: both "done\n  " and the newlines after "two" finish with no
    // lines.
    EXPECT_EQ(lines.finish(), c.at_finish) << c.what;
    // The next answer starts afresh: its leading blank line is left out again.
    lines.append("\nnext\n");
    // Had the finish kept its state, the blank line would count as one between paragraphs and come
    // out before "next".
    EXPECT_EQ(lines.take_complete(), Lines{"next"}) << c.what;
  }
}

}  // namespace
}  // namespace mirvak::frontends::repl
