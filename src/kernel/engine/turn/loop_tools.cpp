// The tool path: planning, action boundaries, execution records and the terminal record.
#include "kernel/engine/turn/loop_tools.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/tool_runtime/events.hpp"
#include "kernel/engine/tool_runtime/runner.hpp"
#include "kernel/engine/tool_runtime/tool_follow_up.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/task_store.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace asio = boost::asio;
using Json = nlohmann::json;
namespace kj = mirvak::kernel::json;

namespace {

// Only primary_boundary_observation uses this text. Recovery rejections choose their own
// next_action, because their advice depends on the kind of cycle and on whether repair routes
// exist.
constexpr std::string_view kPrimaryNextAction =
    "Choose a declared scope and submit a materially different in-scope action. Do not retry the rejected target.";

// The check subtracts before it adds, so the test itself cannot wrap. With amount 1, a counter of
// 4294967294 goes to 4294967295 and then stays there instead of returning to 0.
void add_saturating(std::uint32_t& counter, std::uint32_t amount = 1) {
  counter = counter > std::numeric_limits<std::uint32_t>::max() - amount ? std::numeric_limits<std::uint32_t>::max()
                                                                         : counter + amount;
}

/// Compact text of a value tree (keys in byte order); none when it holds invalid UTF-8.
std::optional<std::string> compact(const Json& value) {
  auto text = kj::value_text(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Turns an encoding failure into an empty string, so a caller that hashes or records the result
// goes on without an error. Callers that must tell failure from content use compact() instead, as
// boundary_episode does.
std::string compact_or_empty(const Json& value) { return compact(value).value_or(std::string()); }

// A boundary that cannot be encoded becomes JSON null, so the array around it keeps one element
// for each rejected call.
Json boundary_value(const model::ToolActionBoundary& boundary) {
  auto value = kj::to_value(boundary);
  return value ? std::move(*value) : Json(nullptr);
}

Json allowances_value(const model::ToolActionBoundary& boundary) {
  Json out = Json::array();
  for (const auto& allowance : boundary.allowances) {
    auto value = kj::to_value(allowance);
    out.push_back(value ? std::move(*value) : Json(nullptr));
  }
  return out;
}

Json target_value(const model::ToolActionBoundary& boundary) {
  return boundary.target ? Json(*boundary.target) : Json(nullptr);
}

// The pointer refers into the plan's own disposition. It stays valid only while that plan is
// neither moved nor given another disposition, so collect such pointers after the plan vector is
// complete.
const model::ToolActionBoundary* rejected_boundary(const ToolCallPlan& plan) {
  const auto* rejected = std::get_if<plan::Rejected>(&plan.disposition);
  return rejected ? &rejected->boundary : nullptr;
}

// plan_recovery_rejection produces the first and third kinds. boundary_episode uses this test to
// choose between a content-based episode id and one derived from the recovery episode.
bool is_recovery_kind(const std::string& kind) {
  return kind == "repeated_observation_without_progress" || kind == "loop_recovery_effect_class" ||
         kind == "observation_batch_without_action_progress";
}

// Keeps the call id and tool name and replaces only the argument text, so records of the
// normalized call still match the model's call. Arguments that cannot be encoded become an empty
// object.
model::ToolCall normalized_call_of(const model::ToolCall& call, const Json& normalized_arguments) {
  model::ToolCall out = call;
  out.function.arguments = compact(normalized_arguments).value_or("{}");
  return out;
}

Json parse_or_empty(const std::string& text) {
  auto parsed = kj::parse_value(text);
  return parsed ? std::move(*parsed) : Json::object();
}

// ---- journal writes ----

std::expected<std::string, AgentError> publish_with_txn(const ToolPathContext& ctx, model::EntryPayload payload,
                                                        std::optional<model::StatsDelta> stats) {
  // The transaction id is made here and handed back only after the write succeeds. Callers store
  // it as a link from later records, so an id they hold names an entry that was published.
  std::string txn = util::random_uuid_v4();
  model::JournalEntryFull entry{txn, std::move(stats), std::move(payload)};
  if (auto published = publish_entry(ctx.write, entry); !published) return std::unexpected(published.error());
  return txn;
}

std::expected<std::string, AgentError> publish_prepared_action(const ToolPathContext& ctx, std::uint32_t turn,
                                                               const model::ToolCall& call,
                                                               const std::string& raw_digest,
                                                               const model::ToolCall& normalized,
                                                               const model::PreparedToolAction& action) {
  // Two argument digests are stored: one of the text as the model sent it and one of the
  // normalized text. Step 7 of run_tool_path hashes the same normalized text for the execution
  // record and the receipt, so the three can be matched.
  model::meta::ActionPrepared record{turn,
                                     call.id,
                                     call.function.name,
                                     raw_digest,
                                     action.scope_digest,
                                     action.access,
                                     action.scope_ref,
                                     action.normalized_target,
                                     util::sha256_hex(normalized.function.arguments),
                                     now_ts(ctx.write)};
  return publish_with_txn(ctx, model::EntryPayload(model::JournalMetaFull(std::move(record))), std::nullopt);
}

std::expected<std::string, AgentError> publish_action_decision(
    const ToolPathContext& ctx, std::uint32_t turn, const model::ToolCall& call, const std::string& raw_digest,
    model::ToolActionDecisionStatus status, const model::ToolActionBoundary* boundary,
    std::optional<std::string> episode_id, std::string authority) {
  model::meta::ActionDecision record;
  record.turn = turn;
  record.call_id = call.id;
  record.tool = call.function.name;
  record.raw_args_sha256 = raw_digest;
  record.status = status;
  // Boundary and code are filled in for rejections only. Policy-allowed and policy-denied
  // decisions pass a null boundary and leave both fields unset.
  if (status == model::ToolActionDecisionStatus::Rejected && boundary != nullptr) {
    record.boundary = boundary->kind;
    record.code = boundary->code;
  }
  record.episode_id = std::move(episode_id);
  record.decision_authority = std::move(authority);
  record.ts = now_ts(ctx.write);
  std::optional<model::StatsDelta> stats;
  // The rejection is counted in the journal on this record. The tool observation that follows for
  // the same call must not carry it again, or journaled totals would count it twice.
  if (status == model::ToolActionDecisionStatus::Rejected) {
    stats = model::StatsDelta{};
    stats->action_rejections = 1;
  }
  return publish_with_txn(ctx, model::EntryPayload(model::JournalMetaFull(std::move(record))), stats);
}

// What publish_tool_observation needs for one terminal record. A rejected call has no receipt,
// since nothing ran. When blob is set, text is already the shortened projection of the stored
// content and is recorded as it stands.
struct Observation {
  std::string call_id;
  std::string name;
  Json args;
  std::optional<model::ToolExecutionReceipt> receipt;
  std::string text;
  // Describes the stored full content together with the prefix and suffix kept in the text. Its
  // presence makes publish_tool_observation write a ContentBlobStored entry before the tool
  // record.
  std::optional<ports::ContentBlobProjection> blob;
  bool action_progress = false;
  model::StatsDelta stats;
};

std::expected<void, AgentError> publish_content_blob_stored(const ToolPathContext& ctx, const std::string& txn,
                                                            const ports::ContentBlobProjection& blob,
                                                            const std::string& projected_text) {
  model::ContextBlobRef reference;
  reference.schema_version = 1;
  // The event has its own id, which also serves as the journal entry's transaction id.
  // source_txn_id instead names the tool record, which is published afterwards.
  reference.event_id = util::random_uuid_v4();
  reference.source_txn_id = txn;
  reference.source_role = "tool";
  reference.blob_sha256 = blob.blob.sha256;
  reference.blob_bytes = blob.blob.bytes;
  reference.media_type = blob.blob.media_type;
  // Hashes the text the model will see, not the stored content, whose digest is blob_sha256. The
  // two differ once bytes are omitted.
  reference.projection_sha256 = util::sha256_hex(projected_text);
  reference.prefix_bytes = blob.prefix.bytes.size();
  reference.suffix_bytes = blob.suffix.bytes.size();
  reference.omitted_bytes = blob.omitted_bytes;
  // Checked before anything is written, so an inconsistent reference ends the publication without
  // leaving an entry behind.
  if (auto valid = model::ContextBlobRef::validate_integrity(reference); !valid) {
    return std::unexpected(AgentError::session(valid.error()));
  }
  // Copied out first because the reference is moved into the payload while the entry still needs
  // the id.
  const std::string event_id = reference.event_id;
  model::JournalEntryFull entry{event_id, std::nullopt,
                                model::EntryPayload(model::JournalMetaFull(
                                    model::meta::ContentBlobStored{std::move(reference), now_ts(ctx.write)}))};
  return publish_entry(ctx.write, entry);
}

std::expected<void, AgentError> publish_tool_observation(const ToolPathContext& ctx, Observation observation) {
  // Made before any write because the blob entry or the durable projection must name the tool
  // record's transaction, and that record is published last.
  const std::string txn = util::random_uuid_v4();
  std::string text;
  if (observation.blob) {
    // The blob entry goes first, so a tool record with shortened text never precedes the entry
    // that tells where the full content is. If this write fails, the tool record is not written.
    if (auto stored = publish_content_blob_stored(ctx, txn, *observation.blob, observation.text); !stored) {
      return std::unexpected(stored.error());
    }
    text = std::move(observation.text);
  } else {
    // Text without a ready projection goes through project_durable_text under the same transaction
    // id. Its result, which may differ from the input, is what gets hashed and recorded below.
    auto durable = project_durable_text(ctx.write, txn, "tool", observation.text);
    if (!durable) return std::unexpected(durable.error());
    text = std::move(*durable);
  }
  // Must come after the text has reached its final form and before it is moved into the record, so
  // that the receipt's digest covers exactly the recorded result.
  if (observation.receipt) observation.receipt->model_projection_sha256 = util::sha256_hex(text);
  model::AssistantToolCalls record;
  record.execution = std::move(observation.receipt);
  record.call_id = std::move(observation.call_id);
  record.name = std::move(observation.name);
  record.args = std::move(observation.args);
  record.ts = now_ts(ctx.write);
  record.result = std::move(text);
  record.action_progress = observation.action_progress;
  record.projects_tool_message = true;
  model::JournalEntryFull entry{txn, observation.stats, model::EntryPayload(std::move(record))};
  return publish_entry(ctx.write, entry);
}

// ---- events outside a tool run ----

tool_runtime::ToolRuntimeCtx runtime_ctx(const ToolPathContext& ctx, const model::ToolRegistry& registry,
                                         std::uint32_t turn) {
  // Collects what the tool runtime needs from the path's context. History and the prepared action
  // are left out: run_tool_path adds them for a real execution, while emit_drained_tool_calls only
  // needs enough to emit events.
  tool_runtime::ToolRuntimeCtx rt;
  rt.config = ctx.tool_config;
  rt.turn = turn;
  // Each call of this function draws a new correlation id, so two executions of one batch, or an
  // execution and the drain after it, do not share one.
  rt.correlation_id = util::Uuid::random_v4();
  rt.session_id = ctx.session_id;
  rt.registry = registry;
  rt.policy = ctx.policy;
  rt.approval = ctx.approval;
  rt.cancel = ctx.cancel;
  rt.compressor = ctx.compressor;
  rt.blob_store = ctx.write.content_blob_store;
  rt.projection_policy = ctx.write.content_projection_policy;
  rt.event_store = ctx.event_store;
  rt.sink = ctx.output_sink;
  rt.event_writer = ctx.event_writer;
  rt.monotonic = ctx.monotonic;
  rt.wall_clock = ctx.write.clock;
  return rt;
}

// Read before the first suspension, which the tool path reaches at once: its own frame holds all three.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> emit_drained_tool_calls(const ToolPathContext& ctx, const Session& session,
                                              const model::ToolRegistry& registry, std::uint32_t turn) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const auto rt = runtime_ctx(ctx, registry, turn);
  // Takes the ids out of the session's last sweep and awaits one event for each before going to
  // the next. An empty sweep emits nothing.
  for (auto& id : session.take_last_sweep()) {
    auto emitting =
        tool_runtime::emit(rt, model::events::ToolConsistencyDrop{turn, std::move(id), "assistant_drained"});
    co_await std::move(emitting);
  }
}

const tool_runtime::ToolRuntime& default_runtime() {
  // Built on first use and kept for the rest of the program, so the returned reference stays valid
  // across the suspensions of an execution.
  static const tool_runtime::DefaultToolRuntime runtime;
  return runtime;
}

}  // namespace

