// Journal lines read straight from the text against the same lines read through the node tree: every
// kind the journal writes, hand-made forms around them, and every one-byte change of the written lines.
#include "kernel/model/journal_entry.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/json/value_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::kernel::model::direct_reading_test {
namespace {

const std::string kLineTxn = "0b6f1c2e-8d3a-4f5b-9c7d-1e2f3a4b5c6d";

std::string entry_line(const std::string& payload, const std::string& stats = "null") {
  return R"({"txn_id":")" + kLineTxn + R"(","stats_delta":)" + stats + R"(,"payload":)" + payload + "}";
}

// Every alternative of a union, default-constructed, as an entry payload.
template <class Union, class Variant>
void add_every_kind(std::vector<EntryPayload>& out) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.push_back(EntryPayload(Union(std::variant_alternative_t<I, Variant>{}))), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// One line of every kind the journal writes, as the journal writes it.
std::vector<std::string> written_lines() {
  std::vector<EntryPayload> payloads;
  payloads.emplace_back(Message::user("caf\xc3\xa9 \"quoted\" \\ new\nline \xf0\x9f\x98\x80 tab\t \x7f"));
  payloads.emplace_back(Message::assistant("", {{"call-1", "function", {"bash", R"({"command":"ls"})"}}}));
  payloads.emplace_back(Message::tool("call-1", "bash", "out"));
  AssistantToolCalls terminal;
  terminal.call_id = "call-1";
  terminal.name = "bash";
  terminal.args = nlohmann::json{{"z", {1, -2, 2.5, nullptr, true}}, {"a", "\xe6\x97\xa5"}};
  terminal.ts = 18446744073709551615ull;
  terminal.result = std::string("r\x01");
  terminal.projects_tool_message = true;
  ToolExecutionReceipt receipt;
  receipt.execution_id = "exec-1";
  receipt.turn = 4294967295u;
  receipt.action_prepared_txn_id = kLineTxn;
  receipt.outcome = ToolExecutionOutcome::Completed;
  terminal.execution = receipt;
  payloads.emplace_back(terminal);
  add_every_kind<JournalMetaFull, JournalMetaVariant>(payloads);
  add_every_kind<InteractionFact, InteractionFactVariant>(payloads);
  add_every_kind<AuditEvent, AuditEventVariant>(payloads);
  StatsDelta stats;
  stats.turns = 4294967295u;
  stats.dropped_messages = 18446744073709551615ull;
  stats.action_rejections = 1;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const JournalEntryFull entry{kLineTxn, i % 2 == 0 ? std::optional<StatsDelta>(stats) : std::nullopt, payloads[i]};
    lines.push_back(*json::to_json(entry));
  }
  return lines;
}

// Forms the writer never makes but a reader meets: reordered, escaped, positional, at the limits,
// and wrong in every way the tree reader tells apart.
std::vector<std::string> hand_lines() {
  std::vector<std::string> out = {
      entry_line(R"({"ro\u006ce":"user","content":"caf\u00e9 \ud83d\ude00 \/ \b\f\r"})"),
      entry_line(R"({"role":"user","content":"\ud83d"})"),
      entry_line(R"({"role":"user","content":"\udc00"})"),
      entry_line("{\"role\":\"user\",\"content\":\"\xff\"}"),
      entry_line("{\"role\":\"user\",\"content\":\"\xc3\"}"),
      entry_line(R"({"role":"user","role":"user"})"),
      entry_line(R"({"role":"user","content":null,"name":null,"extra":[1,{"a":[]}]})"),
      entry_line(R"({"role":null})"),
      entry_line(R"({"role":5,"type":"turn_start","turn":1,"ts":2})"),
      entry_line(R"({"turn":1,"ts":2,"type":"turn_start"})"),
      entry_line(R"({"type":"turn_start","type":"turn_start","turn":1,"ts":2})"),
      entry_line(R"({"type":"turn_start","turn":1,"ts":2,"type":"turn_end"})"),
      entry_line(R"({"type":2,"turn":1,"ts":2})"),
      entry_line(R"({"type":99,"turn":1,"ts":2})"),
      entry_line(R"({"type":"no_such_kind","turn":1,"ts":2})"),
      entry_line(R"({"type":"context_epoch_checkpoint"})"),
      entry_line(R"({"type":"turn_start","turn":4294967295,"ts":18446744073709551615})"),
      entry_line(R"({"type":"turn_start","turn":4294967296,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":1,"ts":18446744073709551616})"),
      entry_line(R"({"type":"turn_start","turn":-1,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":-0,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":1.0,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":1e2,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":01,"ts":1})"),
      entry_line(R"({"type":"turn_start","turn":1,"ts":1e400})"),
      entry_line(R"({"type":"turn_start","turn":1,"ts":1e-400})"),
      entry_line(R"(["turn_start",1,2])"),
      entry_line(R"(["turn_start",1,2,3])"),
      entry_line(R"({"type":"goal_cleared","goal_id":"g","ts":2})"),
      entry_line(R"({"type":"goal_status_changed","goal_id":"g","status":{"paused":null},"ts":2})"),
      entry_line(R"({"type":"goal_status_changed","goal_id":"g","status":1,"ts":2})"),
      entry_line(R"({"call_id":"c","name":"bash","args":{"b":1,"a":2,"b":3},"ts":3,"result":null})"),
      entry_line(R"({"call_id":"c","name":"bash","args":{},"ts":"late"})"),
      entry_line(R"({"execution":{"execution_id":"e","outcome":"Completed","action_prepared_txn_id":)"
                 R"("0B6F1C2E8D3A4F5B9C7D1E2F3A4B5C6D"},"call_id":"c","name":"n","args":null,"ts":1})"),
      entry_line(R"({"execution":{"execution_id":"e","outcome":"Completed","action_prepared_txn_id":"x"},)"
                 R"("call_id":"c","name":"n","args":null,"ts":1})"),
      entry_line(R"({"turn":1,"byte_count":77})"),
      entry_line(R"({"turn":1,"byte_count":1.5})"),
      entry_line(R"({"type":"future_kind","turn":1,"byte_count":5})"),
      entry_line(R"({})"),
      entry_line(R"([])"),
      entry_line(R"("text")"),
      entry_line(R"(null)"),
      entry_line(R"({"role":"user"})", R"({"turns":1,"tool_calls":2,"tool_errors":3,"llm_errors":4,)"
                                       R"("total_tokens":5,"cached_tokens":6})"),
      entry_line(R"({"role":"user"})", "[1,2,3,4,5,6]"),
      entry_line(R"({"role":"user"})", "[1,2,3,4,5]"),
      entry_line(R"({"role":"user"})", R"({"turns":1})"),
      entry_line(R"({"role":"user"})", R"({"turns":null})"),
      R"([")" + kLineTxn + R"(",null,{"role":"user"}])",
      R"({"txn_id":"{0B6F1C2E-8D3A-4F5B-9C7D-1E2F3A4B5C6D}","stats_delta":null,"payload":{"role":"user"}})",
      R"({"txn_id":"not-a-uuid","stats_delta":null,"payload":{"role":"user"}})",
      R"({"txn_id":7,"stats_delta":null,"payload":{"role":"user"}})",
      R"({"stats_delta":null,"payload":{"role":"user"}})",
      R"({"payload":{"role":"user"},"stats_delta":null,"txn_id":")" + kLineTxn + R"("})",
      " \r\n\t" + entry_line(R"({ "role" : "user" , "content" : "x" })") + " \n",
      entry_line(R"({"role":"user"})") + "x",
      entry_line(R"({"role":"user",})"),
      entry_line(R"({"role":"user"} )") + "}",
      "",
      "   ",
  };
  // Nesting up to the parser's limit and past it, inside a free-form value.
  for (const int depth : {126, 127, 128, 200}) {
    const std::string args =
        std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    out.push_back(entry_line(R"({"call_id":"c","name":"n","args":)" + args + R"(,"ts":1})"));
  }
  return out;
}

