// The model call: request assembly, then sequential streamed attempts with back-off.
#include "kernel/engine/turn/loop_llm.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kernel/async/oneshot.hpp"
#include "kernel/async/race.hpp"
#include "kernel/engine/context/context_pack.hpp"
#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/events/events.hpp"
#include "kernel/engine/turn/blob_read_back.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/context/null_ports.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/turn/stream.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/context/tool_environment_memo.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/audit_events.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/context_manager.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace {

// Compared with the decision's `estimator_id` in `call_llm`. On a match the decision's
// `full_input_tokens` is taken as the size of the whole input; otherwise the local estimate is
// used.
constexpr std::string_view kUsageEstimatorName = "provider-usage-plus-local-delta-v1";

// The id is the logical request id, not that of an attempt. The durable-content fields keep their
// defaults; `call_llm` sets them itself where they apply.
LlmCallResult fail(const std::string& id, ports::LlmError error) {
  return std::unexpected(LlmFailure{id, std::move(error)});
}
LlmCallResult fail_internal(const std::string& id, std::string text) {
  return fail(id, ports::LlmError::internal(std::move(text)));
}

// This name and the one below go into the capability snapshot as well as the event, so rewording
// them changes the capability digest.
std::string_view history_name(ports::ReasoningHistory h) {
  return h == ports::ReasoningHistory::legacy ? "legacy" : "preserve_and_replay";
}
std::string_view wire_name(ports::ReasoningWireFormat f) {
  return f == ports::ReasoningWireFormat::structured_fields ? "structured_fields" : "tagged_content";
}
// An absent value becomes null instead of a missing key, so the snapshot has the same keys
// whatever the profile knows. `optional_u32` does the same.
nlohmann::json optional_digest(const std::optional<std::array<std::uint8_t, 32>>& digest) {
  if (!digest) return nullptr;
  return util::to_hex(std::span<const std::uint8_t>(digest->data(), digest->size()));
}
nlohmann::json optional_u32(std::optional<std::uint32_t> v) {
  if (!v) return nullptr;
  return *v;
}

template <class T>
std::expected<nlohmann::json, std::string> value_of(const T& record) {
  auto value = json::to_value(record);
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

std::uint64_t elapsed_ms(async::MonotonicDuration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Works recursively. Arrays keep their order, because there the order is part of the value;
// scalars are returned as they are. An object given as {"b":1,"a":2} is written out as
// {"a":2,"b":1}, so equal content gives equal text.
nlohmann::json canonicalize(const nlohmann::json& value) {
  // Objects of nlohmann::json are ordered maps already; rebuilding keeps that explicit for values
  // that came from elsewhere.
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = canonicalize(member);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(canonicalize(item));
    return out;
  }
  return value;
}

// The tag goes into the digest with the text, so the same value hashed for two purposes gives two
// different digests.
std::expected<std::string, std::string> context_identity_digest(std::string_view tag, const nlohmann::json& value) {
  auto text = json::value_text(canonicalize(value));
  if (!text) return std::unexpected(text.error().message);
  return util::tagged_digest(tag, *text);
}

std::expected<std::string, std::string> strategy_environment_digest(std::string_view system_prompt,
                                                                    std::span<const model::ToolDef> tool_definitions) {
  // Shared by the calls of the whole process and keyed by prompt and tool definitions, so that an
  // unchanged environment is not encoded and hashed again at each step.
  static ToolEnvironmentMemo<std::string> memo;
  if (auto known = memo.find(system_prompt, tool_definitions)) return std::move(*known);
  nlohmann::json defs = nlohmann::json::array();
  for (const auto& def : tool_definitions) {
    auto value = value_of(def);
    if (!value) return std::unexpected(value.error());
    defs.push_back(std::move(*value));
  }
  // The pair is an array, so its order, prompt first and then definitions, is part of the digest.
  nlohmann::json pair = nlohmann::json::array({std::string(system_prompt), std::move(defs)});
  auto digest = context_identity_digest("mirvak/context-strategy-environment/v1", pair);
  // Only a successful digest is remembered; after a failure the next call tries again.
  if (digest) memo.remember(system_prompt, tool_definitions, *digest);
  return digest;
}

namespace {

// Why a call cannot carry the session's durable content. `damaged`: the store holds a referenced blob
// damaged or not at all, which no later call can mend; it is remembered with the session. `lasting`:
// every later call stops there too (damage, or no store to read from); a read the system refused may
// pass at the next call.
struct DurableContentProblem {
  std::string text;
  bool damaged = false;
  bool lasting = false;
  // Set when the wait was cut instead of a blob failing; `call_llm` then reports a cancellation,
  // not an internal error.
  bool cancelled = false;
};

// A read-back of this many blobs is told of even in a session read back before: a step's many outputs.
constexpr std::size_t kToldReadBack = 8;

std::string blob_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " stored blob" : " stored blobs"); }