// ---- planning ----

ToolCallPlan plan_tool_call(const ToolPathContext& context, std::uint32_t turn, const model::ToolRegistry& registry,
                            const model::ToolCall& call, const model::ToolContext& tool_context) {
  // A plan ends as Direct (run as sent), Rejected (answered without running) or Prepared (run with
  // normalized arguments and a policy decision). Planning writes nothing to the journal;
  // run_tool_path does that from the finished plans.
  ToolCallPlan out;
  // Hashed before parsing, so the digest identifies the model's exact text even when that text is
  // not valid JSON.
  out.raw_args_sha256 = util::sha256_hex(call.function.arguments);
  auto parsed = kj::parse_value(call.function.arguments);
  // Unparseable arguments are not rejected here. The plan records an empty object, but a Direct
  // plan hands the original call to the runtime, so the raw text still reaches it and the error
  // becomes that call's outcome.
  if (!parsed) {
    out.arguments = Json::object();
    out.disposition = plan::Direct{};
    return out;
  }
  out.arguments = std::move(*parsed);
  out.disposition = plan::Direct{};
  const auto tool = registry.get(call.function.name);
  // An unknown tool, badly shaped arguments or a tool that prepares no action all leave the plan
  // Direct. Step 6 then writes no action records, and project policy is not consulted here.
  if (!tool) return out;
  if (!tool_runtime::validate_args_shape(*tool, out.arguments)) return out;
  model::ActionPreparation preparation = tool->prepare_action(out.arguments, tool_context);
  if (std::holds_alternative<model::UnpreparedAction>(preparation)) return out;
  if (auto* boundary = std::get_if<model::ToolActionBoundary>(&preparation)) {
    // The tool itself refused, so there is no prepared action or normalized call to keep. Step 6
    // sees the empty fields and writes a decision without an ActionPrepared record.
    out.disposition = plan::Rejected{std::move(*boundary), std::string(kAuthorityToolArgumentContract), std::nullopt,
                                     std::nullopt, std::nullopt};
    return out;
  }
  auto& action = std::get<model::PreparedToolAction>(preparation);
  model::ToolCall normalized = normalized_call_of(call, action.normalized_arguments);
  // Without a policy the decision stays Allow. With one, the policy judges the normalized
  // arguments, the same ones that will be executed, rather than the model's spelling of them.
  tool_runtime::PolicyDecision decision = tool_runtime::policy::Allow{};
  if (context.policy) {
    decision = tool_runtime::decide_policy(*context.policy, context.session_id, turn, call.function.name,
                                           action.normalized_arguments);
  }
  // Only a Reject stops the call at planning, and it keeps the action so that step 6 can record
  // what was refused. Other decisions, including those that are not Allow, travel with the
  // Prepared plan to the runtime.
  if (auto* reject = std::get_if<tool_runtime::policy::Reject>(&decision)) {
    out.disposition = plan::Rejected{std::move(reject->boundary), std::string(kAuthorityProjectPolicy),
                                     std::move(action), std::move(normalized), std::nullopt};
    return out;
  }
  out.disposition = plan::Prepared{std::move(action), std::move(normalized), std::move(decision)};
  return out;
}

