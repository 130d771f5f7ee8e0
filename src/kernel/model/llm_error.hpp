// The model error: six kinds with their display texts, retry classification and audit summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::ports {

/// The debug form of an optional delay: "None", or "Some(" + the duration text + ")", as in
/// Some(30s). Shared by every text that shows a retry-after time.
[[nodiscard]] std::string optional_duration_debug(std::optional<std::chrono::nanoseconds> delay);

/// One failure of a model call. The detail text never quotes a response body.
class LlmError {
 public:
  enum class Kind { Transient, RateLimit, Permanent, Schema, Cancelled, Internal };

  [[nodiscard]] static LlmError transient(std::string detail);
  [[nodiscard]] static LlmError rate_limit(std::string detail, std::optional<std::chrono::nanoseconds> retry_after);
  [[nodiscard]] static LlmError permanent(std::string detail, std::uint16_t status);
  /// A permanent failure that came without a reply, so without a status: the request could not be
  /// sent in a way that trying again would mend (a certificate that does not verify, a malformed URL).
  [[nodiscard]] static LlmError permanent_unsent(std::string detail);
  [[nodiscard]] static LlmError schema(std::string detail);
  [[nodiscard]] static LlmError cancelled();
  [[nodiscard]] static LlmError internal(std::string detail);

  /// The same error carrying the server's own short message for the user (already bounded and
  /// escaped by the reader); never part of the detail, the audit summary or any record.
  [[nodiscard]] LlmError with_server_message(std::string message) &&;
  /// The same error carrying what the user can do about it (the setting that mends it, say); shown
  /// after everything else `user_text` says, never part of the detail or any record.
  [[nodiscard]] LlmError with_advice(std::string advice) &&;

  [[nodiscard]] Kind kind() const { return kind_; }
  /// Empty for cancelled.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  /// The server's own message, when the reply carried one.
  [[nodiscard]] const std::optional<std::string>& server_message() const { return server_message_; }
  [[nodiscard]] const std::optional<std::string>& advice() const { return advice_; }
  /// The server's retry-after time; only a rate-limit error has one.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> retry_after() const { return retry_after_; }

  /// True for transient and rate limit.
  [[nodiscard]] bool is_retriable() const;
  /// "provider_transient_failure", "provider_rate_limit", "provider_permanent",
  /// "provider_schema", "cancelled" or "agent_internal".
  [[nodiscard]] std::string_view deviation_class() const;
  /// "Transient", "RateLimit", "Permanent", "Schema", "Cancelled" or "Internal".
  [[nodiscard]] std::string kind_name() const;
  /// "Transient", "RateLimit", "Permanent", "Schema", "Cancelled" or "Internal".
  [[nodiscard]] static std::string kind_name(Kind kind);
  /// 429 for rate limit, the stored status for permanent (absent for an unsent one), absent
  /// otherwise.
  [[nodiscard]] std::optional<std::uint16_t> http_status() const;
  /// "class={};status={};detail_bytes={}": safe for audit records, carries no detail text.
  [[nodiscard]] std::string audit_summary() const;
  /// "transient: x", "rate limit (retry_after=None)", "permanent status 404", "permanent: x" (unsent),
  /// "schema: x", "cancelled", "internal: x".
  [[nodiscard]] std::string to_string() const;
  /// For the user at the end of a failed run: `to_string`, followed by ": " and the detail where
  /// that display leaves the detail out (rate limit, permanent with a status).
  [[nodiscard]] std::string to_string_with_detail() const;
  /// What the user is shown: `to_string_with_detail`, then "; server message: " and the server's
  /// own message when there is one, then "; " and the advice when there is one.
  [[nodiscard]] std::string user_text() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;

 private:
  LlmError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<std::chrono::nanoseconds> retry_after_;
  std::optional<std::uint16_t> status_;
  std::optional<std::string> server_message_;
  std::optional<std::string> advice_;
};

}  // namespace mirvak::kernel::ports
