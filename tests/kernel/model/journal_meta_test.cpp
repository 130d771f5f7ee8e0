// Journal meta records: every kind's exact line, the tag rules and the reading defaults.
#include "kernel/model/journal_meta.hpp"

#include "kernel/model/journal_entry.hpp"

#include "kernel/json/json.hpp"
#include "sample_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

using samples::kD;
using samples::kUuid;

// Key order and empty lists are part of the expected bytes, because this object is embedded in
// lines that must be written back unchanged. Adjacent literals are joined with nothing between
// them, so each piece carries its own comma.
std::string checkpoint_json() {
  return R"({"schema_version":2,"strategy_digest":"s","capability_snapshot_digest":"","projection_input_digest":"",)"
         R"("checkpoint_id":"c","checkpoint_txn_id":"t","epoch":1,"source_message_id":"m",)"
         R"("replacement_message_ids":["a"],"progress_task_ids":[],"key_decision_refs":[],)"
         R"("user_constraint_message_ids":[],"inspected_paths":[],"changed_paths":[],"verification_refs":[],)"
         R"("open_failure_refs":[],"next_actions":[],"critical_refs":[],"content_blob_refs":[],)"
         R"("semantic_event_refs":[{"event_id":"e","content_digest":"x"}]})";
}

// The null sha256 stays in the output as an explicit key. The receipt keeps 9 bytes from a source
// of 3 and still has to read, so these counts are not compared with each other on reading.
std::string audit_json() {
  return R"({"schema_version":1,"runtime_checkpoint_id":"r","source_epoch":1,"target_epoch":2,)"
         R"("runtime_checkpoint_digest":"a","strategy_policy_digest":"b","world_state_digest":"c",)"
         R"("replacement_projection_digest":"d","journal_head":"h","workspace_snapshot_digest":"w",)"
         R"("serialized_prefix_digest":"p","typed_refs":[{"kind":"next_action","event_id":"e","source_digest":"s"}],)"
         R"("field_receipts":[{"field":"f","source_items":1,"kept_items":1,"source_bytes":3,"kept_bytes":9}],)"
         R"("narrative_disposition":{"status":"absent","sha256":null,"bytes":0},"projection_bytes":10,)"
         R"("projection_digest":"z"})";
}

// The event's kind is an object with its own tag, event_type, and that object has a further plain
// key named kind. An unset before_digest is written as null and an empty content_digest as an
// empty string.
std::string semantic_event_json() {
  return R"({"schema_version":1,"event_id":"ev","source":"kernel","authority":"event_fact",)"
         R"("kind":{"event_type":"artifact_observed","kind":"changed","repository_id":"repo",)"
         R"("relative_path":"src/a.rs","before_digest":null,"after_digest":")" +
         kD + R"(","workspace_snapshot_digest":")" + kD + R"("},"content_digest":""})";
}

// The sizes agree with each other: 4 prefix bytes, 4 suffix bytes and 2 omitted bytes make up the
// 10 bytes of the blob.
std::string blob_ref_json() {
  return R"({"schema_version":1,"event_id":")" + kUuid + R"(","source_txn_id":")" + kUuid +
         R"(","source_role":"tool","blob_sha256":")" + kD +
         R"(","blob_bytes":10,"media_type":"text/plain",)"
         R"("projection_sha256":")" +
         kD + R"(","prefix_bytes":4,"suffix_bytes":4,"omitted_bytes":2})";
}

// Two naming styles meet here: the grant's own keys are in camel case, while the capability flags
// inside it use underscores. Both must come back exactly so.
std::string grant_json() {
  return R"({"schemaVersion":1,"capabilities":{"read_workspace":true,"write_workspace":false,)"
         R"("execute_shell":true,"network_egress":false,"create_subprocess":true},"toolNames":["bash","grep"],)"
         R"("workspaceScopeDigest":")" +
         kD + R"(","reasoningPolicyDigest":")" + kD + R"("})";
}

// This is the form without evidence, where the empty list is still written. A reconciliation that
// carries evidence is built separately in NumericTagsReadThroughAJournalLine.
std::string reconciliation_json() {
  return R"({"schema_version":1,"reconciliation_id":"r1","execution_id":"x1","unknown_terminal_digest":")" + kD +
         R"(","resolved_effect_state":"not_executed","host_evidence_digest":")" + kD + R"(","accepted_evidence":[]})";
}