ToolCallPlan plan_recovery_rejection(const model::ToolCall& call, const ObservationCycle& cycle) {
  // Rejects the call without looking at the tool or the policy. During recovery this is used for
  // the whole batch, so even a call that is not an observation gets an observation boundary here.
  ToolCallPlan out;
  out.raw_args_sha256 = util::sha256_hex(call.function.arguments);
  out.arguments = parse_or_empty(call.function.arguments);
  model::ToolActionBoundary boundary;
  boundary.kind = cycle.batch ? "observation_batch_without_action_progress" : "repeated_observation_without_progress";
  boundary.code =
      cycle.batch ? "observation_only_recovery_does_not_advance_task_state" : "same_observation_adds_no_evidence";
  // The recovery episode's id travels in scope_id. boundary_episode reads it from there to build
  // the signature and the episode id, so the two functions must agree on this field.
  boundary.scope_id = cycle.recovery_episode_id;
  boundary.access = "observe";
  boundary.tool = call.function.name;
  boundary.allowances = {model::ToolActionAllowance{"next_effect", {"non_observation", "final_response"}}};
  out.disposition =
      plan::Rejected{std::move(boundary), std::string(kAuthorityLoopRecovery), std::nullopt, std::nullopt, cycle};
  return out;
}

std::optional<ActionBoundaryEpisode> boundary_episode(const std::vector<model::ToolCall>& calls,
                                                      const std::vector<ToolCallPlan>& plans) {
  // Holds pointers into calls and plans, in call order. Both vectors belong to the caller and are
  // not changed while the episode is built.
  std::vector<std::pair<const model::ToolCall*, const model::ToolActionBoundary*>> kept;
  for (std::size_t i = 0; i < calls.size() && i < plans.size(); ++i) {
    if (const auto* boundary = rejected_boundary(plans[i])) kept.emplace_back(&calls[i], boundary);
  }
  if (kept.empty()) return std::nullopt;
  const model::ToolActionBoundary* recovery = nullptr;
  // The first recovery boundary decides how the episode is named, even if ordinary rejections come
  // before it. The primary call is still the first rejected call of any kind.
  for (const auto& [call, boundary] : kept) {
    if (is_recovery_kind(boundary->kind)) {
      recovery = boundary;
      break;
    }
  }
  ActionBoundaryEpisode episode;
  if (recovery == nullptr) {
    // The signature covers arguments, boundary and tool name but neither call ids nor the turn.
    // The same rejected actions proposed again in a later turn therefore give the same signature
    // and the same episode id.
    Json value = Json::array();
    for (const auto& [call, boundary] : kept) {
      value.push_back({{"arguments", call->function.arguments},
                       {"boundary", boundary_value(*boundary)},
                       {"tool", call->function.name}});
    }
    auto text = compact(value);
    if (!text) return std::nullopt;
    episode.signature = util::sha256_hex(*text);
    // Uses the first 16 of the digest's 64 hex digits: a signature starting 3fa9c0d1e2b34567 gives
    // action-boundary-3fa9c0d1e2b34567. The full signature is kept next to it.
    episode.episode_id = "action-boundary-" + episode.signature.substr(0, 16);
  } else {
    // For recovery id r1 the episode id becomes r1-exact, r1-batch or r1-effect. The actual
    // arguments enter the signature only in the exact case; in the others proposed_action stays
    // null, so different proposals within one recovery episode share a signature.
    const bool exact = recovery->kind == "repeated_observation_without_progress";
    const bool batch = recovery->kind == "observation_batch_without_action_progress";
    Json proposed = nullptr;
    if (exact) {
      proposed = Json::array();
      for (const auto& [call, boundary] : kept) {
        proposed.push_back({{"arguments", call->function.arguments}, {"tool", call->function.name}});
      }
    }
    Json value = {
        {"boundary", recovery->kind},
        {"code", batch ? std::string("observation_only_recovery_does_not_advance_task_state") : recovery->code},
        {"proposed_action", proposed},
        {"proposed_effect_class", "observation"},
        {"recovery_episode_id", recovery->scope_id}};
    auto text = compact(value);
    if (!text) return std::nullopt;
    episode.signature = util::sha256_hex(*text);
    episode.episode_id = recovery->scope_id + "-" + (exact ? "exact" : batch ? "batch" : "effect");
  }
  // kept is not empty at this point, so front() exists. This call receives the full explanation,
  // and the other rejected calls refer to its id.
  episode.primary_call_id = kept.front().first->id;
  for (const auto& [call, boundary] : kept) {
    episode.rejected_call_ids.push_back(call->id);
    episode.rejected_actions.push_back(
        {{"call_id", call->id}, {"code", boundary->code}, {"dispatched", false}, {"tool", call->function.name}});
  }
  return episode;
}

