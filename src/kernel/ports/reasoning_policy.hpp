// Whether a session captures, keeps, replays or shows the model's reasoning text.
#pragma once

#include <expected>
#include <string>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::ports {

enum class ReasoningCapture { discard, plaintext };
enum class ReasoningPersistence { none, encrypted_vault };
enum class ReasoningReplay { none, volatile_same_process, durable_resume };
enum class ReasoningUi { hidden, raw_session_grant };
enum class DiagnosticExchangeCapture { off, encrypted };

struct ReasoningPolicy {
  ReasoningCapture capture = ReasoningCapture::discard;
  ReasoningPersistence persistence = ReasoningPersistence::none;
  ReasoningReplay replay = ReasoningReplay::none;
  ReasoningUi ui = ReasoningUi::hidden;
  DiagnosticExchangeCapture diagnostic_exchange_capture = DiagnosticExchangeCapture::off;

  [[nodiscard]] bool captures_plaintext() const { return capture == ReasoningCapture::plaintext; }
  [[nodiscard]] bool replays_volatile_plaintext() const {
    return captures_plaintext() && replay == ReasoningReplay::volatile_same_process;
  }
  /// The first refusal, in a fixed order, or nothing for a policy the system implements.
  [[nodiscard]] std::expected<void, std::string> validate() const;
  friend bool operator==(const ReasoningPolicy&, const ReasoningPolicy&) = default;
};

MIRVAK_JSON_DECLARE(ReasoningCapture);
MIRVAK_JSON_DECLARE(ReasoningPersistence);
MIRVAK_JSON_DECLARE(ReasoningReplay);
MIRVAK_JSON_DECLARE(ReasoningUi);
MIRVAK_JSON_DECLARE(DiagnosticExchangeCapture);
/// Keys capture, persistence, replay, ui, diagnostic_exchange_capture; for digests only.
MIRVAK_JSON_DECLARE(ReasoningPolicy);

}  // namespace mirvak::kernel::ports
