// The JSON form of a receipt fact.
#include "app/companion/session/receipt_fact.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::app::companion::session {

namespace json = kernel::json;
using namespace receipt;

// Maps each kind of receipt to a JSON object told apart by its "kind" value. The receipt store
// writes and reads its lines through this one mapping, so the tags and keys are the on-disk
// format: load() stops with an error at the first complete line that no longer parses. For
// example, Committed{"c1", "t1", 7} is written with kind "committed", command_id "c1", txn_id "t1"
// and seq 7.
MIRVAK_JSON_DECLARE(CompanionReceiptFact) {
  // Built once, on first use; the language makes concurrent first callers wait, which matters
  // because loads take no lock. Fields marked defaulted keep the struct's initial value when a
  // line lacks them, so an old approval reads with origin "unknown" and controller_version 0.
  static const auto schema = json::tagged_union<CompanionReceiptFact>(
      "CompanionReceiptFact", "kind",
      {
          json::variant<Pending>(
              "pending", "Pending",
              {json::field<&Pending::device_id>("device_id"), json::field<&Pending::command_id>("command_id"),
               json::field<&Pending::payload_sha256>("payload_sha256"), json::field<&Pending::prompt>("prompt"),
               json::field<&Pending::lease_version>("lease_version"),
               json::field<&Pending::preempted_local_command_id>("preempted_local_command_id",
                                                                 json::null_when_absent)}),
          json::variant<Dispatched>(
              "dispatched", "Dispatched",
              {json::field<&Dispatched::device_id>("device_id"), json::field<&Dispatched::command_id>("command_id"),
               json::field<&Dispatched::after_txn_id>("after_txn_id", json::null_when_absent),
               json::field<&Dispatched::message_txn_id>("message_txn_id")}),
          json::variant<Committed>("committed", "Committed",
                                   {json::field<&Committed::command_id>("command_id"),
                                    json::field<&Committed::txn_id>("txn_id"), json::field<&Committed::seq>("seq")}),
          json::variant<Failed>("failed", "Failed",
                                {json::field<&Failed::command_id>("command_id"), json::field<&Failed::error>("error")}),
          json::variant<ApprovalDecided>(
              "approvalDecided", "ApprovalDecided",
              {json::field<&ApprovalDecided::correlation_id>("correlation_id"),
               json::field<&ApprovalDecided::decision_id>("decision_id"), json::field<&ApprovalDecided::allow>("allow"),
               json::field<&ApprovalDecided::origin>("origin", json::defaulted),
               json::field<&ApprovalDecided::controller_version>("controller_version", json::defaulted)}),
      });
  return schema;
}

}  // namespace mirvak::app::companion::session
