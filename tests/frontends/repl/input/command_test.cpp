// The escape-sequence parser, the local commands and the line decoder.
#include "frontends/repl/input/command.hpp"

#include <gtest/gtest.h>

#include "frontends/repl/terminal/csi_parser.hpp"
#include "support/expected/front_end_texts.hpp"

namespace mirvak::frontends::repl {
namespace {

using command::Command;

// Each row checks two things: the key after its last byte, and silence before it. For "\x1b[1;5C"
// the first five bytes must each give nullopt and only the C may answer, so a parser that decides
// too early fails here even if its final answer is right.
TEST(CsiParser, Sequences) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<EditKey> key;  // after the last byte; none while it goes on
  };
  // Passed marks a sequence broken off by a byte that is a key itself: in "\x1b[1\r" the carriage
  // return ends the sequence and still counts. Some literals are split because a hex escape takes
  // in every hex digit after it; "\x1b" followed directly by b would read as one escape too large
  // for a char.
  const std::vector<Case> cases = {
      {"up", "\x1b[A", EditKey::Up},
      {"down", "\x1b[B", EditKey::Down},
      {"right", "\x1b[C", EditKey::Right},
      {"left", "\x1b[D", EditKey::Left},
      {"home", "\x1b[H", EditKey::Home},
      {"end", "\x1b[F", EditKey::End},
      {"home as 1~", "\x1b[1~", EditKey::Home},
      {"delete as 3~", "\x1b[3~", EditKey::Delete},
      {"end as 4~", "\x1b[4~", EditKey::End},
      {"a modified arrow is not an editing key", "\x1b[1;5C", EditKey::Unrecognised},
      {"ESC O waits for its key", "\x1bO", std::nullopt},
      {"a function key as ESC O P", "\x1bOP", EditKey::Unrecognised},
      {"Alt with a letter comes as ESC and the letter: nothing binds it",
       "\x1b"
       "b",
       EditKey::Unrecognised},
      {"Alt with Backspace", "\x1b\x7f", EditKey::Unrecognised},
      {"Alt with a character of two bytes waits for the second", "\x1b\xC3", std::nullopt},
      {"Alt with a character of two bytes", "\x1b\xC3\xA9", EditKey::Unrecognised},
      {"Alt with a character of three bytes", "\x1b\xE6\x97\xA5", EditKey::Unrecognised},
      {"a character cut short after ESC: the byte is a key",
       "\x1b\xE6"
       "x",
       EditKey::Passed},
      {"a control key after an Esc is that key", "\x1b\r", EditKey::Passed},
      {"an Esc after an Esc starts again", "\x1b\x1b", EditKey::Passed},
      {"a control character ends a sequence and is a key", "\x1b[1\r", EditKey::Passed},
      {"ESC O then a control character", "\x1bO\r", EditKey::Passed},
      {"the opening paste bracket", "\x1b[200~", EditKey::PasteStart},
      {"the closing paste bracket", "\x1b[201~", EditKey::PasteEnd},
      {"an unknown final byte", "\x1b[Z", EditKey::Unrecognised},
      {"an intermediate byte abandons", "\x1b[ ", EditKey::Unrecognised},
      {"sixteen parameter bytes still collect", "\x1b[" + std::string(16, '1'), std::nullopt},
      {"the seventeenth abandons", "\x1b[" + std::string(17, '1'), EditKey::Unrecognised},
      {"still collecting", "\x1b[3", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh parser for each row, since rows such as "\x1b[3" stop in the middle of a sequence
    // and would leave their state to the next.
    CsiParser parser;
    std::optional<EditKey> last;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      // The cast keeps bytes from 0x80 up, such as 0xC3, positive where char is signed.
      last = parser.feed(static_cast<unsigned char>(c.bytes[i]));
      if (i + 1 < c.bytes.size()) {
        EXPECT_EQ(last, std::nullopt) << c.what << " byte " << i;
      }
    }
    EXPECT_EQ(last, c.key) << c.what;
  }
}

// Seventeen parameter bytes are one more than the parser collects, so the sequence is abandoned at
// the last 9. The same parser must then read ESC [ D as Left, with no reset call in between.
TEST(CsiParser, StartsOverAfterAnAbandonedSequence) {
  CsiParser parser;
  for (char c : std::string("\x1b[" + std::string(17, '9'))) (void)parser.feed(static_cast<unsigned char>(c));
  EXPECT_EQ(parser.feed(0x1b), std::nullopt);
  EXPECT_EQ(parser.feed('['), std::nullopt);
  EXPECT_EQ(parser.feed('D'), EditKey::Left);
}

// Blanks around the line are dropped and the first word must match exactly, case included. Text
// after /help is discarded, while a line that is no command comes back whole as Input, even when
// empty.
TEST(LocalCommands, Parse) {
  struct Case {
    std::string line;
    Command expected;
  };
  // The bytes EF BC 8F are the full-width slash U+FF0F, which counts as a slash.
  const std::vector<Case> cases = {
      {"/help", {Command::Kind::Help, ""}},
      {"/help me with this", {Command::Kind::Help, ""}},
      {"  /new  ", {Command::Kind::New, ""}},
      {"/exit", {Command::Kind::Exit, ""}},
      {"\xEF\xBC\x8F"
       "exit",
       {Command::Kind::Exit, ""}},
      {"\xEF\xBC\x8F"
       "help\xE3\x80\x80more",
       {Command::Kind::Help, ""}},  // ideographic space ends the word
      {"/HELP", {Command::Kind::Input, "/HELP"}},
      {"/Exit", {Command::Kind::Input, "/Exit"}},
      {"/exiting", {Command::Kind::Input, "/exiting"}},
      {"/goal ship it", {Command::Kind::Input, "/goal ship it"}},
      {"  hello there \t", {Command::Kind::Input, "hello there"}},
      {"", {Command::Kind::Input, ""}},
      {"   ", {Command::Kind::Input, ""}},
      {"help", {Command::Kind::Input, "help"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command::parse(c.line), c.expected) << c.line;
}

// The readers send these bytes and the router takes them (input_routing_test.cpp); the NUL keeps the
// word a user types from reading as the control.
TEST(LocalCommands, NewSessionControlIsOneNulAndTheWord) {
  EXPECT_EQ(kNewSessionControl[0], '\0');
  // Checked apart from the NUL: a view made from a plain C literal would stop at that first byte
  // and be empty.
  EXPECT_EQ(kNewSessionControl.substr(1), "mirvakcore:new-session");
}

// The whole text is compared, so a change of wording has to be made in both constants.
TEST(LocalCommands, HelpTextIsTheElevenLinesUsersRead) { EXPECT_EQ(kHelpText, test_support::expected::kReplHelp); }

TEST(DecodeLine, DropsOneLineEndAndReplacesInvalidBytes) {
  EXPECT_EQ(decode_line("hello\r\n"), "hello");
  EXPECT_EQ(decode_line("hello\n"), "hello");
  EXPECT_EQ(decode_line("hello\r"), "hello");
  // "\r\n" is one line end, but "\n\n" is two, so one stays.
  EXPECT_EQ(decode_line("hello\n\n"), "hello\n");
  // With nothing left after the line end there is no line, rather than an empty one.
  EXPECT_EQ(decode_line("\n"), std::nullopt);
  EXPECT_EQ(decode_line(""), std::nullopt);
  // The invalid byte FF becomes U+FFFD, written EF BF BD in UTF-8, and its neighbours survive.
  EXPECT_EQ(decode_line("a\xff"
                        "b\n"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace mirvak::frontends::repl
