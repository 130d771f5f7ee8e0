// One captured model exchange: the recorder's id, the next chunk number and whether it ended.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model/model_exchange.hpp"
#include "kernel/model/llm_error.hpp"
#include "kernel/ports/model_exchange_recorder.hpp"

namespace mirvak::adapters::openai_compat {

/// Owned by the call or by its stream. Dropping it unfinished records "response_stream_dropped"
/// with the outcome cancelled.
class ResponseCapture {
 public:
  ResponseCapture(std::shared_ptr<kernel::ports::ModelExchangeRecorder> recorder, std::string exchange_id)
      : recorder_(std::move(recorder)), exchange_id_(std::move(exchange_id)) {}
  ~ResponseCapture();
  ResponseCapture(const ResponseCapture&) = delete;
  ResponseCapture& operator=(const ResponseCapture&) = delete;

  void set_status(std::uint16_t status) { status_ = status; }
  [[nodiscard]] std::expected<void, kernel::ports::LlmError> record_chunk(std::string_view bytes);
  [[nodiscard]] std::expected<void, kernel::ports::LlmError> complete(kernel::model::ExchangeOutcome outcome);
  [[nodiscard]] std::expected<void, kernel::ports::LlmError> fail(std::string_view failure_class,
                                                                  kernel::model::ExchangeOutcome outcome);

  [[nodiscard]] const std::string& exchange_id() const { return exchange_id_; }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  std::shared_ptr<kernel::ports::ModelExchangeRecorder> recorder_;
  std::string exchange_id_;
  std::uint64_t sequence_ = 0;
  std::optional<std::uint16_t> status_;
  bool finished_ = false;
};

}  // namespace mirvak::adapters::openai_compat
