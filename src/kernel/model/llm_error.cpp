// Display texts, classes and audit summaries of model errors.
#include "kernel/model/llm_error.hpp"

#include <utility>

#include "kernel/util/duration.hpp"

namespace mirvak::kernel::ports {

std::string optional_duration_debug(std::optional<std::chrono::nanoseconds> delay) {
  if (!delay) return "None";
  return "Some(" + util::duration_text(*delay) + ")";
}

LlmError LlmError::transient(std::string detail) { return {Kind::Transient, std::move(detail)}; }

LlmError LlmError::rate_limit(std::string detail, std::optional<std::chrono::nanoseconds> retry_after) {
  LlmError error{Kind::RateLimit, std::move(detail)};
  // This factory alone fills retry_after_, and permanent alone fills status_; the other kinds
  // leave both empty, which the display code below relies on.
  error.retry_after_ = retry_after;
  return error;
}

LlmError LlmError::permanent(std::string detail, std::uint16_t status) {
  LlmError error{Kind::Permanent, std::move(detail)};
  error.status_ = status;
  return error;
}

// Leaving status_ empty is what marks the error as unsent: http_status then returns nothing and
// to_string shows the detail in place of a number.
LlmError LlmError::permanent_unsent(std::string detail) { return {Kind::Permanent, std::move(detail)}; }

LlmError LlmError::schema(std::string detail) { return {Kind::Schema, std::move(detail)}; }
LlmError LlmError::cancelled() { return {Kind::Cancelled, {}}; }
LlmError LlmError::internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

LlmError LlmError::with_server_message(std::string message) && {
  // An empty message is ignored, so user_text never prints a label with nothing after it, and a
  // message set earlier survives.
  if (!message.empty()) server_message_ = std::move(message);
  // Inside the function *this is an lvalue, so the explicit move is needed to avoid a copy. The
  // result is a new object, and the one called on is left moved-from.
  return std::move(*this);
}

LlmError LlmError::with_advice(std::string advice) && {
  if (!advice.empty()) advice_ = std::move(advice);
  return std::move(*this);
}

bool LlmError::is_retriable() const { return kind_ == Kind::Transient || kind_ == Kind::RateLimit; }

std::string_view LlmError::deviation_class() const {
  switch (kind_) {
    case Kind::Transient:
      return "provider_transient_failure";
    case Kind::RateLimit:
      return "provider_rate_limit";
    case Kind::Permanent:
      return "provider_permanent";
    case Kind::Schema:
      return "provider_schema";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Internal:
      return "agent_internal";
  }
  // The switch has no default, so compilers can warn when a new kind is not handled; this line
  // covers values outside the enumerators.
  return "agent_internal";
}

std::string LlmError::kind_name() const { return kind_name(kind_); }

std::string LlmError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Transient:
      return "Transient";
    case Kind::RateLimit:
      return "RateLimit";
    case Kind::Permanent:
      return "Permanent";
    case Kind::Schema:
      return "Schema";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Internal:
      return "Internal";
  }
  return "Internal";
}

std::optional<std::uint16_t> LlmError::http_status() const {
  // Rate-limit errors store no status, so the standard HTTP code is supplied here.
  if (kind_ == Kind::RateLimit) return 429;
  if (kind_ == Kind::Permanent) return status_;
  return std::nullopt;
}

std::string LlmError::audit_summary() const {
  const std::optional<std::uint16_t> status = http_status();
  std::string out = "class=";
  out += deviation_class();
  out += ";status=";
  out += status ? std::to_string(*status) : std::string("none");
  out += ";detail_bytes=";
  // Counts bytes, not characters. A permanent error with status 404 and detail "abc" gives
  // "class=provider_permanent;status=404;detail_bytes=3".
  out += std::to_string(detail_.size());
  return out;
}

std::string LlmError::to_string() const {
  switch (kind_) {
    case Kind::Transient:
      return "transient: " + detail_;
    case Kind::RateLimit:
      return "rate limit (retry_after=" + optional_duration_debug(retry_after_) + ")";
    case Kind::Permanent:
      return status_ ? "permanent status " + std::to_string(*status_) : "permanent: " + detail_;
    case Kind::Schema:
      return "schema: " + detail_;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Internal:
      return "internal: " + detail_;
  }
  return "internal: " + detail_;
}

std::string LlmError::to_string_with_detail() const {
  // True just where to_string leaves the detail out; appending it for other kinds would print it
  // twice. Status 404 with detail "nope" becomes "permanent status 404: nope", while an unsent
  // error stays "permanent: nope". Keep this condition in step with to_string.
  const bool hidden = kind_ == Kind::RateLimit || (kind_ == Kind::Permanent && status_);
  if (!hidden || detail_.empty()) return to_string();
  return to_string() + ": " + detail_;
}

std::string LlmError::user_text() const {
  std::string text = to_string_with_detail();
  if (server_message_) text += "; server message: " + *server_message_;
  if (advice_) text += "; " + *advice_;
  return text;
}

}  // namespace mirvak::kernel::ports