std::string seconds_text(async::MonotonicDuration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// Each matched blob reference not yet verified, in list order, against its blob read back whole, until one
// fails; those before it become verified. A blob that several references name is read once, for the first
// of them: every reference before the first that fails names a blob read back as it names it. The blobs
// are read on threads of their own, so that the session's thread shows what is written meanwhile and a
// cut (Ctrl-C) ends the wait at once (the threads end with the blob each reads, whenever its read
// returns). A read-back that may take a while (the blobs stored before a resume, or many at once) is
// told of in a row when it starts and in another when it ends.
boost::asio::awaitable<std::optional<DurableContentProblem>> verify_durable_content(EngineContext context,
                                                                                    std::shared_ptr<Session> session) {
  UnverifiedBlobs blobs = session->unverified_content_blobs();
  // With nothing left to verify, no store is needed and no row is shown.
  if (blobs.firsts.empty()) co_return std::nullopt;
  if (!context.content_blob_store) {
    // Not damage, since nothing is known about the blobs themselves, but lasting: a later call
    // would find no store either.
    co_return DurableContentProblem{"durable content references require the configured blob store", false, true};
  }
  const std::size_t total = blobs.firsts.size();
  // The first full read-back is announced whatever its size. After that 7 blobs are checked
  // silently and 8 are announced.
  const bool told = !session->stored_content_blobs_read_back() || total >= kToldReadBack;
  const auto clock = context.monotonic_clock();
  const auto started = clock->now();
  if (told) {
    auto showing = show_reply_text(context, "checking " + blob_count(total) + " of the session before the request "
                                            "(Ctrl-C stops it)");
    co_await std::move(showing);
    // On the screen before the reads start: on a busy machine they would hold up what is queued before it.
    auto shown = drain_events(context);
    co_await std::move(shown);
  }

  // The signal only says that the readers have ended; the results are taken from `read_back`. The
  // sender sits in a shared pointer because the callback holds it together with this coroutine.
  auto [sender, receiver] = async::make_oneshot<bool>();
  auto ended = std::make_shared<async::OneShotSender<bool>>(std::move(sender));
  auto read_back = BlobReadBack::start(context.content_blob_store, std::move(blobs.firsts), read_back_threads(),
                                       [ended] { ended->send(true); });
  bool cut = false;
  {
    auto waiting = receiver.recv();
    auto raced = async::race_cancel(context.cancel, std::move(waiting));
    auto waited = co_await std::move(raced);
    if (!waited) {
      // Not waited for: a read the system holds up (a hung network folder) would hold the cut up too.
      cut = true;
      read_back->stop();
    }
  }
  // The sender goes here, on the session's thread: a thread still reading never touches it again.
  read_back->forget_end();
  ended.reset();

  // Once cut, the blobs read so far are the ones already marked.
  const std::size_t verified = read_back->verified_prefix();
  // Marks the references before the first blob not verified. When all are good the mark goes to
  // `blobs.end` instead, which also covers later references that repeat a blob already read. Done
  // before the failure is looked at, so a cut or failed check does not lose its progress.
  session->mark_content_blobs_verified_before(verified < total ? read_back->firsts()[verified].first : blobs.end);
  std::optional<DurableContentProblem> failure;
  if (verified < total) {
    // A real failure is reported only when the wait was not cut. After a cut the result is a
    // cancellation, even if a blob failed in the meantime. `damaged` is passed for both flags:
    // damage lasts, while a refused read may pass later.
    if (!cut && read_back->outcome(verified) == BlobReadBack::kFailed) {
      if (auto failed = read_back->take_failure()) {
        failure = DurableContentProblem{std::move(failed->text), failed->damaged, failed->damaged};
      }
    }
    // Covers a cut and also an incomplete prefix for which no failure could be taken.
    if (!failure) failure = DurableContentProblem{"cancelled", false, false, true};
  } else if (cut) {
    // The cut came as the last blob was done. The blobs stay marked as verified, but the call
    // still ends as cancelled.
    failure = DurableContentProblem{"cancelled", false, false, true};
  } else {
    // Reached only by a complete check that was not cut; from here on smaller read-backs of this
    // session stay silent.
    session->note_stored_content_blobs_read_back();
  }
  if (told) {
    // Sample rows: "checked 12 stored blobs in 2.3 s" when complete, "stopped: checked 3 of 12
    // stored blobs in 2.3 s" after a cut.
    std::string row = verified == total ? "checked " + blob_count(total)
                                        : "checked " + std::to_string(verified) + " of " + blob_count(total);
    if (failure && failure->cancelled) row = "stopped: " + row;
    auto showing = show_reply_text(context, row + " in " + seconds_text(clock->now() - started));
    co_await std::move(showing);
  }
  co_return failure;
}

}  // namespace