// Shared by the activated and applied records, which embed the same projection object; the applied
// record adds a request_id beside it.
std::string projection_json() {
  return R"({"owner_tool":"write_file","route_projection_digests":["a","b"],"toolset_digest":"t",)"
         R"("canonical_order_digest":"c","effective_order_digest":"e"})";
}

// Each line is the exact canonical form of its kind: reading it and writing it back gives the same bytes.
std::vector<std::string> every_kind_line() {
  // The position in this list is significant: line i must hold the kind at variant index i.
  // Counting from 0, epoch_committed is 14 and tool_execution_reconciled is 27, the numbers used
  // as tags further down. A kind inserted in the middle shifts the numbers of those after it, and
  // numeric tags already written would then select another kind.
  return {
      R"({"type":"session_start","ts":7,"workspace":"/work/p"})",
      R"({"type":"session_end","turns":1,"tool_calls":2,"tool_errors":3,"llm_errors":4,"total_tokens":5,"cached_tokens":6,"ts":7})",
      R"({"type":"turn_start","turn":1,"ts":7})",
      R"({"type":"turn_end","turn":1,"duration_ms":1500,"ts":7})",
      R"({"type":"tool_error","call_id":"c1","name":"bash","error":"boom","ts":7})",
      R"({"type":"llm_error","turn":1,"error":"down","ts":7})",
      R"({"type":"token_usage","turn":1,"prompt_tokens":10,"completion_tokens":20,"cached_tokens":5,"ts":7})",
      R"({"type":"correlated_token_usage","request_id":"q","turn":1,"prompt_tokens":10,"completion_tokens":20,"cached_tokens":5,"ts":7})",
      R"({"type":"provider_context_usage","request_id":"q","response_id":"r","turn":1,"history_anchor_message_id":"m","window_digest":"w","prompt_tokens":9,"request_overhead_tokens":3,"epoch":2,"epoch_prefix_digest":"p","ts":7})",
      R"({"type":"streaming_started","turn":1,"ts":7})",
      R"({"type":"streaming_completed","turn":1,"token_count":42,"duration_ms":900,"ts":7})",
      R"({"type":"external_interaction_started","interaction_id":"i","user_message_txn_id":")" + kUuid + R"(","ts":7})",
      R"({"type":"external_interaction_completed","interaction_id":"i","final_message_txn_id":")" + kUuid +
          R"(","ts":7})",
      R"({"type":"context_projection_checkpoint","strategy_digest":"s","external_interaction_id":null,"pressure_boundary_id":"b","dropped_unit_ids":["u1","u2"],"ts":7})",
      R"({"type":"epoch_committed","checkpoint":)" + checkpoint_json() + R"(,"ts":7})",
      R"({"type":"context_checkpoint_audited","projection":)" + audit_json() + R"(,"ts":7})",
      R"({"type":"semantic_memory_recorded","event":)" + semantic_event_json() + R"(,"ts":7})",
      R"({"type":"content_blob_stored","reference":)" + blob_ref_json() + R"(,"ts":7})",
      R"({"type":"sub_agent_fork_prepared","branch_id":"b","parent_session_id":"p","parent_event_id":null,"child_session_id":"c","authority_grant":)" +
          grant_json() + R"(,"authority_grant_digest":"g","ts":7})",
      R"({"type":"sub_agent_terminal_observed","branch_id":"b","child_session_id":"c","authority_grant_digest":"g","child_terminal_event_id":"t","status":"incomplete","result_digest":"r","ts":7})",
      R"({"type":"sub_agent_merge_prepared","merge_id":"m","branch_id":"b","parent_event_id":"p","child_terminal_event_id":null,"authority_grant_digest":"g","result_digest":"r","ts":7})",
      R"({"type":"sub_agent_merge_committed","merge_id":"m","branch_id":"b","prepared_event_id":")" + kUuid +
          R"(","result_digest":"r","ts":7})",
      R"({"type":"generation_recovery_checkpoint","strategy_digest":"s","assistant_message_txn_id":")" + kUuid +
          R"(","continuation_message_txn_id":")" + kUuid + R"(","finish_reason":"length","reason":"cut","ts":7})",
      R"({"type":"bounded_response_rejected","turn":1,"interaction_id":"i","strategy_digest":"s","finish_reason":"stop","reason":"loop","content_chars":100,"shingle_words":4,"total_shingles":20,"duplicate_shingle_bps":65535,"ts":7})",
      R"({"type":"action_prepared","turn":1,"call_id":"c","tool":"write_file","raw_args_sha256":"r","scope_digest":"s","access":"write","scope_ref":"out","normalized_target":"a.txt","normalized_args_sha256":"n","ts":7})",
      R"({"type":"action_decision","turn":1,"call_id":"c","tool":"write_file","raw_args_sha256":"r","status":"rejected","boundary":"b","code":"k","episode_id":"e","decision_authority":"policy","ts":7})",
      R"({"type":"tool_execution_prepared","execution_id":"x","turn":1,"call_id":"c","tool":"bash","action_prepared_txn_id":")" +
          kUuid + R"(","action_decision_txn_id":")" + kUuid +
          R"(","normalized_args_sha256":"n","tool_contract_digest":"t","ts":7})",
      R"({"type":"tool_execution_reconciled","reconciliation":)" + reconciliation_json() + R"(,"ts":7})",
      R"({"type":"action_boundary_episode","turn":1,"episode_id":"e","signature":"s","primary_call_id":"c1","rejected_call_ids":["c2","c3"],"boundary":"b","scope_id":"sc","ts":7})",
      R"({"type":"observation_batch_normalized","turn":1,"episode_id":"e","signature":"s","raw_call_count":3,"projected_call_count":1,"suppressed_call_count":2,"raw_batch_sha256":"r","repeated_core_sha256":"c","repeated_core_effect_sha256s":["x"],"representative_call_ids":["c1"],"suppressed_calls":[{"call_id":"c2","tool":"grep","arguments_sha256":"a"}],"ts":7})",
      R"({"type":"recovery_tool_projection_activated","turn":1,"episode_id":"e","projection":)" + projection_json() +
          R"(,"ts":7})",
      R"({"type":"recovery_tool_projection_applied","turn":1,"request_id":"q","episode_id":"e","projection":)" +
          projection_json() + R"(,"ts":7})",
      R"({"type":"recovery_tool_projection_cleared","turn":1,"episode_id":"e","reason":"done","ts":7})",
  };
}

