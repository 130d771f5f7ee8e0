// How one tool call ended, the text the model reads for it, and what the turn derives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/engine/events/effect_evidence.hpp"
#include "kernel/model/denial_source.hpp"
#include "kernel/model/event_enums.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/ports/content_blob.hpp"

namespace mirvak::kernel::engine::tool_runtime {

namespace outcome {
/// The tool ran and returned text.
struct Completed {
  std::string text;
  EffectEvidence evidence;
  /// Present when the output was stored as a content blob and `text` is its projection.
  std::optional<ports::ContentBlobProjection> blob;
  bool compressed = false;
  friend bool operator==(const Completed&, const Completed&) = default;
};
/// A route or competing-call diagnostic stopped the call before it ran.
struct Rerouted {
  std::string observation;
  friend bool operator==(const Rerouted&, const Rerouted&) = default;
};
struct Denied {
  std::string reason;
  model::DenialSource source = model::DenialSource::Policy;
  friend bool operator==(const Denied&, const Denied&) = default;
};
/// `started` tells whether the tool had begun: a cancellation during approval never ran it.
struct Cancelled {
  bool started = true;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct TimedOut {
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
/// The call could not start, or the tool refused it without an effect.
struct Rejected {
  std::string message;
  std::optional<std::string> hint;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
/// The tool ran and failed.
struct Errored {
  std::string message;
  std::optional<std::string> hint;
  friend bool operator==(const Errored&, const Errored&) = default;
};
}  // namespace outcome

using ToolOutcomeValue = std::variant<outcome::Completed, outcome::Rerouted, outcome::Denied, outcome::Cancelled,
                                      outcome::TimedOut, outcome::Rejected, outcome::Errored>;

/// Every way a call can end; the runtime never returns anything else.
struct ToolOutcome : ToolOutcomeValue {
  using ToolOutcomeValue::ToolOutcomeValue;
  using ToolOutcomeValue::operator=;
  using Completed = outcome::Completed;
  using Rerouted = outcome::Rerouted;
  using Denied = outcome::Denied;
  using Cancelled = outcome::Cancelled;
  using TimedOut = outcome::TimedOut;
  using Rejected = outcome::Rejected;
  using Errored = outcome::Errored;

  [[nodiscard]] const ToolOutcomeValue& value() const { return *this; }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(this);
  }

  /// The tool message content for the model.
  [[nodiscard]] std::string to_observation_text(std::string_view tool_name) const;

  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

/// The receipt's effect state. A cancellation before the tool started is `not_executed`, and so is
/// every failure, cancellation or time-out of a tool whose effect class is observation: a read
/// that failed cannot have changed the workspace.
[[nodiscard]] model::ToolEffectState tool_effect_state(const ToolOutcome& outcome, model::EffectClass effect);
/// `tool_calls` 1; `tool_errors` 1 unless completed.
[[nodiscard]] model::StatsDelta tool_outcome_stats_delta(const ToolOutcome& outcome);
/// The receipt's outcome: errored for both `Rejected` and `Errored`, and for an observation tool's
/// cancellation or time-out (the pair the receipt state machine admits for `not_executed`); denied
/// for a cancellation that came before the tool started.
[[nodiscard]] model::ToolExecutionOutcome execution_outcome(const ToolOutcome& outcome, model::EffectClass effect);

}  // namespace mirvak::kernel::engine::tool_runtime
