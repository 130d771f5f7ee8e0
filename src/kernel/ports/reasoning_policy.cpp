// Which reasoning policies the system implements, and the policy's JSON form.
#include "kernel/ports/reasoning_policy.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::ports {

// Refuses policies that ask for reasoning handling beyond what is implemented, and describes the
// policy and its enums to the JSON layer. validate tests the fields in a fixed order and returns
// at the first refusal, so a policy with several unsupported settings reports just one. Each
// schema is a function-local static, built on first use and shared by later calls.
std::expected<void, std::string> ReasoningPolicy::validate() const {
  if (persistence != ReasoningPersistence::none) {
    return std::unexpected("durable reasoning persistence is not implemented");
  }
  if (replay == ReasoningReplay::durable_resume) {
    return std::unexpected("durable reasoning replay is not implemented");
  }
  if (ui != ReasoningUi::hidden) return std::unexpected("raw reasoning UI grants are not implemented");
  // Replay needs text that discard did not keep, so discard with volatile_same_process is refused
  // while plaintext with it passes.
  if (replay == ReasoningReplay::volatile_same_process && capture == ReasoningCapture::discard) {
    return std::unexpected("volatile reasoning replay requires plaintext capture");
  }
  return {};
}

MIRVAK_JSON_DECLARE(ReasoningCapture) {
  // The names follow the enumerator order in the header, with no enumerator written beside them;
  // keep both lists in step.
  static const auto schema = json::enumeration<ReasoningCapture>("ReasoningCapture", {"discard", "plaintext"});
  return schema;
}

MIRVAK_JSON_DECLARE(ReasoningPersistence) {
  static const auto schema =
      json::enumeration<ReasoningPersistence>("ReasoningPersistence", {"none", "encrypted_vault"});
  return schema;
}

MIRVAK_JSON_DECLARE(ReasoningReplay) {
  static const auto schema =
      json::enumeration<ReasoningReplay>("ReasoningReplay", {"none", "volatile_same_process", "durable_resume"});
  return schema;
}

MIRVAK_JSON_DECLARE(ReasoningUi) {
  static const auto schema = json::enumeration<ReasoningUi>("ReasoningUi", {"hidden", "raw_session_grant"});
  return schema;
}

MIRVAK_JSON_DECLARE(DiagnosticExchangeCapture) {
  static const auto schema =
      json::enumeration<DiagnosticExchangeCapture>("DiagnosticExchangeCapture", {"off", "encrypted"});
  return schema;
}

MIRVAK_JSON_DECLARE(ReasoningPolicy) {
  using P = ReasoningPolicy;
  // The header reserves this form for digests, so a renamed key changes the digested text.
  static const auto schema = json::record<P>(
      "ReasoningPolicy", {json::field<&P::capture>("capture"), json::field<&P::persistence>("persistence"),
                          json::field<&P::replay>("replay"), json::field<&P::ui>("ui"),
                          json::field<&P::diagnostic_exchange_capture>("diagnostic_exchange_capture")});
  return schema;
}

}  // namespace mirvak::kernel::ports