// ---- observations ----

std::string primary_boundary_observation(const ActionBoundaryEpisode& episode,
                                         const model::ToolActionBoundary& boundary) {
  // The long answer, given to the first rejected call. It lists all rejected actions of the batch
  // and the allowances once, so the later answers can stay short. The confirmed facts tell the
  // model that nothing was dispatched and no approval was asked for.
  const Json observation = {
      {"schema_version", 1},
      {"status", "rejected"},
      {"boundary", boundary.kind},
      {"boundary_episode_id", episode.episode_id},
      {"primary_call_id", episode.primary_call_id},
      {"scope_id", boundary.scope_id},
      {"access", boundary.access},
      {"primary", {{"tool", boundary.tool}, {"code", boundary.code}, {"target", target_value(boundary)}}},
      {"rejected_actions", episode.rejected_actions},
      {"allowances", allowances_value(boundary)},
      {"confirmed_facts", {{"approval_requested", false}, {"dispatched", false}}},
      {"next_action", kPrimaryNextAction},
  };
  return compact_or_empty(observation);
}

std::string secondary_boundary_observation(const ActionBoundaryEpisode& episode, const model::ToolCall& call,
                                           const model::ToolActionBoundary& boundary) {
  // The short answer for the second and later rejected calls. It leaves out allowances and next
  // action and points to the primary call by id, yet keeps its own code and target, which may
  // differ from the primary's.
  const Json observation = {
      {"schema_version", 1},
      {"status", "rejected"},
      {"boundary", boundary.kind},
      {"boundary_episode_id", episode.episode_id},
      {"primary_call_id", episode.primary_call_id},
      {"call_id", call.id},
      {"tool", call.function.name},
      {"code", boundary.code},
      {"target", target_value(boundary)},
      {"confirmed_facts", {{"approval_requested", false}, {"dispatched", false}}},
  };
  return compact_or_empty(observation);
}

