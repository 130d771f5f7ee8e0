// The reasoning filter over different splits of a streamed reply.
#include "frontends/repl/reasoning_filter.hpp"

#include <gtest/gtest.h>

namespace mirvak::frontends::repl {
namespace {

using Lines = std::vector<std::string>;

struct FilterCase {
  const char* what;
  std::vector<std::string> chunks;
  Lines while_streaming;  // printed by the chunks themselves
  Lines at_end;           // printed when the response ends
};

void append(Lines& to, Lines more) {
  for (auto& line : more) to.push_back(std::move(line));
}

TEST(ReasoningFilter, ChunkSplits) {
  const std::string filler(1013, 'b');
  const std::vector<FilterCase> cases = {
      {"an opening tag split across chunks",
       {"<thi", "nk>secret plan</th", "ink>\nAnswer line\n"},
       {"Answer line"},
       {}},
      {"reasoning closed without an opening tag prints only what follows",
       {"I should look at the file first\n", "then answer</think>", "The answer\n", "tail"},
       {"The answer"},
       {"tail"}},
      {"a hold of exactly 1024 bytes waits for the end of the response",
       {std::string(1023, 'a') + "\n"},
       {},
       {std::string(1023, 'a')}},
      {"the 1025th byte releases the hold",
       {"first line\n" + filler, "c"},
       {"first line"},
       {filler + "c"}},
      {"other tags are text",
       {"<b>bold</b> and <thinking>x</thinking>\n"},
       {},
       {"<b>bold</b> and <thinking>x</thinking>"}},
      {"a tag inside reasoning stays hidden",
       {"<think>a<b>c</think>d\n"},
       {"d"},
       {}},
      {"a comparison is not a tag, even without a closing bracket",
       {"if a < b then\n", "x <", " y\n"},
       {},
       {"if a < b then", "x < y"}},
      {"an unfinished '<' at the end of the response is text",
       {"<think>r</think>value <"},
       {},
       {"value <"}},
      {"reasoning only",
       {"<think>all of it is hidden", "</think>"},
       {},
       {}},
      {"blank lines and line ends are dropped",
       {"<think>r</think>one\r\n\n  \ntwo\n"},
       {"one", "two"},
       {}},
  };
  for (const auto& c : cases) {
    ReasoningFilter filter;
    Lines streamed;
    for (const auto& chunk : c.chunks) append(streamed, filter.push(chunk));
    EXPECT_EQ(streamed, c.while_streaming) << c.what;
    EXPECT_EQ(filter.end_response(/*await_next_start=*/false), c.at_end) << c.what;
  }
}

TEST(ReasoningFilter, AfterAResponseEndsTheNextStartIsHeldOnlyWhenAsked) {
  ReasoningFilter filter;
  EXPECT_TRUE(filter.awaiting_response_start());
  EXPECT_EQ(filter.end_response(/*await_next_start=*/false), Lines{});
  EXPECT_EQ(filter.push("shown at once\n"), Lines{"shown at once"});

  EXPECT_EQ(filter.end_response(/*await_next_start=*/true), Lines{});
  EXPECT_EQ(filter.push("held again\n"), Lines{});
  EXPECT_EQ(filter.end_response(/*await_next_start=*/true), Lines{"held again"});
}

TEST(ReasoningFilter, StateDoesNotLeakIntoTheNextResponse) {
  ReasoningFilter filter;
  EXPECT_EQ(filter.push("<think>never closed"), Lines{});
  EXPECT_EQ(filter.end_response(/*await_next_start=*/true), Lines{});
  // The next response is not inside reasoning any more, and its own closing tag is judged anew.
  EXPECT_EQ(filter.push("hidden</think>shown\n"), Lines{"shown"});
}

}  // namespace
}  // namespace mirvak::frontends::repl