TEST(JournalMetaTest, EveryKindRoundTripsByteForByte) {
  const auto lines = every_kind_line();
  // Pins the list at 33 lines, so that a line dropped by mistake cannot pass unnoticed in the loop
  // below.
  ASSERT_EQ(lines.size(), 33u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto meta = json::from_json<JournalMetaFull>(lines[i]);
    ASSERT_TRUE(meta.has_value()) << meta.error().message;
    EXPECT_EQ(meta->index(), i) << "kinds are declared in table order";
    auto written = json::to_json(*meta);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, lines[i]);
    // The tag is cut out of the line by position. The opening {"type": takes 8 characters, so the
    // quoted tag runs from offset 8 to the first comma. For session_start the comma is at 23,
    // which gives 15 characters, quotes included. This works only while type is the first key.
    EXPECT_EQ("\"" + std::string(journal_meta_tag(*meta)) + "\"", lines[i].substr(8, lines[i].find(',') - 8));
  }
}

TEST(JournalMetaTest, SessionStartWritesTsFirstAndOthersLast) {
  // The initializer order matches the written order: ts comes first here, while TurnStart below
  // takes its turn first and ts last.
  JournalMetaFull start = meta::SessionStart{42, "/w"};
  EXPECT_EQ(*json::to_json(start), R"({"type":"session_start","ts":42,"workspace":"/w"})");
  JournalMetaFull turn = meta::TurnStart{3, 42};
  EXPECT_EQ(*json::to_json(turn), R"({"type":"turn_start","turn":3,"ts":42})");
}