Json attach_required_repair(Json observation, const std::vector<model::ToolRecoveryAffordance>& routes) {
  // Without routes the observation comes back unchanged, with no required_repair key at all. This
  // fits the texts in recovery_boundary_observation, which mention required_repair only when
  // routes exist.
  if (routes.empty()) return observation;
  Json list = Json::array();
  for (const auto& route : routes) {
    auto value = kj::to_value(route);
    list.push_back(value ? std::move(*value) : Json(nullptr));
  }
  // States that the model must supply the content and that a repair call takes the normal way
  // through preparation, policy and approval. A route is a suggestion and grants no permission.
  observation["required_repair"] = {{"routes", std::move(list)},
                                    {"content_source", "model"},
                                    {"dispatch", "normal_tool_preparation_policy_and_approval"}};
  return observation;
}

std::string recovery_boundary_observation(const ActionBoundaryEpisode& episode,
                                          const model::ToolActionBoundary& boundary, const ObservationCycle& cycle,
                                          const std::vector<model::ToolRecoveryAffordance>& routes) {
  // Decides which next_action text is used. It must follow the same condition as
  // attach_required_repair, or the text would refer to a required_repair section that is not
  // there.
  const bool repair = !routes.empty();
  Json observation = {
      {"schema_version", 1},
      {"status", "rejected"},
      {"boundary", boundary.kind},
      {"boundary_episode_id", episode.episode_id},
      {"primary_call_id", episode.primary_call_id},
      {"recovery_episode_id", cycle.recovery_episode_id},
      {"primary", {{"tool", boundary.tool}, {"code", boundary.code}}},
  };
  if (cycle.batch) {
    observation["confirmed_facts"] = {{"approval_requested", false},
                                      {"dispatched", false},
                                      {"proposed_effect_class", "observation"},
                                      {"durable_action_progress", false}};
    // A batch cycle still accepts a bounded look at new targets. The exact-repeat branch leaves
    // that effect out, because there the same observation was already made and its result is given
    // back as prior_observation.
    observation["accepted_next_effects"] = {"bounded_novel_observation", "non_observation", "final_response"};
    observation["next_action"] =
        repair ? "The observation was rejected and not executed. Call one required_repair route now and supply every "
                 "model_must_supply field; otherwise return an honest unresolved final response."
               : "The prior observation batch did not advance task state. Do not repeat its observation core. If "
                 "necessary, inspect a bounded set of genuinely new targets; otherwise make one policy-permitted "
                 "non-observation action or return an honest unresolved final response.";
  } else {
    observation["confirmed_facts"] = {{"approval_requested", false},
                                      {"dispatched", false},
                                      {"detected_cycle_effect_class", "observation"},
                                      {"proposed_effect_class", "observation"},
                                      {"arguments_match_detected_cycle", true},
                                      {"exact_duplicate_observation_already_rejected", false},
                                      {"prior_observation", cycle.prior_observation}};
    observation["accepted_next_effects"] = {"non_observation", "final_response"};
    observation["next_action"] =
        repair ? "The observation was rejected and not executed. Further observation is not accepted in this recovery "
                 "episode. Call one required_repair route now and supply every model_must_supply field; otherwise "
                 "return an honest unresolved final response."
               : "Do not retry this exact observation. Choose a materially different in-scope approach, or return an "
                 "honest unresolved final response.";
  }
  return compact_or_empty(attach_required_repair(std::move(observation), routes));
}

// ---- the tool path ----

