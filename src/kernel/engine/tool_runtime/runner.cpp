// The default tool runtime.
#include "kernel/engine/tool_runtime/runner.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/events/effect_evidence.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/tool_runtime/events.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/engine/tool_runtime/lifecycle.hpp"
#include "kernel/engine/tool_runtime/spawn_watch.hpp"
#include "kernel/engine/tool_runtime/tool_follow_up.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/async/race.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/diagnostics.hpp"

namespace mirvak::kernel::engine::tool_runtime {

namespace asio = boost::asio;
using error::Error;
using model::ToolOutcomeKind;

namespace {

// Takes one model tool call through a fixed chain of gates and then runs it, turning each ending
// handled here into a ToolOutcome. A gate that refuses returns at once, so later steps can rely on
// the argument text having parsed, the tool being registered and policy and approval having let
// the call through. Events are awaited one by one as the call advances, which keeps their order
// the order of the steps. After the run, the same clock, effect baseline, schema and spawn watch
// feed either the shared failure path or the completion path, where output is projected into the
// blob store or compressed.
constexpr std::size_t kResultPreviewChars = 240;
// Stands in when a boundary cannot be serialized; it is itself JSON, so the denial reason is still
// a JSON object.
constexpr std::string_view kUnwritableBoundary = "{\"kind\":\"action_contract\"}";

// The composition root installs the compressor; a context without one keeps the default cap.
const ToolOutputCompressor& fallback_compressor() {
  // One static instance serves every call, so the returned reference stays valid after the
  // function ends.
  static const FixedCapCompressor compressor;
  return compressor;
}

// An empty list means the size limit covers every tool; a non-empty one limits it to the names
// listed.
bool is_size_managed(const std::vector<std::string>& tools, const std::string& name) {
  return tools.empty() || std::find(tools.begin(), tools.end(), name) != tools.end();
}

// A refusal before the run: the call and the policy-side decision that ended it.
asio::awaitable<void> reject_with_events(const ToolRuntimeCtx& rt, const std::string& name, const std::string& call_id,
                                         nlohmann::json args, std::string reason) {
  // The call event goes first so that the refusal after it has a call to refer to. The main path
  // emits its own call event only after these refusals, so a call never gets two.
  auto calling = emit(rt, tool_call_event(rt, name, call_id, std::move(args)));
  co_await std::move(calling);
  auto deciding = emit(rt, approval_decided_event(rt, name, false, std::move(reason), model::DenialSource::Policy));
  co_await std::move(deciding);
}

asio::awaitable<model::ToolResult> dispatch_tool(std::shared_ptr<const model::Tool> tool, nlohmann::json arguments,
                                                 model::ToolContext context,
                                                 std::optional<model::PreparedToolAction> prepared) {
  // The tool is held here so it outlives its own dispatch even when the call is abandoned.
  if (prepared) {
    // A prepared action is moved into the tool together with the arguments, so it is used up by
    // this one dispatch.
    auto op = tool->dispatch_prepared_json(std::move(arguments), std::move(context), std::move(*prepared));
    co_return co_await std::move(op);
  }
  auto op = tool->dispatch_json(std::move(arguments), std::move(context));
  co_return co_await std::move(op);
}

std::string boundary_reason(const model::ToolActionBoundary& boundary) {
  auto text = json::to_json(boundary);
  return text ? std::move(*text) : std::string(kUnwritableBoundary);
}

// Wall time is for the timestamp on approval requests; durations in execute come from the
// monotonic clock, which clock adjustments do not move.
std::uint64_t epoch_now(const ToolRuntimeCtx& rt) {
  const auto now = rt.wall_clock ? rt.wall_clock->now() : std::chrono::system_clock::now();
  return ports::epoch_secs(now);
}

// The text holds the denial reason or the port's error message; it is empty for approved and
// cancelled.
struct ApprovalEnd {
  enum class Kind { approved, denied, port_error, cancelled } kind = Kind::approved;
  std::string text;
};

asio::awaitable<ApprovalEnd> await_approval(const ToolRuntimeCtx& rt, ports::ApprovalRequest request) {
  // Without an approval port the call counts as approved, so a context that needs a gate here must
  // supply one.
  if (!rt.approval) co_return ApprovalEnd{};
  // Two layers: the outer error means cancellation won the race, the inner one means the port
  // answered with an error. The outer layer has to be tested first, because the inner value exists
  // only if the race finished.
  std::expected<std::expected<ports::ApprovalDecision, Error>, async::Interrupted> raced;
  try {
    auto asking = async::race_cancel(rt.cancel, rt.approval->request_approval(std::move(request)));
    raced = co_await std::move(asking);
  } catch (const std::exception& e) {
    co_return ApprovalEnd{ApprovalEnd::Kind::port_error, e.what()};
  }
  if (!raced) co_return ApprovalEnd{ApprovalEnd::Kind::cancelled, {}};
  if (!raced->has_value()) co_return ApprovalEnd{ApprovalEnd::Kind::port_error, raced->error().to_string()};
  if (const auto* denied = std::get_if<ports::ApprovalDenied>(&**raced)) {
    co_return ApprovalEnd{ApprovalEnd::Kind::denied, denied->reason};
  }
  co_return ApprovalEnd{};
}

}  // namespace

// Picks the requested or default time, caps it, adds headroom and caps again. With a 60 s maximum
// and 5 s headroom, a request for 30 gives 35 s, while 58 gives 63 and is cut to 60 s.
std::chrono::nanoseconds effective_timeout_with_headroom(const nlohmann::json& arguments,
                                                         std::chrono::nanoseconds tool_default,
                                                         std::chrono::nanoseconds max,
                                                         std::chrono::nanoseconds headroom) {
  using std::chrono::nanoseconds;
  constexpr auto kMaxNanos = std::numeric_limits<nanoseconds::rep>::max();
  nanoseconds base = tool_default;
  if (arguments.is_object()) {
    for (const char* key : {"timeout_secs", "timeoutSecs"}) {
      const auto it = arguments.find(key);
      // A value of the wrong type, such as "30" or 1.5, is passed over rather than refused, so the
      // second spelling and then the default still get their turn.
      if (it == arguments.end() || !it->is_number_integer()) continue;
      // Negatives must be dropped before the unsigned read below, where -1 would wrap to a huge
      // number of seconds.
      if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) continue;
      const auto secs = it->get<std::uint64_t>();
      // Multiplying by a billion would overflow above 9,223,372,036 seconds, so larger requests
      // saturate at the largest nanosecond count.
      base = secs > static_cast<std::uint64_t>(kMaxNanos / 1'000'000'000)
                 ? nanoseconds(kMaxNanos)
                 : nanoseconds(static_cast<nanoseconds::rep>(secs) * 1'000'000'000);
      break;
    }
  }
  const nanoseconds bounded = std::min(base, max);
  // Zero means no time-out, so it returns before headroom could turn it into a short limit. A
  // maximum of zero also ends here, whatever the arguments ask for.
  if (bounded.count() <= 0) return nanoseconds::zero();
  const nanoseconds with_headroom =
      headroom.count() > kMaxNanos - bounded.count() ? nanoseconds(kMaxNanos) : bounded + headroom;
  return std::min(with_headroom, max);
}

asio::awaitable<ToolOutcome> DefaultToolRuntime::execute(model::ToolCall call, model::ToolContext context,
                                                         ToolRuntimeCtx rt) const {
  const std::string name = call.function.name;
  const std::string& raw = call.function.arguments;

  // 1. Input size, counted on the raw text before any parsing.
  if (rt.config.max_input_chars != 0 && is_size_managed(rt.config.large_argument_tools, name)) {
    const std::size_t chars = text::scalar_count(raw);
    // A text exactly at the limit passes: with a limit of 100, 100 characters go on and 101 do
    // not.
    if (chars > rt.config.max_input_chars) {
      std::string text = "tool args exceed max_input_chars=" + std::to_string(rt.config.max_input_chars) + " (got " +
                         std::to_string(chars) + " chars) \u2014 split into smaller calls";
      // This refusal returns before any event is emitted. When rejection is off, the same text is
      // only logged and the call continues with its full arguments.
      if (rt.config.reject_oversized_input)
        co_return ToolOutcome(outcome::Denied{std::move(text), model::DenialSource::Policy});
      diagnostics::warn(text);
    }
  }

  // 2. Parse.
  auto parsed = json::parse_value(raw);
  if (!parsed) {
    const Error e = Error::json(parsed.error().message);
    std::string message = "malformed args: " + e.to_string();
    // Nothing was parsed, so the call event carries null arguments, and the hint is built without
    // a schema.
    auto rejecting = reject_with_events(rt, name, call.id, nullptr, message);
    co_await std::move(rejecting);
    co_return ToolOutcome(outcome::Rejected{std::move(message), dispatch::hint_for(e, nullptr)});
  }
  nlohmann::json args = std::move(*parsed);

  // 3. Lookup.
  const std::shared_ptr<const model::Tool> tool = rt.registry.get(name);
  if (!tool) {
    const Error e = Error::tool("unknown tool: " + name);
    auto rejecting = reject_with_events(rt, name, call.id, args, "unknown tool");
    co_await std::move(rejecting);
    co_return ToolOutcome(outcome::Rejected{e.message(), dispatch::hint_for(e, nullptr)});
  }

  // 4. Schema, unless the planner already checked a prepared action.
  if (!rt.prepared_action) {
    // Shape errors end as Rejected with a hint built from the tool's own schema, so the answer can
    // reflect what the tool accepts.
    if (auto shape = validate_args_shape(*tool, args); !shape) {
      const nlohmann::json schema = tool->parameters_schema();
      std::string message = shape.error().to_string();
      auto hint = dispatch::hint_for(shape.error(), &schema);
      auto rejecting = reject_with_events(rt, name, call.id, args, message);
      co_await std::move(rejecting);
      co_return ToolOutcome(outcome::Rejected{std::move(message), std::move(hint)});
    }
  }

  // 5. Follow-up route, 6. competing call.
  std::optional<model::ToolRouteDiagnostic> diagnostic;
  if (rt.history) {
    // A route only matters when it forbids this very tool; other tools may run while it is in
    // force.
    if (auto route = active_tool_route(*rt.history, rt.registry); route && route->rejects(name)) {
      diagnostic = rt.registry.retained_route_diagnostic(route->owner_tool, name, args, context);
    }
  }
  // Asked only when the route gave no diagnostic, so a route conflict takes precedence over a
  // competing call. The route branch can also come back empty, and then this check still applies.
  if (!diagnostic) diagnostic = rt.registry.competing_call_diagnostic(name, args, context);
  if (diagnostic) {
    std::string observation = diagnostic->observation(name);
    auto rejecting = reject_with_events(rt, name, call.id, args, observation);
    co_await std::move(rejecting);
    co_return ToolOutcome(outcome::Rerouted{std::move(observation)});
  }

  // 7. The call.
  {
    // Reached only once the checks above have passed; from here on, refusals emit just their
    // decision.
    auto calling = emit(rt, tool_call_event(rt, name, call.id, args));
    co_await std::move(calling);
  }

  // 8. Policy.
  const PolicyDecision decision = rt.fixed_decision ? *rt.fixed_decision
                                  : rt.policy       ? decide_policy(*rt.policy, rt.session_id, rt.turn, name, args)
                                                    : PolicyDecision(policy::Allow{});
  // Anything but Allow ends the call. The second std::get relies on Reject being the only
  // remaining alternative; another one would make it throw.
  if (!std::holds_alternative<policy::Allow>(decision)) {
    std::string reason = std::holds_alternative<policy::Deny>(decision)
                             ? std::get<policy::Deny>(decision).reason
                             : boundary_reason(std::get<policy::Reject>(decision).boundary);
    auto deciding = emit(rt, approval_decided_event(rt, name, false, reason, model::DenialSource::Policy));
    co_await std::move(deciding);
    co_return ToolOutcome(outcome::Denied{std::move(reason), model::DenialSource::Policy});
  }

  // 9. Approval, with cancellation checked first.
  {
    // Emitted even when no approval port is set, so the event sequence is the same in both cases.
    auto requesting = emit(rt, approval_requested_event(rt, name, args));
    co_await std::move(requesting);
  }
  ports::ApprovalRequest request{name,
                                 ports::approval_requested_at(static_cast<std::int64_t>(
                                     std::min<std::uint64_t>(epoch_now(rt), std::numeric_limits<std::int64_t>::max()))),
                                 std::nullopt, args, rt.correlation_id};
  auto approving = await_approval(rt, std::move(request));
  const ApprovalEnd approval = co_await std::move(approving);
  switch (approval.kind) {
    case ApprovalEnd::Kind::cancelled: {
      auto cancelling = emit(rt, cancelled_event(rt, name, 0));
      co_await std::move(cancelling);
      // The tool never started: nothing can have changed.
      co_return ToolOutcome(outcome::Cancelled{/*started=*/false});
    }
    case ApprovalEnd::Kind::port_error:
    // Both cases deny with the Approval source; the prefix tells a broken port apart from a real
    // refusal.
    case ApprovalEnd::Kind::denied: {
      std::string reason =
          approval.kind == ApprovalEnd::Kind::denied ? approval.text : "approval port error: " + approval.text;
      auto deciding = emit(rt, approval_decided_event(rt, name, false, reason, model::DenialSource::Approval));
      co_await std::move(deciding);
      co_return ToolOutcome(outcome::Denied{std::move(reason), model::DenialSource::Approval});
    }
    case ApprovalEnd::Kind::approved: {
      auto deciding = emit(rt, approval_decided_event(rt, name, true, std::nullopt, model::DenialSource::Approval));
      co_await std::move(deciding);
      break;
    }
  }

  // 10. Time-out and the schema for later hints.
  const auto timeout = effective_timeout_with_headroom(args, tool->default_tool_timeout(), rt.config.max_timeout,
                                                       tool->runtime_timeout_headroom());
  // Declared at this level because the failure lambda below refers to it until the coroutine ends.
  const nlohmann::json schema = tool->parameters_schema();

  // 11. Start.
  {
    auto starting = emit(rt, started_event(rt, name, args));
    co_await std::move(starting);
  }
  const std::shared_ptr<async::MonotonicClock> clock = rt.monotonic ? rt.monotonic : async::make_steady_clock();
  // Taken before the effect baseline, so the time spent preparing it counts in the elapsed
  // milliseconds and, through the start passed to the run, is visible to the time-out logic.
  const async::MonotonicTime start = clock->now();
  const model::PreparedToolAction* prepared = rt.prepared_action ? &*rt.prepared_action : nullptr;
  // Has to happen before the tool runs: the evidence collected on completion is measured against
  // this state.
  const EffectBaseline baseline = prepare_effect_evidence(*tool, args, context, prepared);
  const auto elapsed = [&] { return whole_millis(clock->now() - start); };

  // 12-13. Run under the race.
  auto on_progress = [&](std::chrono::nanoseconds since_start) -> asio::awaitable<void> {
    return emit(rt, progress_event(rt, name, whole_millis(since_start)));
  };
  // The tool's processes go through a watch: a failure after none of them could start changed nothing.
  model::ToolContext watched = context;
  // Kept outside the watched context, which is moved into the dispatch, so the failure path can
  // still read the counts. It stays null when the context has no subprocess runner.
  std::shared_ptr<SpawnWatch> spawns;
  if (context.subprocess_runner) {
    spawns = std::make_shared<SpawnWatch>(context.subprocess_runner);
    watched.subprocess_runner = spawns;
  }
  // The arguments and the prepared action are copied into the dispatch, while the progress
  // callback is used during the run and refers to locals here, so the run must be awaited within
  // this coroutine.
  auto running = run_tool_observed(dispatch_tool(tool, args, std::move(watched), rt.prepared_action), rt.cancel, clock,
                                   start, timeout, on_progress);
  RunEnd end = co_await std::move(running);

  if (std::holds_alternative<run_end::Cancelled>(end)) {
    // Read once so that both events report the same duration; a second reading would include the
    // time spent emitting the first.
    const auto ms = elapsed();
    auto finishing = emit(rt, finished_event(rt, name, ToolOutcomeKind::Cancelled, ms));
    co_await std::move(finishing);
    auto cancelling = emit(rt, cancelled_event(rt, name, ms));
    co_await std::move(cancelling);
    co_return ToolOutcome(outcome::Cancelled{/*started=*/true});
  }
  if (std::holds_alternative<run_end::TimedOut>(end)) {
    const auto ms = elapsed();
    auto finishing = emit(rt, finished_event(rt, name, ToolOutcomeKind::TimedOut, ms));
    co_await std::move(finishing);
    auto timing = emit(rt, timed_out_event(rt, name, ms));
    co_await std::move(timing);
    auto failing =
        emit(rt, error_event(rt, name, "timeout after " + std::to_string(ms) + "ms", std::nullopt, std::nullopt, ms));
    co_await std::move(failing);
    co_return ToolOutcome(outcome::TimedOut{ms});
  }
  if (const auto* panic = std::get_if<run_end::Panicked>(&end)) {
    const auto ms = elapsed();
    std::string message = "tool panicked: " + panic->message;
    auto finishing = emit(rt, finished_event(rt, name, ToolOutcomeKind::Errored, ms));
    co_await std::move(finishing);
    auto failing = emit(rt, error_event(rt, name, message, std::nullopt, std::nullopt, ms));
    co_await std::move(failing);
    // No hint is given, as a panic says nothing about how the arguments should change.
    co_return ToolOutcome(outcome::Errored{std::move(message), std::nullopt});
  }

  // Refers into the run's end, which must therefore stay alive and unmoved until the output has
  // been used.
  model::ToolResult& result = std::get<run_end::Returned>(end).result;
  // A failure of the tool, or of storing its output. The error is taken by value: a temporary passed in is
  // gone before the body runs.
  auto fail = [&](Error e) -> asio::awaitable<ToolOutcome> {
    const auto ms = elapsed();
    auto hint = dispatch::hint_for(e, &schema);
    std::string message = e.to_string();
    auto finishing = emit(rt, finished_event(rt, name, ToolOutcomeKind::Errored, ms));
    co_await std::move(finishing);
    auto failing = emit(rt, error_event(rt, name, message, hint, schema, ms));
    co_await std::move(failing);
    // Rejected means nothing ran, Errored that something may have. Two processes refused and none
    // started gives Rejected; one refused and one started gives Errored. A tool that asked for no
    // process has zero refusals and gives Errored too, unless the error kind itself says it was
    // not executed.
    if (e.kind() == error::ErrorKind::ToolNotExecuted || (spawns && spawns->nothing_started())) {
      co_return ToolOutcome(outcome::Rejected{std::move(message), std::move(hint)});
    }
    co_return ToolOutcome(outcome::Errored{std::move(message), std::move(hint)});
  };
  if (!result) {
    auto failing = fail(result.error());
    co_return co_await std::move(failing);
  }

  // 14. Completion.
  EffectEvidence evidence = collect_effect_evidence(baseline, context);
  const std::string& output = *result;
  std::string final_text;
  std::optional<ports::ContentBlobProjection> blob;
  bool compressed = false;
  std::uint64_t kept = 0;
  std::uint64_t original = 0;
  bool projected = false;
  // Projection needs both the store and the policy; with either missing, the output goes to the
  // compressor.
  if (rt.blob_store && rt.projection_policy) {
    auto projection =
        ports::project_text_content(*rt.blob_store, output, ports::kProjectedTextMediaType, *rt.projection_policy);
    if (!projection) {
      // The tool succeeded but its output could not be stored, so the call is reported as failed
      // instead of passing on content that was not kept.
      auto failing = fail(Error::tool("persist Tool result content: " + projection.error().to_string()));
      co_return co_await std::move(failing);
    }
    // The policy may decline to project this output; that is no error, and the compressor then
    // handles it.
    if (projection->projection) {
      projected = true;
      blob = *projection->projection;
      final_text = std::move(projection->text);
      compressed = true;
      // Counted after the move into final_text, so it is the size in bytes of what the model
      // receives, against the full output's size below.
      kept = final_text.size();
      original = output.size();
    }
  }
  if (!projected) {
    const ToolOutputCompressor& compressor = rt.compressor ? *rt.compressor : fallback_compressor();
    CompressedOutput out = compressor.compress(output, CompressRequest{name, rt.config.max_output_bytes});
    final_text = std::move(out.text);
    compressed = out.compressed;
    kept = out.kept_bytes;
    original = out.original_bytes;
  }
  // Read after storing or compressing, so that work is part of the reported duration.
  const auto ms = elapsed();
  {
    auto finishing = emit(rt, finished_event(rt, name, ToolOutcomeKind::Ok, ms, compressed, kept, original));
    co_await std::move(finishing);
    model::CoreEvent reported = result_event(rt, name, dispatch::preview(final_text, kResultPreviewChars), ms);
    // A call that ran to its end can still have failed by its own account (a command's exit status):
    // the user is shown that rather than "ok"; the record stays as it is.
    model::EventView shown = model::EventView::from_event(reported);
    if (auto* summary = std::get_if<model::EventView::ToolResultSummary>(&shown.value)) {
      // The status is judged on the full output, since the shortened text may have lost the part
      // that shows the failure.
      summary->status = tool->result_status(output);
    }
    auto reporting = emit_with_view(rt, std::move(reported), std::move(shown));
    co_await std::move(reporting);
  }
  co_return ToolOutcome(outcome::Completed{std::move(final_text), std::move(evidence), std::move(blob), compressed});
}

}  // namespace mirvak::kernel::engine::tool_runtime
