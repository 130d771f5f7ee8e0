// Tool outcomes: observation texts, effect states and statistics.
#include "kernel/engine/tool_runtime/outcome.hpp"
#include "kernel/util/overloaded.hpp"

#include <type_traits>

namespace mirvak::kernel::engine::tool_runtime {

namespace {

using kernel::util::Overloaded;

// Derives from one finished call the text the model reads, the effect state, the execution outcome
// and the statistics. Each is computed from the outcome variant alone, plus the tool's effect
// class for the two receipt values. Those two share one test for observation tools, which must run
// before the general mapping so that the pair stays consistent.
std::string error_text(std::string_view tool, const std::string& message, const std::optional<std::string>& hint) {
  std::string out = "tool " + std::string(tool) + " error: " + message;
  if (hint) out += "\nHINT: " + *hint;
  return out;
}

// A started run of an observation tool that did not complete: its events tell what happened, but
// nothing in the workspace can have changed.
bool observation_left_no_effect(const ToolOutcome& outcome, model::EffectClass effect) {
  // Any other effect class may have changed something before it stopped, so it never qualifies.
  if (effect != model::EffectClass::observation) return false;
  const auto* cancelled = outcome.get_if<outcome::Cancelled>();
  // A cancellation before the start is left out on purpose: the general mappings already give it
  // NotExecuted and Denied, whereas matching here would turn the latter into Errored.
  return (cancelled && cancelled->started) || outcome.is<outcome::TimedOut>() || outcome.is<outcome::Errored>();
}

}  // namespace

std::string ToolOutcome::to_observation_text(std::string_view tool_name) const {
  const std::string tool(tool_name);
  // The visitors have no catch-all, so a new alternative in the variant fails to compile until it
  // is given a text. Cancelled reads the same whether or not the tool had started.
  return std::visit(
      Overloaded{
          [](const Completed& c) { return c.text; },
          [](const Rerouted& r) { return r.observation; },
          [&](const Denied& d) {
            return "tool " + tool +
                   (d.source == model::DenialSource::Policy ? " denied by policy: " : " denied by approval: ") +
                   d.reason;
          },
          [&](const Cancelled&) { return "tool " + tool + " cancelled"; },
          [&](const TimedOut& t) { return "tool " + tool + " timed out after " + std::to_string(t.elapsed_ms) + "ms"; },
          [&](const Rejected& r) { return error_text(tool, r.message, r.hint); },
          [&](const Errored& e) { return error_text(tool, e.message, e.hint); },
      },
      value());
}

model::ToolEffectState tool_effect_state(const ToolOutcome& outcome, model::EffectClass effect) {
  using S = model::ToolEffectState;
  // Without this early return, a timed-out observation would fall through to OutcomeUnknown. With
  // it, the time-out yields NotExecuted here and Errored in `execution_outcome`; for other effect
  // classes the pair is OutcomeUnknown and TimedOut.
  if (observation_left_no_effect(outcome, effect)) return S::NotExecuted;
  // A completed call counts as Verified only when its evidence holds at least one attestation;
  // returning text is not enough. This applies to observation tools too, since the test above does
  // not cover completed runs.
  return std::visit(
      Overloaded{
          [](const outcome::Completed& c) { return c.evidence.attestations.empty() ? S::Unreported : S::Verified; },
          [](const outcome::Rerouted&) { return S::Unreported; },
          [](const outcome::Denied&) { return S::NotExecuted; },
          [](const outcome::Rejected&) { return S::NotExecuted; },
          // A call cancelled while it waited for approval never reached the tool.
          [](const outcome::Cancelled& c) { return c.started ? S::OutcomeUnknown : S::NotExecuted; },
          [](const outcome::TimedOut&) { return S::OutcomeUnknown; },
          [](const outcome::Errored&) { return S::OutcomeUnknown; },
      },
      outcome.value());
}

model::StatsDelta tool_outcome_stats_delta(const ToolOutcome& outcome) {
  model::StatsDelta delta;
  delta.tool_calls = 1;
  // Anything but completion counts as an error, including denials, reroutes and cancellations
  // where the tool never ran.
  delta.tool_errors = outcome.is<outcome::Completed>() ? 0 : 1;
  return delta;
}

model::ToolExecutionOutcome execution_outcome(const ToolOutcome& outcome, model::EffectClass effect) {
  using O = model::ToolExecutionOutcome;
  // Uses the same predicate as `tool_effect_state`; changing it in only one of them would produce
  // mismatched pairs.
  if (observation_left_no_effect(outcome, effect)) return O::Errored;
  // Rejected and Errored merge into one value here, so telling a refusal from a failed run takes
  // the effect state: for a tool that is not an observation, NotExecuted against OutcomeUnknown.
  return std::visit(Overloaded{
                        [](const outcome::Completed&) { return O::Completed; },
                        [](const outcome::Rerouted&) { return O::Rerouted; },
                        [](const outcome::Denied&) { return O::Denied; },
                        // Cancelled before the tool started: the approval never came and nothing
                        // ran, recorded as a refusal so the effect reads as not executed.
                        [](const outcome::Cancelled& c) { return c.started ? O::Cancelled : O::Denied; },
                        [](const outcome::TimedOut&) { return O::TimedOut; },
                        [](const outcome::Rejected&) { return O::Errored; },
                        [](const outcome::Errored&) { return O::Errored; },
                    },
                    outcome.value());
}

}  // namespace mirvak::kernel::engine::tool_runtime
