// Reporting a captured exchange to the recorder; refusals become internal errors.
#include "adapters/openai_compat/response_capture.hpp"

#include <limits>

namespace mirvak::adapters::openai_compat {

using kernel::model::ExchangeOutcome;
using kernel::ports::LlmError;

// A complete() or fail() that the recorder refused leaves finished_ false, so the destructor still
// makes one last attempt to end the exchange. The result is dropped because a destructor has no
// caller to report to.
ResponseCapture::~ResponseCapture() {
  if (!finished_) (void)recorder_->fail(exchange_id_, "response_stream_dropped", ExchangeOutcome::cancelled);
}

std::expected<void, LlmError> ResponseCapture::record_chunk(std::string_view bytes) {
  auto result = recorder_->record_response_chunk(exchange_id_, sequence_, bytes);
  if (!result) return std::unexpected(LlmError::internal("capture model response: " + result.error()));
  // Reached only for an accepted chunk, so a refused one leaves its number to the next call. At
  // the largest value the count stays put instead of wrapping to 0.
  if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  return {};
}

std::expected<void, LlmError> ResponseCapture::complete(ExchangeOutcome outcome) {
  auto result = recorder_->complete(exchange_id_, status_, outcome);
  if (!result) return std::unexpected(LlmError::internal("complete model exchange: " + result.error()));
  finished_ = true;
  return {};
}

std::expected<void, LlmError> ResponseCapture::fail(std::string_view failure_class, ExchangeOutcome outcome) {
  auto result = recorder_->fail(exchange_id_, failure_class, outcome);
  if (!result) return std::unexpected(LlmError::internal("fail model exchange: " + result.error()));
  // From here on the destructor records nothing more.
  finished_ = true;
  return {};
}

}  // namespace mirvak::adapters::openai_compat