TEST(JournalMetaTest, OldEpochTagReadsAndIsWrittenUnderTheNewOne) {
  // The old tag is accepted on reading only. Both names lead to the same type, so nothing in the
  // record remembers which one was read, and writing it back replaces the old name.
  const std::string old_line =
      R"({"type":"context_epoch_checkpoint","checkpoint":)" + checkpoint_json() + R"(,"ts":7})";
  auto meta = json::from_json<JournalMetaFull>(old_line);
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  ASSERT_TRUE(std::holds_alternative<meta::EpochCommitted>(*meta));
  EXPECT_EQ(*json::to_json(*meta), R"({"type":"epoch_committed","checkpoint":)" + checkpoint_json() + R"(,"ts":7})");

  // The old tag with the keys of another kind is still an epoch record, and misses its checkpoint.
  auto wrong = json::from_json<JournalMetaFull>(
      R"({"type":"context_epoch_checkpoint","strategy_digest":"s","external_interaction_id":null,"pressure_boundary_id":"b","dropped_unit_ids":[],"ts":7})");
  // These keys would satisfy a context_projection_checkpoint record. The failure shows that the
  // tag alone picks the type, with no second try by shape.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message.rfind("missing field `checkpoint`", 0), 0u) << wrong.error().message;
}

// A record written by a writer that tags by position: the two families whose numbers are tags read
// them inside a journal line; a number past the last variant fails the record, and with it the line.
TEST(JournalMetaTest, NumericTagsReadThroughAJournalLine) {
  // An open prefix: the payload and the closing brace are added in the loop.
  const std::string txn = R"({"txn_id":")" + kUuid + R"(","stats_delta":null,"payload":)";
  // The fields have no opening brace of their own but do end with one. The lambda below opens the
  // object and puts the kind before them.
  const std::string artifact = R"("relative_path":"a.txt","before_digest":null,"after_digest":")" + kD +
                               R"(","bytes":3,"workspace_snapshot_digest":")" + kD + R"(","evidence_digest":")" + kD +
                               R"("})";
  // The kind is pasted without quotes, so the caller's "0" becomes the JSON number 0 and not a
  // string.
  const auto reconciled = [&](const std::string& kind) {
    return R"({"type":27,"reconciliation":{"schema_version":1,"reconciliation_id":"r1","execution_id":"x1",)"
           R"("unknown_terminal_digest":")" +
           kD + R"(","resolved_effect_state":"verified","host_evidence_digest":")" + kD +
           R"(","accepted_evidence":[{"kind":)" + kind + "," + artifact + R"(]},"ts":7})";
  };
  struct Case {
    std::string payload;
    std::string record_error;  // empty: the line reads
  };
  // Each range is checked at its edge. There are 33 record kinds, so 33 is the first index out of
  // range; the evidence family has one variant, so 1 is already too large. A negative number is
  // refused with a different message, as a wrong type and not as an index out of range. The second
  // case puts the tag last, so a number must also work when the other keys come before it.
  const std::vector<Case> cases = {
      {R"({"type":14,"checkpoint":)" + checkpoint_json() + R"(,"ts":7})", ""},
      {R"({"ts":7,"checkpoint":)" + checkpoint_json() + R"(,"type":14})", ""},
      {R"({"type":33,"checkpoint":)" + checkpoint_json() + R"(,"ts":7})",
       "invalid value: integer `33`, expected variant index 0 <= i < 33"},
      {reconciled("0"), ""},
      {reconciled("1"), "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {reconciled("-1"), "invalid type: integer `-1`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The payload is read twice, inside a line and alone. The union replaces a record's error with
    // its own general text, so only the separate reading shows why the record was refused.
    auto entry = json::from_json<JournalEntryFull>(txn + c.payload + "}");
    auto record = json::from_json<JournalMetaFull>(c.payload);
    if (c.record_error.empty()) {
      ASSERT_TRUE(entry.has_value()) << entry.error().message;
      // A line that reads is not enough: the payload must have landed in the record alternative
      // and not in another one of the union.
      const auto* read = std::get_if<JournalMetaFull>(&entry->payload);
      ASSERT_NE(read, nullptr);
      // Written back under the tag text, as every writer writes it.
      const std::string written = *json::to_json(*read);
      // The cases that read hold only two kinds, so the other branch can take the reconciled
      // record directly. A further accepted kind would need its own branch, as std::get throws on
      // the wrong alternative.
      if (std::holds_alternative<meta::EpochCommitted>(*read)) {
        EXPECT_EQ(written, R"({"type":"epoch_committed","checkpoint":)" + checkpoint_json() + R"(,"ts":7})");
      } else {
        const auto& evidence = std::get<meta::ToolExecutionReconciled>(*read).reconciliation.accepted_evidence;
        ASSERT_EQ(evidence.size(), 1u);
        EXPECT_EQ(evidence[0].data().relative_path, "a.txt");
        // The number 0 comes back as the name artifact, placed ahead of the evidence fields.
        EXPECT_NE(written.find(R"("accepted_evidence":[{"kind":"artifact","relative_path":"a.txt")"),
                  std::string::npos)
            << written;
      }
    } else {
      // One unreadable evidence item deep inside the record is enough to fail the line; it is not
      // skipped or left out of the list.
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().message.rfind("data did not match any variant of untagged enum EntryPayload", 0), 0u)
          << entry.error().message;
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().message.rfind(c.record_error, 0), 0u) << record.error().message;
    }
  }
}

