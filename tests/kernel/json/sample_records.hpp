// Realistic record declarations used by the JSON layer tests (and as examples of the kit).
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/util/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirvak::kernel::json::samples {

struct CallFunction {
  std::string name;
  std::string arguments;
};
MIRVAK_JSON_DECLARE(CallFunction);

struct Call {
  std::string id;
  std::string type;
  CallFunction function;
};
MIRVAK_JSON_DECLARE(Call);

// Optional keys are left out when absent; an empty tool_calls list is still written.
struct Message {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::vector<Call>> tool_calls;
};
MIRVAK_JSON_DECLARE(Message);

// An optional key written as null when absent; counters written only when non-zero.
struct Counters {
  std::uint32_t turns = 0;
  std::uint64_t dropped = 0;                 // defaulted
  std::uint32_t rejections = 0;              // omit_empty
  std::optional<std::uint16_t> last_status;  // null_when_absent
};
MIRVAK_JSON_DECLARE(Counters);

// Refuses unknown keys; null for `append` is a type error (a defaulted bool).
struct EditArgs {
  std::string path;
  std::string old_text;
  bool append = false;
  std::optional<std::uint64_t> offset;
  std::uint32_t max_concurrency = 1;
};
MIRVAK_JSON_DECLARE(EditArgs);

// "content" accepts a string, null (empty text) or any other JSON value (its compact text).
struct WriteArgs {
  std::string path;
  std::string content;
};
MIRVAK_JSON_DECLARE(WriteArgs);

enum class Outcome { kOk, kRetryAfter, kExhausted };
MIRVAK_JSON_DECLARE(Outcome);

enum class GoalStatus { kActive, kPaused, kBlocked, kComplete, kBudgetLimited };
MIRVAK_JSON_DECLARE(GoalStatus);

// A "type"-tagged union; session_start writes ts before its other key, the others write it last.
struct SessionStart {
  std::uint64_t ts = 0;
  std::string workspace;
};
struct TurnEnd {
  std::uint32_t turn = 0;
  std::optional<std::string> external_id;  // null_when_absent
  std::uint64_t ts = 0;
};
struct EpochCommitted {
  std::uint64_t epoch = 0;
  std::uint64_t ts = 0;
};
struct Stopped {};
using Meta = std::variant<SessionStart, TurnEnd, EpochCommitted, Stopped>;
MIRVAK_JSON_DECLARE(Meta);

// An internally tagged union that accepts the variant index as its tag and whose variant is a
// declared record.
struct GoalCleared {
  std::string goal_id;
  std::uint64_t ts = 0;
};
MIRVAK_JSON_DECLARE(GoalCleared);
struct GoalStatusChanged {
  std::string goal_id;
  GoalStatus status = GoalStatus::kActive;
  std::uint64_t ts = 0;
};
using Fact = std::variant<GoalCleared, GoalStatusChanged>;
MIRVAK_JSON_DECLARE(Fact);

// A tagged record of a single kind: {"kind":"artifact","path":...}.
struct ArtifactSelector {
  std::string path;
};
MIRVAK_JSON_DECLARE(ArtifactSelector);

struct RetryAttempted {
  std::uint32_t turn = 0;
  std::uint32_t attempt = 0;
  Outcome outcome = Outcome::kOk;
};
MIRVAK_JSON_DECLARE(RetryAttempted);
struct StreamPartial {
  std::uint32_t turn = 0;
  std::uint64_t byte_count = 0;
};
MIRVAK_JSON_DECLARE(StreamPartial);
using Audit = std::variant<RetryAttempted, StreamPartial>;
MIRVAK_JSON_DECLARE(Audit);

// An untagged union tried in order: message, meta, fact, audit.
using Payload = std::variant<Message, Meta, Fact, Audit>;
MIRVAK_JSON_DECLARE(Payload);

struct Entry {
  util::Uuid txn_id;                      // read in any UUID form, written canonical
  std::optional<std::string> parent_txn;  // the same, held as canonical text
  std::optional<Counters> stats_delta;    // null_when_absent
  Payload payload;
};
MIRVAK_JSON_DECLARE(Entry);

}  // namespace mirvak::kernel::json::samples
