// The argument records the built-in tools read from a call's JSON arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/json/document.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/sub_agent.hpp"

namespace mirvak::kernel::model {

/// Each record reads from the call's JSON value; a failure is the JSON reader's error, worded
/// as "missing field `command`" (no position: the input is a value tree). Records are only read.
template <class T>
using ArgsResult = std::expected<T, json::ReadError>;

// An empty timeout_secs means the call gave none, which stays distinct from an explicit 0. The
// same holds for the other optional numbers in these records.
struct BashArgs {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  [[nodiscard]] static ArgsResult<BashArgs> read(const nlohmann::json& value);
  friend bool operator==(const BashArgs&, const BashArgs&) = default;
};

// Reading checks types, not ranges: offset and limit arrive as given, and whether they fit the
// file is for the user of the record to decide.
struct ReadArgs {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  [[nodiscard]] static ArgsResult<ReadArgs> read(const nlohmann::json& value);
  friend bool operator==(const ReadArgs&, const ReadArgs&) = default;
};

// This record has no schema of its own, because content accepts more JSON shapes than its string
// type suggests. It is filled through read, which converts the content after the record has been
// read.
struct WriteArgs {
  std::string path;
  /// A string as given, null as "", any other value as its compact JSON (keys sorted).
  std::string content;
  [[nodiscard]] static ArgsResult<WriteArgs> read(const nlohmann::json& value);
  friend bool operator==(const WriteArgs&, const WriteArgs&) = default;
};

/// Refuses unknown keys.
struct EditArgs {
  std::string path;
  // Both texts follow the same conversion as WriteArgs::content: a string as given, null as "",
  // other values as compact JSON. An empty text can therefore come from "" or from null.
  std::string old_text;
  std::string new_text;
  // Both flags stay false when their keys are absent. They are read independently, so a call that
  // sets both passes the reader with both true.
  bool replace_all = false;
  bool append = false;
  [[nodiscard]] static ArgsResult<EditArgs> read(const nlohmann::json& value);
  friend bool operator==(const EditArgs&, const EditArgs&) = default;
};

// An absent path is kept as nullopt and not replaced by a default folder, so the choice of where
// to search falls to the user of the record.
struct GlobArgs {
  std::string pattern;
  std::optional<std::string> path;
  [[nodiscard]] static ArgsResult<GlobArgs> read(const nlohmann::json& value);
  friend bool operator==(const GlobArgs&, const GlobArgs&) = default;
};

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::optional<std::uint64_t> context_lines;  // "contextLines"
  [[nodiscard]] static ArgsResult<GrepArgs> read(const nlohmann::json& value);
  friend bool operator==(const GrepArgs&, const GrepArgs&) = default;
};

// Both members are optional. show_hidden has three states, absent, false and true, so test
// has_value before reading the flag; the optional's own conversion to bool tells whether the key
// was given, not what it said.
struct ListDirArgs {
  std::optional<std::string> path;
  std::optional<bool> show_hidden;  // "showHidden"
  [[nodiscard]] static ArgsResult<ListDirArgs> read(const nlohmann::json& value);
  friend bool operator==(const ListDirArgs&, const ListDirArgs&) = default;
};

struct CreateGoalArgs {
  std::string objective;
  std::optional<std::uint64_t> token_budget;
  [[nodiscard]] static ArgsResult<CreateGoalArgs> read(const nlohmann::json& value);
  friend bool operator==(const CreateGoalArgs&, const CreateGoalArgs&) = default;
};

/// The goal status the model may set.
enum class ModelGoalStatus { complete, blocked };

struct UpdateGoalArgs {
  // The initial value serves a record built in code. The schema does not mark the field as
  // defaulted, so a call is expected to state its status.
  ModelGoalStatus status = ModelGoalStatus::complete;
  [[nodiscard]] static ArgsResult<UpdateGoalArgs> read(const nlohmann::json& value);
  friend bool operator==(const UpdateGoalArgs&, const UpdateGoalArgs&) = default;
};

struct TaskCreateArgs {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> active_form;  // "activeForm"
  [[nodiscard]] static ArgsResult<TaskCreateArgs> read(const nlohmann::json& value);
  friend bool operator==(const TaskCreateArgs&, const TaskCreateArgs&) = default;
};