// The direct reading gives exactly what the tree reading gives; returns whether the tree reader read
// it. Each failure names the text, so the many calls of the one-byte changes need no scoped trace.
bool expect_same_reading(const std::string& text) {
  auto tree = json::from_json<JournalEntryFull>(text);
  auto direct = json::from_json_direct<JournalEntryFull>(text);
  EXPECT_EQ(direct.has_value(), tree.has_value())
      << (tree ? direct.error().message : tree.error().message) << "\n  in: " << text;
  if (direct.has_value() != tree.has_value()) return tree.has_value();
  if (tree) {
    EXPECT_EQ(*direct, *tree) << text;
    EXPECT_EQ(*json::to_json(*direct), *json::to_json(*tree)) << text;
  } else {
    EXPECT_EQ(direct.error().message, tree.error().message) << text;
    EXPECT_EQ(direct.error().line, tree.error().line) << text;
    EXPECT_EQ(direct.error().column, tree.error().column) << text;
  }
  return tree.has_value();
}

// How the reading straight from the text ends, without the tree reader behind it.
json::DirectRead direct_only(const std::string& text, JournalEntryFull& out) {
  json::TextCursor c(text);
  const json::DirectRead got = json::read_direct(c, out);
  return got == json::DirectRead::kRead && !c.at_end() ? json::DirectRead::kGiveUp : got;
}

TEST(JournalEntryDirectTest, WrittenLinesReadTheSameWithoutTheTree) {
  std::size_t direct = 0;
  for (const std::string& text : written_lines()) {
    SCOPED_TRACE(text);
    expect_same_reading(text);
    // A kind left default has empty UUID texts, which no reader takes.
    const auto tree = json::from_json<JournalEntryFull>(text);
    if (!tree) continue;
    // What reads at all is read without falling back to the tree, laid out or not.
    for (const std::string& form : {text, json::pretty_json(text)}) {
      JournalEntryFull entry;
      ASSERT_EQ(direct_only(form, entry), json::DirectRead::kRead) << form;
      EXPECT_EQ(entry, *tree);
      ++direct;
    }
  }
  EXPECT_GT(direct, 80u);
}

TEST(JournalEntryDirectTest, HandMadeLinesReadTheSame) {
  for (const std::string& text : hand_lines()) {
    SCOPED_TRACE(text);
    expect_same_reading(text);
  }
}

TEST(JournalEntryDirectTest, EveryOneByteChangeReadsTheSame) {
  // Deleting, doubling or replacing any byte of a written line: almost all such lines fail, and they
  // must fail with the tree reader's error; the few that still read must read alike.
  std::size_t read = 0;
  std::size_t failed = 0;
  for (const std::string& text : written_lines()) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::vector<std::string> changed;
      changed.push_back(text.substr(0, at) + text.substr(at + 1));
      changed.push_back(text.substr(0, at + 1) + text.substr(at));
      for (const char c : {' ', '"', '\\', '}', ']', ',', '0', 'n'}) {
        std::string replaced = text;
        replaced[at] = c;
        changed.push_back(std::move(replaced));
      }
      for (const std::string& t : changed) {
        (expect_same_reading(t) ? read : failed)++;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(read, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace mirvak::kernel::model::direct_reading_test