// Computes both values ahead of the first request and discards them. The digest's benefit is the
// entry left in its memo; an error is ignored here, since `call_llm` computes the digest again and
// reports it.
void prepare_request_environment(std::string_view system_prompt, std::span<const model::ToolDef> tool_definitions) {
  (void)estimate_request_overhead(system_prompt, tool_definitions);
  (void)strategy_environment_digest(system_prompt, tool_definitions);
}

// Prepares one logical request and hands it to `run_attempts`. Local problems, from content checks
// to failed journal writes, come back as internal errors before anything is sent; cancellations
// keep their own kind. Steps that write records come before sending, so the journal explains the
// request that follows.
boost::asio::awaitable<LlmCallResult> call_llm(EngineContext context, std::shared_ptr<Session> session,
                                               model::ToolRegistry registry, std::uint32_t turn) {
  // Names the logical request across its retries; each attempt gets an id of its own in
  // `run_attempts`.
  const std::string request_id = util::random_uuid_v4();
  if (context.cancel.is_cancelled()) co_return fail(request_id, ports::LlmError::cancelled());
  const LoopWriteContext writes = context.write_context();

  if (auto problem = session->validate_context_projection()) co_return fail_internal(request_id, *problem);

  {
    auto verifying = verify_durable_content(context, session);
    if (auto problem = co_await std::move(verifying)) {
      if (problem->cancelled) co_return fail(request_id, ports::LlmError::cancelled());
      LlmCallResult failed = fail_internal(request_id, problem->text);
      // The flag tells the step that later calls will stop here too. The damage text is set only
      // for real damage, and that is what the step passes on to be remembered.
      failed.error().durable_content = problem->lasting;
      if (problem->damaged) failed.error().durable_content_damage = std::move(problem->text);
      co_return failed;
    }
  }

  // A profile the provider holds is taken as it is: racing a wait with the token costs hand-offs between
  // threads at every step. A wait is raced, so that a server that never answers the profile request does
  // not hold an interrupt up for the discovery's whole time limit.
  std::optional<ports::ModelContextProfile> ready = context.llm->ready_model_profile(context.model);
  if (!ready) {
    auto prepare = context.llm->prepare_model(context.model);
    // Two layers of result: the outer one is empty when the token won the race, the inner one
    // carries the provider's own error. Both must be checked before the profile is taken out.
    auto raced_prepare = async::race_cancel(context.cancel, std::move(prepare));
    auto prepared = co_await std::move(raced_prepare);
    if (!prepared) co_return fail(request_id, ports::LlmError::cancelled());
    if (!*prepared) co_return fail(request_id, prepared->error());
    ready = std::move(**prepared);
  }
  const ports::ModelContextProfile profile = std::move(*ready);
  {
    model::CoreEvent event{model::events::ModelContextProfileResolved{
        turn, context.model, std::string(history_name(profile.reasoning_history)),
        std::string(wire_name(profile.reasoning_wire_format)),
        std::string(ports::profile_resolution_name(profile.resolution)), profile.schema_version}};
    auto emit = emit_event(context, event);
    co_await std::move(emit);
  }

  std::vector<model::ToolDef> definitions;
  // While a recovery projection is active, the model is offered the projected tool definitions
  // instead of the registry's full list.
  if (auto active = session->active_recovery_tool_projection()) {
    auto projected = registry.definitions_for_recovery_projection(active->projection);
    if (!projected) co_return fail_internal(request_id, projected.error().to_string());
    // No value means the projection cannot be applied to this registry. It is cleared with a
    // reason and the full list is used: "registry_drift" when tools are registered, "finalization"
    // when there are none.
    if (!projected->has_value()) {
      const char* reason = registry.size() > 0 ? "registry_drift" : "finalization";
      if (auto cleared = clear_recovery_tool_projection(writes, *session, turn, reason); !cleared) {
        co_return fail_internal(request_id, cleared.error().to_string());
      }
      definitions = registry.definitions();
    } else {
      // Journaled under the logical request id before the request goes out, so the record shows
      // which calls were made with the projected list.
      model::meta::RecoveryToolProjectionApplied applied{turn, request_id, active->episode_id, active->projection,
                                                         now_ts(writes)};
      if (auto published = publish_meta(writes, model::JournalMetaFull(std::move(applied)), std::nullopt); !published) {
        co_return fail_internal(request_id, published.error().to_string());
      }
      definitions = std::move(**projected);
    }
  } else {
    definitions = registry.definitions();
  }
  std::optional<std::string> tool_choice;
  // Decided on the definitions actually sent, after any projection. With none, the model is told
  // not to call tools.
  if (definitions.empty()) tool_choice = "none";

  // Also based on the definitions chosen above: a smaller projected list leaves more of the window
  // to the history.
  const std::uint32_t overhead = estimate_request_overhead(context.system_prompt, definitions);
  const ports::GenerationLimits limits = context.llm->generation_limits(context.model);
  // The configured cap wins over the provider's limit, and the default applies when neither is
  // known. A cap of 4096 with a provider limit of 8192 reserves 4096.
  const std::uint32_t reserve =
      context.max_output_tokens.value_or(limits.max_output_tokens.value_or(kDefaultOutputReserve));
  const ports::ProviderContextIdentity identity = context.llm->context_identity(context.model);

  auto environment = strategy_environment_digest(context.system_prompt, definitions);
  if (!environment) co_return fail_internal(request_id, "encode context strategy environment: " + environment.error());

  std::expected<std::string, std::string> capability_digest;
  {
    auto provider = value_of(identity);
    auto capabilities = value_of(context.capabilities);
    auto reasoning = value_of(context.reasoning_policy);
    // Stays a JSON null when no policy is set, so that absence is encoded in the snapshot as well.
    std::expected<nlohmann::json, std::string> projection_policy = nlohmann::json(nullptr);
    if (context.content_projection_policy) projection_policy = value_of(*context.content_projection_policy);
    if (!provider || !capabilities || !reasoning || !projection_policy) {
      std::string why = !provider       ? provider.error()
                        : !capabilities ? capabilities.error()
                        : !reasoning    ? reasoning.error()
                                        : projection_policy.error();
      co_return fail_internal(request_id, "encode context capability snapshot: " + why);
    }
    // Collects what the request depends on at the provider, the model and the local policies. A
    // change in any of these values changes the digest, while the order of the assignments does
    // not matter, because the digest works on the canonical form.
    nlohmann::json snapshot = nlohmann::json::object();
    snapshot["provider"] = std::move(*provider);
    snapshot["model"] = context.model;
    snapshot["reasoning_history"] = std::string(history_name(profile.reasoning_history));
    snapshot["reasoning_wire_format"] = std::string(wire_name(profile.reasoning_wire_format));
    snapshot["resolution"] = std::string(ports::profile_resolution_name(profile.resolution));
    snapshot["schema_version"] = optional_u32(profile.schema_version);
    snapshot["capability_document_digest"] = optional_digest(profile.capability_document_digest);
    snapshot["model_artifact_digest"] = optional_digest(profile.model_artifact_digest);
    snapshot["tokenizer_artifact_digest"] = optional_digest(profile.tokenizer_artifact_digest);
    snapshot["context_window_tokens"] = optional_u32(limits.context_window_tokens);
    snapshot["provider_max_output_tokens"] = optional_u32(limits.max_output_tokens);
    snapshot["output_reserve_tokens"] = reserve;
    snapshot["capabilities"] = std::move(*capabilities);
    snapshot["reasoning_policy"] = std::move(*reasoning);
    snapshot["content_projection_protocol"] = std::string(kContentProjectionProtocol);
    snapshot["content_projection_policy"] = std::move(*projection_policy);
    snapshot["content_blob_store_available"] = context.content_blob_store != nullptr;
    capability_digest = context_identity_digest("mirvak/context-capability-snapshot/v2", snapshot);
    if (!capability_digest) {
      co_return fail_internal(request_id, "encode context capability snapshot: " + capability_digest.error());
    }
  }

  // Filled by position. Several neighbours have the same type, such as the two digests, so
  // swapping them would compile and silently change the meaning.
  ContextPackRequest pack_request{*environment, *capability_digest,           overhead,
                                  reserve,      limits.context_window_tokens, limits.max_output_tokens,
                                  request_id};
  ports::ContextPackResult packed =
      context.context_manager ? context.context_manager->build_pack_for_request(*session, context, pack_request)
                              : NullContextManager().build_pack_for_request(*session, context, pack_request);
  if (!packed) co_return fail_internal(request_id, packed.error().to_string());
  ContextPack pack = std::move(*packed);
  // What this request leaves out of the history, for the figures a front end shows at the turn's end.
  session->note_request_left_out(pack.history_left_out.value_or(pack.report ? pack.report->dropped_messages : 0),
                                 pack.abandoned_turns_left_out);
  // Points into `pack.report` and is used down to the anchor below. Only the pack's messages may
  // be moved out before then; moving the report would leave this pointer on emptied data.
  const model::ContextDecision* decision = pack.report && pack.report->decision ? &*pack.report->decision : nullptr;
  const bool provider_usage_estimate = decision != nullptr && decision->estimator_id == kUsageEstimatorName;

  // Must be computed here: the messages are moved out of the pack further down.
  const std::uint64_t packed_estimate = estimate_tokens(pack.messages);
  if (limits.context_window_tokens) {
    // History, overhead and output reserve must fit together. With a window of 32768, 28000 + 1500
    // + 4096 = 33596 is refused, while a reserve of 3000 gives 32500 and passes; an exact fit
    // passes too. The provider-based figure is used without adding the overhead. With no known
    // window nothing is checked.
    std::uint64_t needed =
        provider_usage_estimate ? decision->full_input_tokens : kernel::util::saturating_add(packed_estimate, overhead);
    needed = kernel::util::saturating_add(needed, reserve);
    if (needed > *limits.context_window_tokens) {
      co_return fail_internal(request_id, "provider context window " + std::to_string(*limits.context_window_tokens) +
                                              " cannot fit " + std::to_string(packed_estimate) + " history, " +
                                              std::to_string(overhead) + " overhead, and " + std::to_string(reserve) +
                                              " reserved output tokens");
    }
  }

  std::vector<model::Message> messages;
  messages.reserve(pack.messages.size() + 1);
  if (!context.system_prompt.empty()) messages.push_back(model::Message::system(context.system_prompt));
  for (auto& message : pack.messages) messages.push_back(std::move(message));

  if (decision != nullptr) {
    // The checkpoint and its audit are durable before the request that relies on them is sent.
    if (decision->epoch_checkpoint_required &&
        !publish_context_epoch_checkpoint(writes, *session, *decision, context.system_prompt, definitions, messages)) {
      co_return fail_internal(request_id, "persist context epoch checkpoint");
    }
    if (decision->pressure_checkpoint_required &&
        !publish_pressure_checkpoint(writes, pack.report->strategy_digest, *decision)) {
      co_return fail_internal(request_id, "persist context pressure checkpoint");
    }
  }

  // Three conditions must hold: the policy replays within the process, plaintext may be captured,
  // and the model's profile preserves reasoning history. If one fails, reasoning is stripped from
  // each outbound message below.
  const bool replay_reasoning = context.reasoning_policy.replay == ports::ReasoningReplay::volatile_same_process &&
                                context.reasoning_policy.captures_plaintext() && profile.preserves_reasoning_history();
  if (!replay_reasoning) {
    for (auto& message : messages) message.reasoning_content.reset();
  }

  // Runs on the final list, system message included, so that a broken pairing of calls and results
  // is refused here and not sent to the provider.
  if (auto valid = validate_tool_protocol(messages); !valid) {
    co_return fail_internal(request_id, "refusing malformed outbound tool protocol: " + valid.error());
  }

  const std::uint32_t context_tokens =
      provider_usage_estimate ? decision->full_input_tokens : kernel::util::saturating_u32(estimate_tokens(messages));
  // The smaller of the provider's window and the report's is used: 32768 and 16000 give 16000. If
  // only one is known it stands alone, and with neither the value stays empty.
  std::optional<std::uint32_t> window;
  if (limits.context_window_tokens && pack.report) {
    window = std::min(*limits.context_window_tokens, pack.report->window_tokens);
  } else if (limits.context_window_tokens) {
    window = limits.context_window_tokens;
  } else if (pack.report) {
    window = pack.report->window_tokens;
  }

  if (pack.report) {
    const ContextPackReport& report = *pack.report;
    model::events::ContextBudgetUpdated budget;
    budget.turn = turn;
    budget.used_tokens = context_tokens;
    budget.max_tokens = report.window_tokens;
    budget.strategy_id = report.strategy_id;
    budget.strategy_digest = report.strategy_digest;
    budget.request_budget_tokens = report.request_budget_tokens;
    budget.nominal_request_budget_tokens = report.nominal_request_budget_tokens;
    budget.effective_request_budget_tokens = report.effective_request_budget_tokens;
    budget.source_tokens = report.source_tokens;
    budget.kept_tokens = report.kept_tokens;
    budget.dropped_messages = report.dropped_messages;
    budget.dropped_group_ids = report.dropped_unit_ids;
    budget.decision = report.decision;
    model::CoreEvent event{std::move(budget)};
    auto emit = emit_event(context, event);
    co_await std::move(emit);
  }

  AssembledRequest assembled;
  assembled.request.model = context.model;
  assembled.request.messages = std::move(messages);
  assembled.request.tools = std::move(definitions);
  assembled.request.tool_choice = tool_choice;
  assembled.request.stream = true;
  // Only the configured cap is sent. The provider's own limit goes into
  // `assembled.max_output_tokens` below, where it serves the events and the output-limit check.
  assembled.request.max_tokens = context.max_output_tokens;
  assembled.request.replay_reasoning = replay_reasoning;
  assembled.turn = turn;
  assembled.logical_request_id = request_id;
  assembled.profile = profile;
  assembled.context_tokens = context_tokens;
  assembled.context_window = window;
  assembled.max_output_tokens = context.max_output_tokens ? context.max_output_tokens : limits.max_output_tokens;
  // Without a report whose strategy digest is bound this is false, and `run_attempts` then does
  // not flag an answer as cut off at the limit.
  assembled.strategy_digest_bound = pack.report && pack.report->strategy_digest_bound;
  if (pack.report) {
    assembled.lineage.strategy_digest = pack.report->strategy_digest;
    // The lineage holds the same list twice; the copies share it.
    assembled.lineage.dropped_group_ids = pack.report->dropped_unit_ids;
    assembled.lineage.dropped_unit_ids = pack.report->dropped_unit_ids;
    if (decision != nullptr) assembled.lineage.projection_digest = decision->projection_digest;
  }
  assembled.lineage.context_tokens = context_tokens;
  assembled.lineage.context_window = window;
  if (decision != nullptr) {
    // Carried through the attempts into the answer, where `record_token_usage` journals it next to
    // the provider's prompt count. The message id is an empty string when the session has no
    // context message yet.
    ContextAnchor anchor;
    anchor.history_anchor_message_id = session->latest_context_message_id().value_or("");
    anchor.window_digest = decision->projection_digest;
    anchor.request_overhead_tokens = decision->request_overhead_tokens;
    anchor.epoch = decision->context_epoch;
    anchor.epoch_prefix_digest = decision->epoch_prefix_digest;
    assembled.anchor = std::move(anchor);
  }

  // The last use of `context` and `session` here; both are moved into the attempts.
  auto attempts = run_attempts(std::move(context), std::move(session), std::move(assembled));
  co_return co_await std::move(attempts);
}