asio::awaitable<ToolPathResult> run_tool_path(ToolPathContext ctx, std::shared_ptr<Session> session,
                                              model::ToolRegistry registry, std::vector<model::ToolCall> calls,
                                              std::optional<ObservationCycle> cycle, std::uint32_t turn) {
  ToolPathResult result;
  auto& counters = result.counters;
  // Puts the error next to the counters gathered so far and returns a copy of the result. A
  // failure halfway through a batch therefore still reports the calls counted before it.
  const auto fail = [&](AgentError error) {
    result.error = std::move(error);
    return result;
  };

  // 1. Inventory and unresolved executions.
  if (auto bound = session->bind_effective_tool_inventory(registry); !bound) {
    co_return fail(AgentError::session(bound.error()));
  }
  // Refuses the whole batch before planning or journaling anything when an earlier execution has
  // no known end. Only the first unresolved execution is named in the error.
  if (const auto unresolved = session->unresolved_tool_executions(); !unresolved.empty()) {
    co_return fail(AgentError::session(unknown_tool_outcome_text(unresolved.front().call_id, unresolved.front().tool)));
  }

  // 2. The batch's tool context and the open-boundary flag.
  const model::ToolContext tool_context{ctx.workspace, ctx.session_id,      session, ctx.subprocess_runner, ctx.depth,
                                        ctx.spawner,   ctx.workspace_folder};
  // Read before step 5 can journal an episode for this batch, so progress is measured against a
  // boundary that was open when the batch arrived, not one the batch itself opens.
  const bool boundary_open = session->has_open_action_boundary();

  // 3. Recovery preparation.
  std::vector<model::ToolRecoveryAffordance> routes;
  std::optional<model::RecoveryToolDefinitionProjection> recovery_projection;
  // Everything that can fail about recovery is fetched here, before the first journal write. The
  // definition projection is asked for only when there are repair routes; without them step 10 has
  // nothing to activate.
  if (cycle) {
    auto affordances = registry.recovery_affordances();
    if (!affordances) co_return fail(AgentError(affordances.error()));
    routes = std::move(*affordances);
    if (!routes.empty()) {
      auto projection = registry.recovery_definition_projection();
      if (!projection) co_return fail(AgentError(projection.error()));
      recovery_projection = std::move(*projection);
    }
  }

  // 4. Plans.
  std::vector<ToolCallPlan> plans;
  plans.reserve(calls.size());
  // All calls are planned before any is executed, so the plan of the second call does not see what
  // the first one changes. With a cycle given, each call is rejected whatever its tool.
  for (const auto& call : calls) {
    plans.push_back(cycle ? plan_recovery_rejection(call, *cycle)
                          : plan_tool_call(ctx, turn, registry, call, tool_context));
  }

  // 5. The episode, journaled once.
  const auto episode = boundary_episode(calls, plans);
  // A batch cycle gets no episode record and no episode count here, but the episode value is still
  // used for the ids in the decision records and observations.
  if (episode && !(cycle && cycle->batch)) {
    const model::ToolActionBoundary* first = nullptr;
    for (const auto& p : plans) {
      // An episode implies at least one rejected plan, so this loop ends with first set. It finds
      // the same call that boundary_episode chose as primary.
      if ((first = rejected_boundary(p)) != nullptr) break;
    }
    model::meta::ActionBoundaryEpisode record{
        turn,        episode->episode_id, episode->signature, episode->primary_call_id, episode->rejected_call_ids,
        first->kind, first->scope_id,     now_ts(ctx.write)};
    model::StatsDelta stats;
    stats.action_boundary_episodes = 1;
    if (auto published = publish_with_txn(ctx, model::EntryPayload(model::JournalMetaFull(std::move(record))), stats);
        !published) {
      co_return fail(published.error());
    }
    // Raised only after the entry with the same delta was published, so the run's counter does not
    // get ahead of the journal.
    add_saturating(counters.action_boundary_episodes);
  }

  // 6. Action records, all before the first execution.
  struct Ids {
    std::optional<std::string> prepared;
    std::optional<std::string> decision;
  };
  // One slot for each call, by index. If call A is prepared, B is refused by its tool and C is
  // direct, A gets both ids, B only a decision id and C neither; the receipts of A and C later
  // carry those values.
  std::vector<Ids> ids(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    auto& plan = plans[i];
    if (auto* prepared = std::get_if<plan::Prepared>(&plan.disposition)) {
      auto prepared_txn =
          publish_prepared_action(ctx, turn, call, plan.raw_args_sha256, prepared->normalized_call, prepared->action);
      if (!prepared_txn) co_return fail(prepared_txn.error());
      ids[i].prepared = *prepared_txn;
      // Any decision other than Allow is recorded as PolicyDenied. The call is still handed to the
      // runtime in step 7 along with that decision, so this status alone does not mean the call
      // was skipped.
      const bool allowed = std::holds_alternative<tool_runtime::policy::Allow>(prepared->decision);
      auto decision_txn = publish_action_decision(
          ctx, turn, call, plan.raw_args_sha256,
          allowed ? model::ToolActionDecisionStatus::PolicyAllowed : model::ToolActionDecisionStatus::PolicyDenied,
          nullptr, std::nullopt, std::string(kAuthorityProjectPolicy));
      if (!decision_txn) co_return fail(decision_txn.error());
      ids[i].decision = *decision_txn;
    } else if (auto* rejected = std::get_if<plan::Rejected>(&plan.disposition)) {
      // Only a policy rejection has both values. Refusals by the tool itself and recovery
      // rejections never reached a prepared action, so they go straight to the decision record.
      if (rejected->action && rejected->normalized_call) {
        auto prepared_txn = publish_prepared_action(ctx, turn, call, plan.raw_args_sha256, *rejected->normalized_call,
                                                    *rejected->action);
        if (!prepared_txn) co_return fail(prepared_txn.error());
        ids[i].prepared = *prepared_txn;
      }
      auto decision_txn = publish_action_decision(
          ctx, turn, call, plan.raw_args_sha256, model::ToolActionDecisionStatus::Rejected, &rejected->boundary,
          episode ? std::optional<std::string>(episode->episode_id) : std::nullopt, rejected->authority);
      if (!decision_txn) co_return fail(decision_txn.error());
      ids[i].decision = *decision_txn;
    }
  }

  // 7. Execute or answer, one call after another.
  bool first_rejection = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    auto& plan = plans[i];
    add_saturating(counters.tool_calls);
    bool recovery_observation = false;

    if (auto* rejected = std::get_if<plan::Rejected>(&plan.disposition)) {
      add_saturating(counters.action_rejections);
      std::string text;
      // An episode always exists when a plan is rejected.
      if (first_rejection) {
        // The cycle is set only by plan_recovery_rejection. Marking the observation here is what
        // later lets step 10 publish the recovery projection, once for the batch and after the
        // model's answer is journaled.
        if (rejected->cycle) {
          text = recovery_boundary_observation(*episode, rejected->boundary, *rejected->cycle, routes);
          recovery_observation = true;
        } else {
          text = primary_boundary_observation(*episode, rejected->boundary);
        }
        first_rejection = false;
      } else {
        text = secondary_boundary_observation(*episode, call, rejected->boundary);
      }
      model::StatsDelta stats;
      // Carries only the tool call. The rejection was already counted on the decision record in
      // step 6, while the in-memory counter above is raised here.
      stats.tool_calls = 1;
      Observation observation{call.id,         call.function.name, plan.arguments, std::nullopt,
                              std::move(text), std::nullopt,       false,          stats};
      if (auto published = publish_tool_observation(ctx, std::move(observation)); !published) {
        co_return fail(published.error());
      }
    } else {
      const auto* prepared = std::get_if<plan::Prepared>(&plan.disposition);
      // A prepared call runs with its normalized arguments and a direct call with the model's
      // original text. The digest below must come from this same call, so that it describes what
      // was really handed to the runtime.
      const model::ToolCall& run_call = prepared ? prepared->normalized_call : call;
      const std::string execution_id = util::random_uuid_v4();
      const std::string normalized_digest = util::sha256_hex(run_call.function.arguments);
      // Looked up before the execution record is written: a failure here leaves no record of an
      // execution that never started.
      auto contract = registry.execution_contract_digest(call.function.name);
      if (!contract) co_return fail(AgentError(contract.error()));
      model::meta::ToolExecutionPrepared record{
          execution_id,      turn,      call.id,          call.function.name, ids[i].prepared, ids[i].decision,
          normalized_digest, *contract, now_ts(ctx.write)};
      // Must succeed before the runtime is called. If the process stops during the tool, the
      // journal then holds a prepared execution without a terminal record instead of no trace of a
      // possible effect.
      if (auto published =
              publish_with_txn(ctx, model::EntryPayload(model::JournalMetaFull(std::move(record))), std::nullopt);
          !published) {
        co_return fail(published.error());
      }

      tool_runtime::ToolRuntimeCtx rt = runtime_ctx(ctx, registry, turn);
      rt.history = session;
      // Direct plans skip this step, so the runtime receives neither an action nor a decision for
      // them.
      if (prepared) rt = std::move(rt).with_prepared_action(prepared->action, prepared->decision);
      const tool_runtime::ToolRuntime& runtime = ctx.runtime ? *ctx.runtime : default_runtime();
      auto executing = runtime.execute(run_call, tool_context, std::move(rt));
      const tool_runtime::ToolOutcome outcome = co_await std::move(executing);

      // Every outcome that is not Completed counts as a tool error, in addition to the tool call
      // counted at the top of the loop.
      if (!outcome.is<tool_runtime::outcome::Completed>()) add_saturating(counters.tool_errors);
      model::ToolExecutionReceipt receipt;
      receipt.execution_id = execution_id;
      receipt.turn = turn;
      receipt.action_prepared_txn_id = ids[i].prepared;
      receipt.action_decision_txn_id = ids[i].decision;
      receipt.normalized_args_sha256 = normalized_digest;
      receipt.tool_contract_digest = *contract;
      // Hashes the parsed arguments in compact form, which are also the args of the observation.
      // For {"b":1, "a":2} the raw digest covers that text with its space, while this one covers
      // {"a":2,"b":1}. Unparseable arguments are hashed as {}.
      receipt.terminal_args_sha256 = util::sha256_hex(compact_or_empty(plan.arguments));
      const auto tool = registry.get(call.function.name);
      // A tool the registry does not know is classed as non_observation, so its outcome is not
      // judged as if it could only have read something.
      const auto effect_class = tool ? tool->effect_class() : model::EffectClass::non_observation;
      receipt.outcome = tool_runtime::execution_outcome(outcome, effect_class);
      receipt.effect_state = tool_runtime::tool_effect_state(outcome, effect_class);
      std::optional<ports::ContentBlobProjection> blob;
      // Evidence and a stored blob exist only for a completed call. For other outcomes the receipt
      // lists stay empty and publish_tool_observation projects the text itself.
      if (const auto* done = outcome.get_if<tool_runtime::outcome::Completed>()) {
        receipt.accepted_evidence = done->evidence.attestations;
        receipt.rejected_claim_digests = done->evidence.rejected_claim_digests;
        blob = done->blob;
      }
      // Needs both conditions: accepted evidence without an open boundary is not progress, and
      // neither is a completed call whose evidence was not accepted.
      const bool progress = boundary_open && !receipt.accepted_evidence.empty();
      // Copied now because the receipt is moved into the observation just below, while the check
      // after publication still needs the state.
      const auto effect_state = receipt.effect_state;
      Observation observation{call.id,
                              call.function.name,
                              plan.arguments,
                              std::move(receipt),
                              outcome.to_observation_text(call.function.name),
                              std::move(blob),
                              progress,
                              tool_runtime::tool_outcome_stats_delta(outcome)};
      // Published before the check for an unknown outcome, so the terminal record is in the
      // journal even when that outcome ends the batch and the remaining calls are not run.
      if (auto published = publish_tool_observation(ctx, std::move(observation)); !published) {
        co_return fail(published.error());
      }
      if (effect_state == model::ToolEffectState::OutcomeUnknown) {
        // Nothing writes a reconciliation yet, so the session stays closed to the model. A call that
        // failed on its own (a full disk under its output, say) is told by that failure too, after the
        // fixed words that say what the session's state is.
        if (const auto* errored = outcome.get_if<tool_runtime::outcome::Errored>()) {
          co_return fail(AgentError::session(unknown_tool_outcome_text(call.id, call.function.name) + "; tool " +
                                             call.function.name + " error: " + errored->message));
        }
        co_return fail(
            AgentError::session(unknown_tool_outcome_text(call.id, call.function.name) + "; the session cannot continue"));
      }
      // Confirms that the record just published closed this execution in the session. If it is
      // still listed, going on would only meet the refusal of step 1 in the next batch, so the
      // path stops here and names the call.
      const auto unresolved = session->unresolved_tool_executions();
      if (std::any_of(unresolved.begin(), unresolved.end(),
                      [&](const auto& u) { return u.execution_id == execution_id; })) {
        co_return fail(AgentError::session("tool terminal projection for " + call.id + " (" + call.function.name +
                                           ") was not acknowledged"));
      }
    }

    // 10. The recovery projection put in force.
    if (recovery_observation && recovery_projection && episode) {
      model::meta::RecoveryToolProjectionActivated record{turn, cycle->recovery_episode_id, *recovery_projection,
                                                          now_ts(ctx.write)};
      if (auto published =
              publish_with_txn(ctx, model::EntryPayload(model::JournalMetaFull(std::move(record))), std::nullopt);
          !published) {
        co_return fail(published.error());
      }
    }
    // 11-12. Drained calls, then the task list, once per call.
    {
      auto draining = emit_drained_tool_calls(ctx, *session, registry, turn);
      co_await std::move(draining);
    }
    // Runs for rejected calls too, and after each call rather than once at the end, so a failure
    // in a later call does not lose task changes made by an earlier one. A failed save ends the
    // batch.
    if (ctx.task_store) {
      auto saving = ctx.task_store->save(session->task_store());
      auto saved = co_await std::move(saving);
      if (!saved) co_return fail(AgentError::io("task persist: " + saved.error().to_string()));
    }
  }
  // An empty list of calls also ends here with all counters at zero, after the inventory was bound
  // and unresolved executions were checked.
  co_return result;
}