TEST(JournalMetaTest, UnknownTagListsEveryAcceptedNameInTableOrder) {
  // Reading from a node leaves the position off the message, which the check on the end of the
  // text relies on.
  auto meta = json::from_node<JournalMetaFull>(json::parse(R"({"type":"nope","ts":1})")->root);
  ASSERT_FALSE(meta.has_value());
  const std::string& text = meta.error().message;
  EXPECT_EQ(text.rfind("unknown variant `nope`, expected one of `session_start`, `session_end`, ", 0), 0u) << text;
  EXPECT_NE(text.find("`context_checkpoint_audited`"), std::string::npos);
  // The old epoch tag is listed too, just before the name that replaced it. That makes 34 accepted
  // names for 33 kinds.
  EXPECT_NE(text.find("`external_interaction_completed`, `context_projection_checkpoint`, "
                      "`context_epoch_checkpoint`, `epoch_committed`, `context_checkpoint_audited`"),
            std::string::npos)
      << text;
  // The 34 accepted names and no other: the list ends at the last kind.
  EXPECT_TRUE(text.ends_with(", `recovery_tool_projection_cleared`")) << text;
  // Each name stands between two backticks, and the rejected tag is quoted once as well: 2 * (34 +
  // 1) = 70.
  EXPECT_EQ(std::count(text.begin(), text.end(), '`'), 2 * (34 + 1)) << text;
}

