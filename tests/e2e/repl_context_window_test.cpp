// A model server whose context is smaller than the session: the side chat and a goal keep working
// in every session the main conversation works in, a refusal names the setting that mends it, and a
// prompt the model no longer sees is told. Input piped; the test server refuses a prompt past its
// context as a real one does.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class ReplContextWindow : public ReplFixture {
 protected:
  ProgramResult piped(std::string input, ProgramOptions opts = {}) const {
    if (opts.timeout_seconds == 60) opts.timeout_seconds = 120;
    return line_repl(std::move(input), std::move(opts));
  }

  // Turns the sessions' event logs say have ended.
  std::size_t turns_finished() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) {
      n += occurrences(read_file(e.path() / "log.jsonl"), "\"type\":\"turn_finished\"");
    }
    return n;
  }

  // Whether any message of chat request `i` is a tool result.
  bool holds_tool_result(std::size_t i) const {
    for (const auto& message : sent_messages(i)) {
      if (message.value("role", "") == "tool") return true;
    }
    return false;
  }
  bool holds_content(std::size_t i, const std::string& text) const {
    for (const auto& message : sent_messages(i)) {
      if (message.contains("content") && message["content"].is_string() && message["content"] == text) return true;
    }
    return false;
  }
};

// A goal's turn whose outputs did not fit the context pauses the goal; resumed, its next turn goes on
// without them, as the next prompt does, instead of failing before it asks the model. After outputs
// that fit it goes on with them by itself.
TEST_F(ReplContextWindow, AGoalGoesOnAfterOutputsTheContextCannotHold) {
  struct Case {
    const char* name;
    int calls;
    int bytes;
    bool overflows;
  };
  // The control first: a case that fails leaves replies in the script.
  for (const Case& c : {Case{"outputs that fit", 2, 100, false}, Case{"outputs that do not fit", 30, 40000, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    push_calls(c.calls, c.bytes);
    // The turn that fits answers after its calls; the goal's next turn answers plainly and settles.
    if (!c.overflows) server.push(test_support::streamed_text_answer("Read them."));
    server.push(test_support::streamed_text_answer("Went on."));
    ProgramOptions opts;
    // The goal's second turn has ended, whether it asked the model or not.
    const auto shown = shown_of(opts);
    if (c.overflows) {
      opts.stdin_later.emplace_back([shown] { return shown->has("[goal] paused: its turn failed ("); },
                                    "/goal resume\n");
    }
    opts.stdin_later.emplace_back([shown] { return shown->has("turn 2 end "); }, "/goal clear\n/exit\n");
    auto r = piped("/goal read every output\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The failure's own row, and the goal's pause naming it.
    EXPECT_EQ(occurrences(r.out, "cannot fit its locked request and newest complete exchange"), c.overflows ? 2u : 0u)
        << r.out;
    EXPECT_EQ(occurrences(r.out, "[goal] paused: its turn failed (internal: config: context strategy success-64k-v1 "
                                 "cannot fit its locked request"),
              c.overflows ? 1u : 0u)
        << r.out;
    EXPECT_NE(r.out.find("Went on."), std::string::npos) << r.out;
    const std::size_t requests = c.overflows ? 2 : 3;
    ASSERT_EQ(server.chat_requests().size(), base + requests) << r.out;
    const std::size_t last = base + requests - 1;
    // What did not fit is out of the goal's next request; what fitted is in it.
    EXPECT_EQ(holds_tool_result(last), !c.overflows) << sent_messages(last).dump().substr(0, 400);
  }
}

// The first side question after a turn whose outputs did not fit the context leaves that turn out whole,
// its outputs as the main conversation's next request does and its prompt with them, so a server with a
// real limit answers it; after outputs that fit they are in it.
TEST_F(ReplContextWindow, ASideQuestionAfterOutputsTheContextCannotHoldLeavesThemOut) {
  server.set_context_size(65536);
  struct Case {
    const char* name;
    int calls;
    int bytes;
    bool overflows;
  };
  for (const Case& c : {Case{"outputs that fit", 2, 100, false}, Case{"outputs that do not fit", 30, 40000, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    push_calls(c.calls, c.bytes);
    if (!c.overflows) server.push(test_support::streamed_text_answer("Read them."));
    server.push(test_support::text_answer("Side answer."));
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {
        {[this] { return turns_finished() >= 1; }, "/side what did they say?\n"},
        {[shown] { return shown->has("[side] Side answer.") || shown->has("[side] failed"); }, "/exit\n"}};
    auto r = piped("read every output\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("[side] failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[side] Side answer."), std::string::npos) << r.out;
    const std::size_t requests = c.overflows ? 2 : 3;
    ASSERT_EQ(server.chat_requests().size(), base + requests) << r.out;
    const std::size_t side = base + requests - 1;
    EXPECT_EQ(server.chat_requests()[side].status, 200);
    EXPECT_EQ(holds_content(side, "read every output"), !c.overflows);
    EXPECT_EQ(holds_tool_result(side), !c.overflows) << sent_messages(side).dump().substr(0, 400);
  }
}

// A side question after an answered exchange and a turn whose outputs did not fit: the side request leaves
// out that turn whole, its prompt too, and keeps the answered exchange before it; the row says it was the
// turn without an answer, not the oldest messages. After outputs that fit nothing is left out or said.
TEST_F(ReplContextWindow, ASideQuestionAfterAnOverflowKeepsWholeExchangesAndSaysWhatItLeftOut) {
  server.set_context_size(65536);
  struct Case {
    const char* name;
    int bytes;
    bool overflows;
  };
  for (const Case& c : {Case{"outputs that fit", 100, false}, Case{"outputs that do not fit", 40000, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    server.push(test_support::streamed_text_answer("First answer."));
    push_calls(30, c.bytes);
    if (!c.overflows) server.push(test_support::streamed_text_answer("Read them."));
    server.push(test_support::text_answer("Side answer."));
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {
        {[this] { return turns_finished() >= 2; }, "/side what was said?\n"},
        {[shown] { return shown->has("[side] Side answer.") || shown->has("[side] failed"); }, "/exit\n"}};
    auto r = piped("earlier 0\nread every output\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[side] Side answer."), std::string::npos) << r.out;
    const std::size_t requests = c.overflows ? 3 : 4;
    ASSERT_EQ(server.chat_requests().size(), base + requests) << r.out;
    const std::size_t side = base + requests - 1;
    EXPECT_EQ(server.chat_requests()[side].status, 200);
    // The answered exchange stays whole; the turn without an answer goes whole.
    EXPECT_TRUE(holds_content(side, "earlier 0"));
    EXPECT_TRUE(holds_content(side, "First answer."));
    EXPECT_EQ(holds_content(side, "read every output"), !c.overflows);
    EXPECT_EQ(holds_tool_result(side), !c.overflows) << sent_messages(side).dump().substr(0, 400);
    // Its prompt, the call request and the 30 outputs.
    const std::string row =
        "[mirvak] this side chat's model no longer sees the turn without an answer (32 messages) of the main "
        "conversation: they do not fit its context beside the rest";
    EXPECT_EQ(occurrences(r.out, row), c.overflows ? 1u : 0u) << r.out;
    EXPECT_EQ(r.out.find("no longer sees the oldest"), std::string::npos) << r.out;
  }
}

// A window that cannot hold one exchange beside mirvak's instructions, its tools and the answer's room is
// refused as the REPL starts, before any request, naming settings; each of them, typed as named, starts a
// session that answers. One token more of answer room than named is refused again.
TEST_F(ReplContextWindow, AWindowThatCannotHoldOneExchangeIsRefusedAtStartNamingSettingsThatWork) {
  const auto configure = [&](const std::string& limits) {
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() + "\"\n" + limits,
               0600);
  };
  // The number after `before` in `text`, up to the next space.
  const auto number_after = [](const std::string& text, const std::string& before) -> std::string {
    const auto at = text.find(before);
    if (at == std::string::npos) return "";
    const auto from = at + before.size();
    return text.substr(from, text.find(' ', from) - from);
  };
  configure("context_window_tokens = 8192\n");
  const std::size_t base = server.chat_requests().size();
  auto refused = piped("hello\n/exit\n");
  const std::string said = refused.err + refused.out;
  EXPECT_NE(refused.exit_code, 0) << said;
  EXPECT_NE(said.find("error: provider context window 8192 cannot reserve "), std::string::npos) << said;
  EXPECT_EQ(server.chat_requests().size(), base) << said;
  const std::string profile = " in [providers.local] in ~/.mirvak/config.toml to ";
  const std::string output = number_after(said, "set max_output_tokens" + profile);
  const std::string window = number_after(said, "or context_window_tokens" + profile);
  ASSERT_FALSE(output.empty()) << said;
  ASSERT_FALSE(window.empty()) << said;

  struct Case {
    std::string limits;
    bool answered;
  };
  for (const Case& c : {Case{"context_window_tokens = 8192\nmax_output_tokens = " + output + "\n", true},
                        Case{"context_window_tokens = " + window + "\n", true},
                        Case{"context_window_tokens = 8192\nmax_output_tokens = " + std::to_string(std::stoul(output) + 1) +
                                 "\n",
                             false}}) {
    SCOPED_TRACE(c.limits);
    fs::remove_all(home / "sessions");
    configure(c.limits);
    const std::size_t before = server.chat_requests().size();
    if (c.answered) server.push(test_support::streamed_text_answer("Hello back."));
    auto r = piped("hello\n/exit\n");
    EXPECT_EQ(r.exit_code == 0, c.answered) << r.err << r.out;
    EXPECT_EQ(r.out.find("Hello back.") != std::string::npos, c.answered) << r.err << r.out;
    EXPECT_EQ((r.err + r.out).find("cannot hold one exchange") == std::string::npos, c.answered) << r.err << r.out;
    EXPECT_EQ(server.chat_requests().size(), before + (c.answered ? 1 : 0)) << r.err << r.out;
  }
}

// A window too small for one exchange is refused in its fixed words first, with a way out naming the
// settings in force where they are typed: the profile's, or [context]'s under a budget tier and an output
// reserve, in the file whose value wins (a project file's over the user's). Each way out, typed as named in
// the file named, gives a session that answers; the unchanged settings are refused again.
TEST_F(ReplContextWindow, AWindowRefusalSaysItsFixedWordsAndEachWayOutWorksWhereItIsNamed) {
  // file ("user" or "project") -> table -> key -> value as written in TOML
  using Files = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;
  const fs::path project_file = workspace / ".mirvak" / "config.toml";
  const auto file_of = [&](const std::string& named) {
    return named == "~/.mirvak/config.toml" ? std::string("user") : named == project_file.string() ? "project" : "";
  };
  const auto write_files = [&](Files files) {
    files["user"]["providers.local"]["model"] = "\"vendor/test-model\"";
    files["user"]["providers.local"]["base_url"] = "\"" + server.base_url() + "\"";
    fs::remove(project_file);
    for (const auto& [file, tables] : files) {
      std::string text;
      for (const auto& [table, keys] : tables) {
        text += "[" + table + "]\n";
        for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
      }
      root.write(file == "user" ? ".mirvak/config.toml" : "ws/.mirvak/config.toml", text, 0600);
    }
  };
  struct Case {
    const char* name;
    Files files;
    const char* refused_at;          // the row the refusal is in: at start, or the first prompt's failure
    std::string words;               // the fixed words, up to the overhead
    std::vector<std::string> named;  // each way out's setting and where it is typed, in order
  };
  const std::vector<Case> cases = {
      {"a window of 8000 and an answer of 7000",
       {{"user", {{"providers.local", {{"context_window_tokens", "8000"}, {"max_output_tokens", "7000"}}}}}},
       "error: ",
       "provider context window 8000 cannot reserve ",
       {"max_output_tokens in [providers.local] in ~/.mirvak/config.toml",
        "context_window_tokens in [providers.local] in ~/.mirvak/config.toml"}},
      {"a budget tier and an output reserve",
       {{"user", {{"context", {{"budget_tier", "\"T16k\""}, {"output_reserve_tokens", "15000"}}}}}},
       "internal: config: ",
       "provider context window 16384 cannot reserve ",
       {"output_reserve_tokens in [context] in ~/.mirvak/config.toml",
        "budget_tier in [context] in ~/.mirvak/config.toml"}},
      {"an answer set in the project file",
       {{"user", {{"providers.local", {{"context_window_tokens", "8000"}, {"max_output_tokens", "1000"}}}}},
        {"project", {{"providers.local", {{"max_output_tokens", "7000"}}}}}},
       "error: ",
       "provider context window 8000 cannot reserve ",
       {"max_output_tokens in [providers.local] in " + project_file.string(),
        "context_window_tokens in [providers.local] in ~/.mirvak/config.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    write_files(c.files);
    const std::size_t base = server.chat_requests().size();
    auto refused = piped("hello\n/exit\n");
    const std::string said = refused.err + refused.out;
    EXPECT_EQ(server.chat_requests().size(), base) << said;
    // Each case says what it gets wrong.
    const auto at = said.find(c.refused_at + c.words);
    if (at == std::string::npos) {
      ADD_FAILURE() << said;
      continue;
    }
    const std::string row = said.substr(at, said.find('\n', at) - at);
    // "...output tokens; set A to N or less, or B to M or more where ..."
    const auto set = row.find(" output tokens; set ");
    ASSERT_NE(set, std::string::npos) << row;
    std::vector<std::string> ways;
    std::string rest = row.substr(set + 20);
    for (auto cut = rest.find(", or "); cut != std::string::npos; cut = rest.find(", or ")) {
      ways.push_back(rest.substr(0, cut));
      rest = rest.substr(cut + 5);
    }
    ways.push_back(rest);
    ASSERT_EQ(ways.size(), c.named.size()) << row;
    for (std::size_t i = 0; i < ways.size(); ++i) {
      SCOPED_TRACE(ways[i]);
      ASSERT_TRUE(ways[i].starts_with(c.named[i] + " to ")) << row;
      // Typed as named: the value in the table of the file named.
      const std::string setting = c.named[i].substr(0, c.named[i].find(' '));
      const auto table_at = c.named[i].find(" in [") + 5;
      const std::string table = c.named[i].substr(table_at, c.named[i].find(']') - table_at);
      const std::string file = file_of(c.named[i].substr(c.named[i].find("] in ") + 5));
      ASSERT_FALSE(file.empty()) << c.named[i];
      std::string value = ways[i].substr(c.named[i].size() + 4);
      value = value.substr(0, value.find(' '));
      Files followed = c.files;
      followed[file][table][setting] = value;
      write_files(followed);
      fs::remove_all(home / "sessions");
      const std::size_t before = server.chat_requests().size();
      server.push(test_support::streamed_text_answer("Hello back."));
      auto r = piped("hello\n/exit\n");
      EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
      EXPECT_NE(r.out.find("Hello back."), std::string::npos) << r.err << r.out;
      EXPECT_EQ(server.chat_requests().size(), before + 1) << r.err << r.out;
    }
  }
}

// A server whose context is smaller than a prompt refuses it with its own words; the failure then
// names the setting that mends it, after the model error's text. The next prompt says, once, that the
// model no longer sees the refused one; after a prompt that was answered nothing is said.
TEST_F(ReplContextWindow, ARefusalPastTheServersContextNamesTheSettingAndTheLeftOutPrompt) {
  server.set_context_size(5000);
  const std::string long_prompt = "summarise " + std::string(12000, 'x');
  struct Case {
    const char* name;
    std::string first;
    bool refused;
  };
  for (const Case& c : {Case{"a prompt within it", "hello there", false},
                        Case{"a prompt past the server's context", long_prompt, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    if (!c.refused) server.push(test_support::streamed_text_answer("Hello."));
    server.push(test_support::streamed_text_answer("Second answer."));
    server.push(test_support::streamed_text_answer("Third answer."));
    auto r = piped(c.first + "\nwhat now?\nand then?\n/exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.chat_requests().size(), base + 3) << r.out;
    EXPECT_NE(r.out.find("Third answer."), std::string::npos) << r.out;
    const std::string setting =
        "; the model server's context (5000 tokens) is smaller than the requests mirvak packs: set "
        "context_window_tokens in the provider profile in config.toml ([providers.<name>]) to 5000";
    const std::string left_out = "[mirvak] the model no longer sees your earlier prompt \"summarise xxx";
    if (c.refused) {
      const auto error = r.out.find("permanent status 400");
      ASSERT_NE(error, std::string::npos) << r.out;
      const auto row_end = r.out.find('\n', error);
      const std::string row = r.out.substr(error, row_end - error);
      EXPECT_NE(row.find("; server message: request ("), std::string::npos) << row;
      EXPECT_NE(row.find("exceeds the available context size (5000 tokens), try increasing it" + setting),
                std::string::npos)
          << row;
      EXPECT_EQ(occurrences(r.out, left_out), 1u) << r.out;
      EXPECT_LT(r.out.find(left_out), r.out.find("Second answer.")) << r.out;
      EXPECT_FALSE(holds_content(base + 1, c.first));
    } else {
      EXPECT_EQ(r.out.find("permanent status"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("context_window_tokens"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("no longer sees your earlier prompt"), std::string::npos) << r.out;
      EXPECT_TRUE(holds_content(base + 1, c.first));
    }
  }
}

// A prompt whose turn failed is named as it was typed when the next prompt leaves it out of the model's
// view, a long one too, which the history keeps as a projection of its stored content.
TEST_F(ReplContextWindow, ALeftOutPromptIsNamedAsTyped) {
  for (const std::string& first : {std::string("summarise the log"), "summarise " + std::string(30000, 'x')}) {
    SCOPED_TRACE(first.size());
    fs::remove_all(home / "sessions");
    server.push(test_support::Reply::error(400, R"({"error":{"message":"the request is malformed"}})"));
    server.push(test_support::streamed_text_answer("Second answer."));
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {{[this] { return turns_finished() >= 1; }, "what now?\n"},
                        {[shown] { return shown->has("Second answer."); }, "/exit\n"}};
    auto r = piped(first + "\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string named = "[mirvak] the model no longer sees your earlier prompt \"summarise ";
    const auto at = r.out.find(named);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
    const std::string row = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(row.find(first.substr(0, 17)), std::string::npos) << row;
    EXPECT_EQ(row.find("blob"), std::string::npos) << row;
    EXPECT_NE(row.find("\": its turn ended without an answer; type it again to ask it"), std::string::npos) << row;
  }
}

// The setting the refusal names mends it: with context_window_tokens at the server's size a session
// whose history outgrows the server's context is answered to its end; without it the server refuses.
TEST_F(ReplContextWindow, TheSettingTheRefusalNamesMendsIt) {
  server.set_context_size(8192);
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "context_window_tokens set" : "no context_window_tokens");
    fs::remove_all(home / "sessions");
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() + "\"\n" +
                   (set ? "context_window_tokens = 8192\nmax_output_tokens = 1024\n" : ""),
               0600);
    const std::size_t base = server.chat_requests().size();
    std::string input;
    for (int i = 0; i < 6; ++i) {
      server.push(test_support::streamed_text_answer(std::string(1, static_cast<char>('A' + i)) +
                                                     std::string(4000, 'a')));
      input += "part " + std::to_string(i) + "\n";
    }
    // Then a side question over all of it, in the same window.
    server.push(test_support::text_answer("Side answer."));
    ProgramOptions opts;
    opts.stdin_later = {{[this] { return turns_finished() >= 6; }, "/side what came before?\n"},
                        {[this, base] { return server.chat_requests().size() >= base + 7; }, "/exit\n"}};
    auto r = piped(input, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("[side] Side answer.") != std::string::npos, set) << r.out;
    std::size_t refused = 0;
    const auto sent = server.chat_requests();
    for (std::size_t i = base; i < sent.size(); ++i) refused += sent[i].status == 400 ? 1 : 0;
    if (set) {
      EXPECT_EQ(sent.size(), base + 7) << r.out;
      EXPECT_EQ(refused, 0u) << r.out;
      EXPECT_EQ(r.out.find("permanent status 400"), std::string::npos) << r.out;
    } else {
      EXPECT_GT(refused, 0u) << r.out;
      EXPECT_NE(r.out.find("set context_window_tokens in the provider profile in config.toml ([providers.<name>]) "
                           "to 8192"),
                std::string::npos)
          << r.out;
    }
  }
}

// A side question in a session whose history is past the window the main conversation is packed to:
// its request leaves out the oldest exchanges of that history whole, so a server with a real limit
// answers it, and a row says so once. A short session's side request holds all of it
// and says nothing.
TEST_F(ReplContextWindow, ASideQuestionInALongSessionIsPackedToTheMainWindow) {
  // Each main request fits the server; the whole history does not (about 45,000 of its tokens).
  server.set_context_size(40000);
  const std::string big(90000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool cut;
  };
  for (const Case& c : {Case{"a short session", {"First answer.", "Second answer."}, false},
                        Case{"a long session", {"A" + big, "B" + big}, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    for (const auto& answer : c.answers) server.push(test_support::streamed_text_answer(answer));
    server.push(test_support::text_answer("First side answer."));
    server.push(test_support::text_answer("Second side answer."));
    ProgramOptions opts;
    opts.stdin_later = {{[this] { return turns_finished() >= 2; }, "/side what was said?\n"},
                        {[this, base] { return server.chat_requests().size() >= base + 3; }, "and before that?\n"},
                        {[this, base] { return server.chat_requests().size() >= base + 4; }, "/exit\n"}};
    auto r = piped("earlier 0\nearlier 1\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("[side] failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[side] First side answer."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[side] Second side answer."), std::string::npos) << r.out;
    ASSERT_EQ(server.chat_requests().size(), base + 4) << r.out;
    const std::string note =
        "[mirvak] this side chat's model no longer sees the oldest 2 messages of the main conversation: they do "
        "not fit its context beside the rest";
    for (const std::size_t i : {base + 2, base + 3}) {
      SCOPED_TRACE("side request " + std::to_string(i));
      EXPECT_EQ(server.chat_requests()[i].status, 200);
      // The oldest exchange goes whole: never a prompt without its answer.
      EXPECT_EQ(holds_content(i, "earlier 0"), !c.cut);
      EXPECT_EQ(holds_content(i, c.answers[0]), !c.cut);
      EXPECT_TRUE(holds_content(i, "earlier 1"));
      EXPECT_TRUE(holds_content(i, c.answers[1]));
    }
    EXPECT_EQ(occurrences(r.out, note), c.cut ? 1u : 0u) << r.out;
    if (c.cut) {
      EXPECT_LT(r.out.find(note), r.out.find("[side] First side answer.")) << r.out;
    }
  }
}

}  // namespace
}  // namespace mirvak::e2e