// ---- the seam of the turn step ----

ToolPathContext tool_path_context(const EngineContext& engine, const ToolPathSettings& settings) {
  // Most members come from the engine. The settings supply the runtime, compressor, spawner, depth
  // and task store, which belong to the tool path rather than to the turn.
  ToolPathContext ctx;
  ctx.write = engine.write_context();
  ctx.session_id = engine.session_id;
  ctx.workspace = engine.workspace.string();
  ctx.workspace_folder = engine.workspace_folder;
  ctx.tool_config = engine.tool_config;
  ctx.policy = engine.policy;
  ctx.approval = engine.approval;
  // May be empty: run_tool_path then falls back to default_runtime(). An empty task store likewise
  // just skips the save after each call.
  ctx.runtime = settings.runtime;
  ctx.compressor = settings.compressor;
  ctx.event_store = engine.event_store;
  ctx.output_sink = engine.output_sink;
  ctx.event_writer = engine.event_writer;
  ctx.subprocess_runner = engine.subprocess_runner;
  ctx.spawner = settings.spawner;
  ctx.depth = settings.depth;
  ctx.task_store = settings.task_store;
  ctx.cancel = engine.cancel;
  ctx.monotonic = engine.monotonic_clock();
  return ctx;
}

asio::awaitable<std::expected<TurnOutcome, AgentError>> DefaultToolCallPath::run(ToolPathRequest request) {
  ToolPathContext ctx = tool_path_context(request.context, settings_);
  // No cycle is passed, so batches coming through this entry are planned by plan_tool_call and the
  // recovery steps stay idle. Recovery needs a direct call of run_tool_path with a cycle.
  auto running = run_tool_path(std::move(ctx), request.session, std::move(request.registry), std::move(request.calls),
                               std::nullopt, request.turn);
  ToolPathResult result = co_await std::move(running);
  TurnOutcome outcome = std::move(request.outcome);
  // The path counts from zero for each batch, so its counters are added to the run's totals: 3
  // earlier tool calls and a batch of 2 give 5. Sums that would overflow stay at the maximum.
  outcome.stats.tool_calls = kernel::util::saturating_add_u32(outcome.stats.tool_calls, result.counters.tool_calls);
  outcome.stats.tool_errors = kernel::util::saturating_add_u32(outcome.stats.tool_errors, result.counters.tool_errors);
  outcome.stats.action_rejections =
      kernel::util::saturating_add_u32(outcome.stats.action_rejections, result.counters.action_rejections);
  outcome.stats.action_boundary_episodes = kernel::util::saturating_add_u32(outcome.stats.action_boundary_episodes,
                                                                            result.counters.action_boundary_episodes);
  // On failure the caller receives only the error; the outcome with the updated counters is
  // dropped. Deltas already written to the journal during the batch remain there.
  if (result.error) co_return std::unexpected(std::move(*result.error));
  co_return outcome;
}

}  // namespace mirvak::kernel::engine