namespace {

struct AttemptFailure {
  ports::LlmError error;
};

// Stream items taken at hand in a row before the next one goes through the race anyway, which lets
// the rest of the session's strand have a turn.
constexpr std::uint32_t kItemsAtHandInARow = 64;

}  // namespace

// Makes one attempt after another until one gives an answer, the token is cancelled, an error
// cannot be retried or the attempts run out. The request stays in this frame and is reused by each
// attempt, so nothing in the loop may move out of it.
boost::asio::awaitable<LlmCallResult> run_attempts(EngineContext context, std::shared_ptr<Session> session,
                                                   AssembledRequest request) {
  const RetryPolicy policy = context.retry_policy;
  const LoopWriteContext writes = context.write_context();
  const auto monotonic = context.monotonic_clock();
  // A reference into `request`, valid as long as this frame holds it unmoved.
  const std::string& id = request.logical_request_id;
  std::uint32_t attempt = 1;

  for (;;) {
    if (context.cancel.is_cancelled()) co_return fail(id, ports::LlmError::cancelled());
    const std::string attempt_id = util::random_uuid_v4();
    // Checked again for each attempt, because the awaits before it, including the back-off, give
    // other code time to change the session.
    if (auto problem = session->validate_context_projection()) co_return fail_internal(id, *problem);

    {
      model::events::LlmRequest event;
      event.turn = request.turn;
      event.request_id = attempt_id;
      event.logical_request_id = id;
      event.attempt_id = attempt_id;
      event.attempt_index = attempt;
      event.model = context.model;
      event.messages = kernel::util::saturating_u32(request.request.messages.size());
      event.tool_defs = kernel::util::saturating_u32(request.request.tools.size());
      event.context_tokens = request.context_tokens;
      event.context_window = request.context_window;
      event.max_output_tokens = request.max_output_tokens;
      model::CoreEvent core{std::move(event)};
      auto emit = emit_event(context, core);
      co_await std::move(emit);
    }

    model::ExchangeContext exchange;
    exchange.session_id = context.session_id;
    exchange.turn = request.turn;
    // The attempt id serves as the exchange's request id; the logical id beside it links the
    // attempts of one call.
    exchange.request_id = attempt_id;
    exchange.logical_request_id = id;
    exchange.attempt_id = attempt_id;
    exchange.attempt_index = attempt;
    exchange.model = context.model;
    exchange.context = request.lineage;
    // Restarted with each attempt, so the answer's `elapsed_ms` leaves out failed attempts and
    // back-off waits.
    const auto started = monotonic->now();

    // Set on three paths: the stream does not open, an item carries an error, or the builder
    // refuses a delta. Cancellation does not pass through here but returns directly.
    std::optional<ports::LlmError> failed;
    {
      auto start =
          context.llm->chat_stream_prepared_with_context(request.request, std::move(exchange), request.profile);
      auto raced = async::race_cancel(context.cancel, std::move(start));
      auto opened = co_await std::move(raced);
      if (!opened) co_return fail(id, ports::LlmError::cancelled());
      if (!*opened) {
        failed = opened->error();
      } else {
        std::unique_ptr<ports::ChatStream> stream = std::move(**opened);
        // A stream that a cancellation can wake is waited for as it is; any other is raced against
        // the token at every wait, which costs several hand-offs between threads per item.
        std::optional<async::CancellationToken::Callback> wake_on_cancel;
        if (auto waker = stream->waker()) wake_on_cancel.emplace(context.cancel.on_cancel(std::move(waker)));
        // Whatever ends the stream, the deltas it held are written with whatever comes next.
        struct ReleaseDeltasAtEnd {
          const EngineContext& context;
          ~ReleaseDeltasAtEnd() { release_streamed_deltas(context); }
        } release_at_end{context};
        // New for each attempt, so partial text of a failed stream does not get into the next
        // one's answer. `seq` likewise starts again and numbers the first shown delta 1.
        StreamedChatBuilder builder;
        std::uint32_t seq = 0;
        std::uint32_t at_hand_in_a_row = 0;
        bool ended = false;
        while (!ended) {
          // An item already at hand needs no race: the token is checked before and after it, as the
          // race would.
          if (context.cancel.is_cancelled()) co_return fail(id, ports::LlmError::cancelled());
          // Three layers: empty outside means nothing is at hand yet, empty inside means the
          // stream has ended, and the innermost holds a delta or an error. The checks below peel
          // them off in this order.
          ports::StreamItemAtHand item;
          // After 64 items in a row `try_next` is skipped. The count also fails the test of the
          // second branch, so the 65th item goes through the race, which resets the count to 0.
          if (at_hand_in_a_row < kItemsAtHandInARow) item = stream->try_next();
          if (item) {
            ++at_hand_in_a_row;
            if (context.cancel.is_cancelled()) co_return fail(id, ports::LlmError::cancelled());
          } else if (wake_on_cancel && at_hand_in_a_row < kItemsAtHandInARow) {
            at_hand_in_a_row = 0;
            // Nothing more at hand: the deltas of this burst share one sync and are shown now.
            release_streamed_deltas(context);
            auto next = stream->next();
            auto got = co_await std::move(next);
            // As the race would: a token set by the time the item came wins over it.
            if (context.cancel.is_cancelled()) co_return fail(id, ports::LlmError::cancelled());
            item.emplace(std::move(got));
          } else {
            // Taken by streams without a waker when nothing is at hand, and by any stream after a
            // full run of items.
            at_hand_in_a_row = 0;
            release_streamed_deltas(context);
            auto next = stream->next();
            auto item_race = async::race_cancel(context.cancel, std::move(next));
            auto raced = co_await std::move(item_race);
            if (!raced) co_return fail(id, ports::LlmError::cancelled());
            item.emplace(std::move(*raced));
          }
          if (!*item) {
            ended = true;
            break;
          }
          if (!**item) {
            failed = (**item).error();
            break;
          }
          auto pushed = builder.push_delta(***item);
          if (!pushed) {
            failed = std::move(pushed.error());
            break;
          }
          std::string shown = std::move(*pushed);
          // A delta may have nothing to show; it is then kept in the builder only and uses up no
          // sequence number.
          if (!shown.empty()) {
            seq = kernel::util::saturating_add_u32(seq, 1);
            model::CoreEvent delta{model::events::AssistantTextDelta{request.turn, std::move(shown), seq}};
            auto emit = emit_streamed_delta(context, delta);
            co_await std::move(emit);
          }
        }
        if (ended) {
          LlmAnswer answer;
          answer.response = std::move(builder).finish_with_usage("stream", context.model);
          // Done before the answer leaves, so that the recorded message, the tool path and the
          // replies work with the same ids.
          normalize_tool_call_ids(answer.response, attempt_id);
          answer.usage = builder.usage();
          // When this is false, an answer without tool calls is taken as final by the step, even
          // if it was cut short.
          answer.hit_output_limit = request.strategy_digest_bound &&
                                    response_hit_output_limit(answer.response, answer.usage, request.max_output_tokens);
          answer.elapsed_ms = elapsed_ms(monotonic->now() - started);
          answer.request_id = id;
          answer.anchor = request.anchor;
          // Becomes the step's prompt estimate, which counts only if the provider reported no
          // usage.
          answer.context_tokens = request.context_tokens.value_or(0);
          answer.preserves_reasoning = request.profile.preserves_reasoning_history();
          co_return answer;
        }
      }
    }

    // A failed attempt.
    const ports::LlmError error = *failed;
    // Returned without an event or audit record from here; the step that called writes the
    // terminal `LlmError`.
    if (!error.is_retriable()) co_return fail(id, error);
    // With 3 attempts allowed, failures of attempts 1 and 2 schedule a retry and a failure of
    // attempt 3 falls through to the exhausted record. A maximum of 1 means no retry.
    if (attempt < policy.max_attempts()) {
      {
        model::events::LlmError event;
        event.turn = request.turn;
        event.request_id = id;
        event.error = error.audit_summary();
        event.status =
            error.kind() == ports::LlmError::Kind::RateLimit ? std::optional<std::uint16_t>(429) : std::nullopt;
        // Marks the failure as one that a retry follows; the terminal one comes from the step.
        event.terminal = false;
        model::CoreEvent core{std::move(event)};
        // Shown with its reason from the first failure on; the record keeps the summary.
        const model::EventView shown(model::EventView::LlmError{request.turn, error.user_text()});
        auto emit = emit_event_with_view(context, core, shown);
        co_await std::move(emit);
      }
      // The same attempt, turn and session-id length give the same seed. Attempt 1 of turn 1 with
      // a 36-character id gives 1 ^ 1 ^ 36 = 36; at turn 37 it gives 1 ^ 37 ^ 36 = 0, which the
      // next line replaces.
      std::uint64_t seed = static_cast<std::uint64_t>(attempt) ^ static_cast<std::uint64_t>(request.turn) ^
                           static_cast<std::uint64_t>(context.session_id.size());
      if (seed == 0) seed = 0xDEADBEEFCAFEBABEULL;
      LcgRng rng(seed);
      // The back-off counts from 0, the attempts from 1. A delay named by the provider is passed
      // in with it.
      const auto wait = policy.compute_backoff(attempt - 1, error.retry_after(), rng);
      const std::uint64_t wait_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      auto audit =
          model::RetryAttempted::make(request.turn, attempt, error.kind(), wait_ms,
                                      error.retry_after() ? model::RetryOutcome::RetryAfter : model::RetryOutcome::Ok);
      // Written before the wait. If this write fails the call ends here, although attempts were
      // left.
      if (auto published = publish_audit_event(writes, model::AuditEvent(audit)); !published) {
        co_return fail_internal(id, published.error().to_string());
      }
      {
        model::CoreEvent core{
            model::events::LlmRetryScheduled{request.turn, attempt, kernel::util::saturating_add_u32(attempt, 1),
                                             policy.max_attempts(), wait_ms, std::string(error.deviation_class())}};
        auto emit = emit_event(context, core);
        co_await std::move(emit);
      }
      // A zero wait goes straight on; the token is checked at the top of the loop anyway. A real
      // wait is raced, so a cancellation does not have to sit out the back-off.
      if (wait.count() != 0) {
        auto sleep = context.clock->sleep(wait);
        auto raced = async::race_cancel(context.cancel, std::move(sleep));
        auto slept = co_await std::move(raced);
        if (!slept) co_return fail(id, ports::LlmError::cancelled());
      }
      attempt = kernel::util::saturating_add_u32(attempt, 1);
      continue;
    }
    // Written only for a retriable error that used up its attempts. The provider's last error, not
    // a separate one, is then returned to the step.
    auto exhausted = model::ProviderTransientFailure::make(request.turn, attempt, error.kind(), error.http_status());
    if (auto published = publish_audit_event(writes, model::AuditEvent(exhausted)); !published) {
      co_return fail_internal(id, published.error().to_string());
    }
    co_return fail(id, error);
  }
}

}  // namespace mirvak::kernel::engine
