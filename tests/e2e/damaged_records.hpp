// Damage that leaves a stored session unable to go on, made to its records' lines as a hand, a damaged
// disk or a newer program leaves them. Each returns what an error or a notice says of it after the
// damaged file's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/hash_chain.hpp"

namespace mirvak::e2e {

struct RecordDamage {
  std::string name;
  std::string file;  ///< in the session folder
  std::function<std::string(std::vector<std::string>&)> damage;
};

/// The first user message of a journal again, right after it, with other words.
inline RecordDamage repeated_journal_entry() {
  return {"a journal entry repeated with other content", "journal.jsonl", [](std::vector<std::string>& lines) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
              auto entry = nlohmann::json::parse(lines[i]);
              if (entry["payload"].value("role", "") != "user") continue;
              entry["payload"]["content"] = "other words";
              lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, entry.dump());
              return "journal line " + std::to_string(i + 2) + ": conflicting duplicate journal event identity";
            }
            return std::string("no user message");
          }};
}

/// The last event-log line sealed again over an event of a kind this program does not know.
inline RecordDamage unknown_event_sealed() {
  return {"an event-log line sealed over an event of a newer kind", "log.jsonl", [](std::vector<std::string>& lines) {
            const auto last = nlohmann::json::parse(lines.back());
            const std::uint64_t offset = last["offset"];
            const std::string ts = last["ts"], prev = last["prev_hash"];
            const std::string event = R"({"type":"turn_forecast","turn":1})";
            lines.back() = "{\"offset\":" + std::to_string(offset) + ",\"ts\":\"" + ts + "\",\"event\":" + event +
                           ",\"prev_hash\":\"" + prev + "\",\"hash\":\"" +
                           audit::envelope_hash_of_json(offset, ts, event, prev) + "\"}";
            return "chain broken at line " + std::to_string(lines.size()) + ": malformed envelope: ";
          }};
}

/// The first user message again with other words at its line's place, then the first call's preparation
/// again, under a new id, after its receipt at the journal's end: the second breach is what the session
/// ends with, and the notice names its line.
inline RecordDamage repeat_then_preparation_after_receipt() {
  return {"a changed repeat, then a preparation after its receipt", "journal.jsonl", [](std::vector<std::string>& lines) {
            std::optional<std::string> prepared;
            for (const auto& line : lines) {
              auto entry = nlohmann::json::parse(line);
              if (entry["payload"].value("type", "") != "tool_execution_prepared") continue;
              entry["txn_id"] = "00000000-0000-4000-8000-00000000e9e9";
              prepared = entry.dump();
              break;
            }
            if (!prepared) return std::string("no preparation");
            for (std::size_t i = 0; i < lines.size(); ++i) {
              auto entry = nlohmann::json::parse(lines[i]);
              if (entry["payload"].value("role", "") != "user") continue;
              entry["payload"]["content"] = "other words";
              lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, entry.dump());
              break;
            }
            lines.push_back(*prepared);
            return "journal line " + std::to_string(lines.size()) +
                   ": tool execution preparation follows its terminal receipt";
          }};
}

/// A whole line that is no journal entry before the journal's last one.
inline RecordDamage junk_journal_line() {
  return {"a journal line that does not read", "journal.jsonl", [](std::vector<std::string>& lines) {
            lines.insert(lines.end() - 1, "this is not a journal entry");
            return "journal line " + std::to_string(lines.size() - 1) + ": ";
          }};
}

}  // namespace mirvak::e2e
