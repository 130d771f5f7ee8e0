// Reading the built-in tools' argument records from a call's JSON value.
#include "kernel/model/tool_args.hpp"

#include <utility>
#include <variant>

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {
namespace {

// Text-or-JSON fields are read as any value first, then turned into text.
std::string text_or_json(const nlohmann::json& value) {
  // Null has to be caught before the JSON rendering below, which would otherwise turn it into the
  // word null instead of empty text.
  if (value.is_null()) return {};
  // A string is returned without quotes or escapes, so the JSON string "hi" gives the two
  // characters hi. Sending it through the rendering below would put JSON quoting into file
  // contents and edit texts.
  if (value.is_string()) return value.get<std::string>();
  // The value came from parsed JSON, so its strings are UTF-8; lossy only guards the contract.
  auto text = json::value_text(value);
  // If value_text gives no text, dump writes the value on one line, and its replace handler
  // substitutes invalid UTF-8 where the default handler would throw. An object such as
  // {"b":1,"a":2} is dumped with a before b, since the default nlohmann object is ordered by key.
  return text ? std::move(*text) : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Staging record for WriteArgs::read. The content stays a raw JSON value here, so an object or a
// number is accepted where a string member would be refused; path is still read as a string.
struct WriteArgsForm {
  std::string path;
  nlohmann::json content;
};

// Staging record for EditArgs::read. Both texts are kept as raw JSON until the whole record has
// been read, and then text_or_json converts them.
struct EditArgsForm {
  std::string path;
  nlohmann::json old_text;
  nlohmann::json new_text;
  bool replace_all = false;
  bool append = false;
};

// Tried as one text first, then as a list (the default is the empty list).
struct OneOrManyStrings : std::variant<std::vector<std::string>, std::string> {};

// Staging record for PlaywrightTestArgs::read. It differs from the public record in test_files,
// which may hold either shape until to_list settles it.
struct PlaywrightTestArgsForm {
  std::string working_directory;
  std::optional<std::string> config;
  OneOrManyStrings test_files;
  std::optional<std::string> project;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> timeout_secs;
};

// Gives callers one shape to handle: "a.spec.ts" becomes a list of one, and an array passes
// through as it is. An empty string also becomes a list of one, holding an empty text, which is
// different from the empty list of a defaulted field.
std::vector<std::string> to_list(OneOrManyStrings value) {
  if (auto* one = std::get_if<std::string>(&value)) return {std::move(*one)};
  return std::move(std::get<std::vector<std::string>>(value));
}

MIRVAK_JSON_DECLARE(OneOrManyStrings) {
  // Untagged means the JSON carries no marker for the alternative; the shape of the value, a
  // string or an array, selects it. Like the other schemas here, this is a function-local static,
  // so it is built on first use and then shared.
  static const auto schema = json::untagged_union<OneOrManyStrings>("OneOrManyStrings");
  return schema;
}

MIRVAK_JSON_DECLARE(WriteArgsForm) {
  using A = WriteArgsForm;
  // The schema is named WriteArgs, after the public record and not after the staging form it
  // fills.
  static const auto schema =
      json::record<A>("WriteArgs", {json::field<&A::path>("path"), json::field<&A::content>("content")});
  return schema;
}

MIRVAK_JSON_DECLARE(EditArgsForm) {
  using A = EditArgsForm;
  // Unknown keys are refused, so a misspelt option such as "replaceAll" is an error instead of an
  // edit that quietly runs without it. The two flags are defaulted and may be left out, which
  // leaves them false.
  static const auto schema = json::record<A>(
      "EditArgs",
      {json::field<&A::path>("path"), json::field<&A::old_text>("old_text"), json::field<&A::new_text>("new_text"),
       json::field<&A::replace_all>("replace_all", json::defaulted),
       json::field<&A::append>("append", json::defaulted)},
      json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(PlaywrightTestArgsForm) {
  using A = PlaywrightTestArgsForm;
  // A call without test_files reads as an empty list, because the field is defaulted and the
  // variant's first alternative is the vector.
  static const auto schema =
      json::record<A>("PlaywrightTestArgs",
                      {json::field<&A::working_directory>("working_directory"), json::field<&A::config>("config"),
                       json::field<&A::test_files>("test_files", json::defaulted), json::field<&A::project>("project"),
                       json::field<&A::grep>("grep"), json::field<&A::timeout_secs>("timeout_secs")});
  return schema;
}

}  // namespace

MIRVAK_JSON_DECLARE(BashArgs) {
  static const auto schema = json::record<BashArgs>(
      "BashArgs", {json::field<&BashArgs::command>("command"), json::field<&BashArgs::timeout_secs>("timeout_secs")});
  return schema;
}

MIRVAK_JSON_DECLARE(ReadArgs) {
  static const auto schema = json::record<ReadArgs>(
      "ReadArgs", {json::field<&ReadArgs::path>("path"), json::field<&ReadArgs::offset>("offset"),
                   json::field<&ReadArgs::limit>("limit")});
  return schema;
}

MIRVAK_JSON_DECLARE(GlobArgs) {
  static const auto schema = json::record<GlobArgs>(
      "GlobArgs", {json::field<&GlobArgs::pattern>("pattern"), json::field<&GlobArgs::path>("path")});
  return schema;
}

MIRVAK_JSON_DECLARE(GrepArgs) {
  // The last key is camelCase in the JSON, unlike the member. The string given to field is what a
  // call must use, so renaming the member leaves the call format alone, while editing the string
  // changes it.
  static const auto schema = json::record<GrepArgs>(
      "GrepArgs", {json::field<&GrepArgs::pattern>("pattern"), json::field<&GrepArgs::path>("path"),
                   json::field<&GrepArgs::include>("include"), json::field<&GrepArgs::context_lines>("contextLines")});
  return schema;
}

MIRVAK_JSON_DECLARE(ListDirArgs) {
  static const auto schema = json::record<ListDirArgs>(
      "ListDirArgs", {json::field<&ListDirArgs::path>("path"), json::field<&ListDirArgs::show_hidden>("showHidden")});
  return schema;
}

MIRVAK_JSON_DECLARE(CreateGoalArgs) {
  // Here the key is snake_case, "token_budget", while several other records use camelCase. The
  // spelling follows no single rule across the tools, so check the schema of the one concerned.
  static const auto schema =
      json::record<CreateGoalArgs>("CreateGoalArgs", {json::field<&CreateGoalArgs::objective>("objective"),
                                                      json::field<&CreateGoalArgs::token_budget>("token_budget")});
  return schema;
}

MIRVAK_JSON_DECLARE(ModelGoalStatus) {
  // The names are listed in the order of the enumerators in the header, complete then blocked.
  // Reordering one list without the other would swap their meaning and still compile.
  static const auto schema = json::enumeration<ModelGoalStatus>("ModelGoalStatus", {"complete", "blocked"});
  return schema;
}

MIRVAK_JSON_DECLARE(UpdateGoalArgs) {
  static const auto schema =
      json::record<UpdateGoalArgs>("UpdateGoalArgs", {json::field<&UpdateGoalArgs::status>("status")});
  return schema;
}

MIRVAK_JSON_DECLARE(TaskCreateArgs) {
  static const auto schema =
      json::record<TaskCreateArgs>("TaskCreateArgs", {json::field<&TaskCreateArgs::subject>("subject"),
                                                      json::field<&TaskCreateArgs::description>("description"),
                                                      json::field<&TaskCreateArgs::active_form>("activeForm")});
  return schema;
}

MIRVAK_JSON_DECLARE(TaskUpdateArgs) {
  using A = TaskUpdateArgs;
  // The task is addressed by "taskId"; the remaining fields are optional members, so an update can
  // name just what it changes.
  static const auto schema = json::record<A>(
      "TaskUpdateArgs",
      {json::field<&A::task_id>("taskId"), json::field<&A::status>("status"), json::field<&A::subject>("subject"),
       json::field<&A::description>("description"), json::field<&A::active_form>("activeForm")});
  return schema;
}

MIRVAK_JSON_DECLARE(TaskGetArgs) {
  static const auto schema = json::record<TaskGetArgs>("TaskGetArgs", {json::field<&TaskGetArgs::task_id>("taskId")});
  return schema;
}

MIRVAK_JSON_DECLARE(TaskListArgs) {
  static const auto schema = json::record<TaskListArgs>("TaskListArgs", {json::field<&TaskListArgs::status>("status")});
  return schema;
}

MIRVAK_JSON_DECLARE(AgentRunArgs) {
  using A = AgentRunArgs;
  // "maxConcurrency" and "authority" are defaulted and may be left out; the other keys carry no
  // such mark.
  static const auto schema =
      json::record<A>("AgentRunArgs", {json::field<&A::sub_skill>("subSkill"), json::field<&A::req_id>("reqId"),
                                       json::field<&A::stage_id>("stageId"), json::field<&A::prompt>("prompt"),
                                       json::field<&A::max_concurrency>("maxConcurrency", json::defaulted),
                                       json::field<&A::authority>("authority", json::defaulted)});
  return schema;
}

MIRVAK_JSON_DECLARE(CallArgs) {
  // The arguments field is raw JSON, so its inner keys are not checked here. The refusal of
  // unknown keys covers the outer record with its server, tool and arguments.
  static const auto schema =
      json::record<CallArgs>("CallArgs",
                             {json::field<&CallArgs::server>("server"), json::field<&CallArgs::tool>("tool"),
                              json::field<&CallArgs::arguments>("arguments")},
                             json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(ListArgs) {
  static const auto schema =
      json::record<ListArgs>("ListArgs", {json::field<&ListArgs::server>("server")}, json::deny_unknown_fields);
  return schema;
}

// This reader and those down to ListArgs are plain forwards, because the public record matches its
// JSON field for field and has a schema of its own. The three readers after them go through a
// staging form instead.
ArgsResult<BashArgs> BashArgs::read(const nlohmann::json& v) { return json::from_value<BashArgs>(v); }
ArgsResult<ReadArgs> ReadArgs::read(const nlohmann::json& v) { return json::from_value<ReadArgs>(v); }
ArgsResult<GlobArgs> GlobArgs::read(const nlohmann::json& v) { return json::from_value<GlobArgs>(v); }
ArgsResult<GrepArgs> GrepArgs::read(const nlohmann::json& v) { return json::from_value<GrepArgs>(v); }
ArgsResult<ListDirArgs> ListDirArgs::read(const nlohmann::json& v) { return json::from_value<ListDirArgs>(v); }
ArgsResult<CreateGoalArgs> CreateGoalArgs::read(const nlohmann::json& v) { return json::from_value<CreateGoalArgs>(v); }
ArgsResult<UpdateGoalArgs> UpdateGoalArgs::read(const nlohmann::json& v) { return json::from_value<UpdateGoalArgs>(v); }
ArgsResult<TaskCreateArgs> TaskCreateArgs::read(const nlohmann::json& v) { return json::from_value<TaskCreateArgs>(v); }
ArgsResult<TaskUpdateArgs> TaskUpdateArgs::read(const nlohmann::json& v) { return json::from_value<TaskUpdateArgs>(v); }
ArgsResult<TaskGetArgs> TaskGetArgs::read(const nlohmann::json& v) { return json::from_value<TaskGetArgs>(v); }
ArgsResult<TaskListArgs> TaskListArgs::read(const nlohmann::json& v) { return json::from_value<TaskListArgs>(v); }
ArgsResult<AgentRunArgs> AgentRunArgs::read(const nlohmann::json& v) { return json::from_value<AgentRunArgs>(v); }
ArgsResult<CallArgs> CallArgs::read(const nlohmann::json& v) { return json::from_value<CallArgs>(v); }
ArgsResult<ListArgs> ListArgs::read(const nlohmann::json& v) { return json::from_value<ListArgs>(v); }

ArgsResult<WriteArgs> WriteArgs::read(const nlohmann::json& v) {
  auto form = json::from_value<WriteArgsForm>(v);
  // The reader's error is handed on unchanged, so callers see the same wording as from the direct
  // readers.
  if (!form) return std::unexpected(std::move(form.error()));
  return WriteArgs{std::move(form->path), text_or_json(form->content)};
}

ArgsResult<EditArgs> EditArgs::read(const nlohmann::json& v) {
  auto form = json::from_value<EditArgsForm>(v);
  if (!form) return std::unexpected(std::move(form.error()));
  // Initialization is by position and must follow the member order in the header. The two texts
  // share a type, and so do the two flags, so swapping either pair would still compile and would
  // turn the edit around or exchange its options.
  return EditArgs{std::move(form->path), text_or_json(form->old_text), text_or_json(form->new_text), form->replace_all,
                  form->append};
}

ArgsResult<PlaywrightTestArgs> PlaywrightTestArgs::read(const nlohmann::json& v) {
  auto form = json::from_value<PlaywrightTestArgsForm>(v);
  if (!form) return std::unexpected(std::move(form.error()));
  // Also by position: config, project and grep have the same optional string type, so the compiler
  // would not notice an exchange. The form is a local, so its strings can be moved out.
  return PlaywrightTestArgs{
      std::move(form->working_directory), std::move(form->config), to_list(std::move(form->test_files)),
      std::move(form->project),           std::move(form->grep),   form->timeout_secs};
}

// No path through text_or_json reports an error; the ArgsResult return type matches the other
// field reader below.
ArgsResult<std::string> deserialize_string_or_object(const nlohmann::json& value) { return text_or_json(value); }

// Applies the same union and to_list as the playwright record, but to a bare value. A value that
// is neither a string nor an array of strings comes back as the reader's error.
ArgsResult<std::vector<std::string>> deserialize_test_files(const nlohmann::json& value) {
  auto many = json::from_value<OneOrManyStrings>(value);
  if (!many) return std::unexpected(std::move(many.error()));
  return to_list(std::move(*many));
}

}  // namespace mirvak::kernel::model