TEST(JournalMetaTest, ReadingDefaultsAndRefusals) {
  struct Case {
    std::string line;
    bool reads;
    std::string written_or_error;  // the written form when it reads, the error's start when it fails
  };
  // Absent keys behave in three ways. Some take a default that is then written out, such as an
  // empty response_id or epoch 0. An absent external_interaction_id is written as null. Others,
  // such as boundary, code and episode_id of a decision, stay out of the output. Required keys
  // fail by name. The value 65536 is one above the largest u16, while 65535 round trips in
  // every_kind_line. An unknown key is skipped, but a known key given twice is an error.
  const std::vector<Case> cases = {
      {R"({"type":"provider_context_usage","request_id":"q","turn":1,"history_anchor_message_id":"m","prompt_tokens":9,"request_overhead_tokens":3,"ts":7})",
       true,
       R"({"type":"provider_context_usage","request_id":"q","response_id":"","turn":1,"history_anchor_message_id":"m","window_digest":"","prompt_tokens":9,"request_overhead_tokens":3,"epoch":0,"epoch_prefix_digest":"","ts":7})"},
      {R"({"type":"provider_context_usage","request_id":"q","turn":1,"prompt_tokens":9,"request_overhead_tokens":3,"ts":7})",
       false, "missing field `history_anchor_message_id`"},
      {R"({"type":"context_projection_checkpoint","strategy_digest":"s","pressure_boundary_id":"b","dropped_unit_ids":[],"ts":7})",
       true,
       R"({"type":"context_projection_checkpoint","strategy_digest":"s","external_interaction_id":null,"pressure_boundary_id":"b","dropped_unit_ids":[],"ts":7})"},
      {R"({"type":"action_decision","turn":1,"call_id":"c","tool":"t","raw_args_sha256":"r","status":"policy_allowed","decision_authority":"p","ts":7})",
       true,
       R"({"type":"action_decision","turn":1,"call_id":"c","tool":"t","raw_args_sha256":"r","status":"policy_allowed","decision_authority":"p","ts":7})"},
      {R"({"type":"tool_execution_prepared","execution_id":"x","turn":1,"call_id":"c","tool":"bash","normalized_args_sha256":"n","tool_contract_digest":"t","ts":7})",
       true,
       R"({"type":"tool_execution_prepared","execution_id":"x","turn":1,"call_id":"c","tool":"bash","normalized_args_sha256":"n","tool_contract_digest":"t","ts":7})"},
      {R"({"type":"observation_batch_normalized","turn":1,"episode_id":"e","signature":"s","raw_call_count":1,"projected_call_count":1,"suppressed_call_count":0,"raw_batch_sha256":"r","repeated_core_sha256":"c","representative_call_ids":[],"suppressed_calls":[],"ts":7})",
       true,
       R"({"type":"observation_batch_normalized","turn":1,"episode_id":"e","signature":"s","raw_call_count":1,"projected_call_count":1,"suppressed_call_count":0,"raw_batch_sha256":"r","repeated_core_sha256":"c","repeated_core_effect_sha256s":[],"representative_call_ids":[],"suppressed_calls":[],"ts":7})"},
      {R"({"type":"observation_batch_normalized","turn":1,"episode_id":"e","signature":"s","raw_call_count":1,"projected_call_count":1,"suppressed_call_count":0,"raw_batch_sha256":"r","repeated_core_sha256":"c","representative_call_ids":[],"ts":7})",
       false, "missing field `suppressed_calls`"},
      {R"({"type":"bounded_response_rejected","turn":1,"strategy_digest":"s","finish_reason":"stop","reason":"r","content_chars":1,"shingle_words":1,"total_shingles":1,"duplicate_shingle_bps":65536,"ts":7})",
       false, "invalid value: integer `65536`, expected u16"},
      {R"({"type":"bounded_response_rejected","turn":1,"strategy_digest":"s","finish_reason":"stop","reason":"r","content_chars":1,"shingle_words":1,"total_shingles":1,"duplicate_shingle_bps":10,"ts":7})",
       true,
       R"({"type":"bounded_response_rejected","turn":1,"strategy_digest":"s","finish_reason":"stop","reason":"r","content_chars":1,"shingle_words":1,"total_shingles":1,"duplicate_shingle_bps":10,"ts":7})"},
      // "type" may come after the other keys, and unknown keys are skipped.
      {R"({"turn":4,"extra":[1,2],"ts":9,"type":"turn_start"})", true, R"({"type":"turn_start","turn":4,"ts":9})"},
      {R"({"turn":4,"ts":9})", false, "missing field `type`"},
      {R"({"type":"turn_start","turn":4,"turn":5,"ts":9})", false, "duplicate field `turn`"},
      {R"({"type":"turn_start","turn":4})", false, "missing field `ts`"},
      {R"({"type":"external_interaction_started","interaction_id":"i","user_message_txn_id":"not-a-uuid","ts":7})",
       false, "UUID parsing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto meta = json::from_json<JournalMetaFull>(c.line);
    // The error may be read only when there is one. If a case reads although it should fail, the
    // empty string is streamed instead.
    ASSERT_EQ(meta.has_value(), c.reads) << (meta ? "" : meta.error().message);
    if (c.reads) {
      EXPECT_EQ(*json::to_json(*meta), c.written_or_error);
    } else {
      // Compared as a prefix, since reading from text adds the position after the message.
      EXPECT_EQ(meta.error().message.rfind(c.written_or_error, 0), 0u) << meta.error().message;
    }
  }
}

// Upper case and surrounding braces are accepted on input. The check is made on the field itself,
// before any writing, so the conversion to the form of kUuid has already happened during reading.
TEST(JournalMetaTest, UuidsAreWrittenInCanonicalForm) {
  auto meta = json::from_json<JournalMetaFull>(
      R"({"type":"sub_agent_merge_committed","merge_id":"m","branch_id":"b","prepared_event_id":"{0B6F1C2E-8D3A-4F5B-9C7D-1E2F3A4B5C6D}","result_digest":"r","ts":7})");
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  EXPECT_EQ(std::get<meta::SubAgentMergeCommitted>(*meta).prepared_event_id, kUuid);
}

TEST(JournalMetaTest, WorkspaceThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff cannot occur in UTF-8. The writer must report an error for it and not emit the
  // byte or put a replacement character in its place, so the result has to be checked before it is
  // used.
  JournalMetaFull start = meta::SessionStart{1, std::string("/w/\xff")};
  EXPECT_FALSE(json::to_json(start).has_value());
}

}  // namespace
}  // namespace mirvak::kernel::model