struct TaskUpdateArgs {
  std::string task_id;  // "taskId"
  // Free text at this level, unlike the goal status: an unknown word passes the reader and has to
  // be judged later. The optional members also let an absent field be told apart from one set to
  // the empty string.
  std::optional<std::string> status;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> active_form;  // "activeForm"
  [[nodiscard]] static ArgsResult<TaskUpdateArgs> read(const nlohmann::json& value);
  friend bool operator==(const TaskUpdateArgs&, const TaskUpdateArgs&) = default;
};

struct TaskGetArgs {
  std::string task_id;  // "taskId"
  [[nodiscard]] static ArgsResult<TaskGetArgs> read(const nlohmann::json& value);
  friend bool operator==(const TaskGetArgs&, const TaskGetArgs&) = default;
};

struct TaskListArgs {
  // Also free text, so reading does not check that the status exists.
  std::optional<std::string> status;
  [[nodiscard]] static ArgsResult<TaskListArgs> read(const nlohmann::json& value);
  friend bool operator==(const TaskListArgs&, const TaskListArgs&) = default;
};

struct AgentRunArgs {
  std::string sub_skill;                // "subSkill"
  std::string req_id;                   // "reqId"
  std::optional<std::string> stage_id;  // "stageId"
  std::string prompt;
  // Starts at one, and the key may be left out. The reader sets no range beyond the type, so an
  // explicit 0 is not ruled out here.
  std::uint32_t max_concurrency = 1;  // "maxConcurrency"
  // May be left out of the call, in which case the request is a default one.
  ports::SubAgentAuthorityRequest authority;
  [[nodiscard]] static ArgsResult<AgentRunArgs> read(const nlohmann::json& value);
  friend bool operator==(const AgentRunArgs&, const AgentRunArgs&) = default;
};

struct PlaywrightTestArgs {
  std::string working_directory;
  std::optional<std::string> config;
  /// One string or an array of strings.
  std::vector<std::string> test_files;
  std::optional<std::string> project;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> timeout_secs;
  [[nodiscard]] static ArgsResult<PlaywrightTestArgs> read(const nlohmann::json& value);
  friend bool operator==(const PlaywrightTestArgs&, const PlaywrightTestArgs&) = default;
};

/// Refuses unknown keys.
struct CallArgs {
  std::string server;
  std::string tool;
  /// Any JSON value, null included.
  nlohmann::json arguments;
  [[nodiscard]] static ArgsResult<CallArgs> read(const nlohmann::json& value);
  friend bool operator==(const CallArgs&, const CallArgs&) = default;
};

/// Refuses unknown keys.
struct ListArgs {
  std::string server;
  [[nodiscard]] static ArgsResult<ListArgs> read(const nlohmann::json& value);
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

// These declarations let other code read the records by their schemas. WriteArgs, EditArgs and
// PlaywrightTestArgs are not among them, since their schemas describe private staging forms; use
// their read functions. A new record with a direct schema needs a line here and a definition in
// the source file.
MIRVAK_JSON_DECLARE(BashArgs);
MIRVAK_JSON_DECLARE(ReadArgs);
MIRVAK_JSON_DECLARE(GlobArgs);
MIRVAK_JSON_DECLARE(GrepArgs);
MIRVAK_JSON_DECLARE(ListDirArgs);
MIRVAK_JSON_DECLARE(CreateGoalArgs);
MIRVAK_JSON_DECLARE(ModelGoalStatus);
MIRVAK_JSON_DECLARE(UpdateGoalArgs);
MIRVAK_JSON_DECLARE(TaskCreateArgs);
MIRVAK_JSON_DECLARE(TaskUpdateArgs);
MIRVAK_JSON_DECLARE(TaskGetArgs);
MIRVAK_JSON_DECLARE(TaskListArgs);
MIRVAK_JSON_DECLARE(AgentRunArgs);
MIRVAK_JSON_DECLARE(CallArgs);
MIRVAK_JSON_DECLARE(ListArgs);

/// The text-or-JSON field form (write_file content, edit texts).
[[nodiscard]] ArgsResult<std::string> deserialize_string_or_object(const nlohmann::json& value);
/// The one-or-many-texts field form (playwright_test test_files).
[[nodiscard]] ArgsResult<std::vector<std::string>> deserialize_test_files(const nlohmann::json& value);

}  // namespace mirvak::kernel::model
