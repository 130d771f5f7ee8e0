// The port through which the model client hands over the frames of each model exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model/model_exchange.hpp"

namespace mirvak::kernel::ports {

/// Operations on an exchange that is not open fail with "unknown model exchange ID".
/// Implementations are shared by every request of a session and make each call atomic.
class ModelExchangeRecorder {
 public:
  virtual ~ModelExchangeRecorder() = default;
  /// Opens an exchange and returns its id.
  [[nodiscard]] virtual std::expected<std::string, std::string> begin_request(model::ExchangeContext context,
                                                                              model::ExchangeRequest request) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> record_response_chunk(std::string_view exchange_id,
                                                                               std::uint64_t sequence,
                                                                               std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> complete(std::string_view exchange_id,
                                                                  std::optional<std::uint16_t> status,
                                                                  model::ExchangeOutcome outcome) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> fail(std::string_view exchange_id,
                                                              std::string_view failure_class,
                                                              model::ExchangeOutcome outcome) = 0;
};

inline constexpr std::string_view kUnknownExchange = "unknown model exchange ID";

/// The "request" frame: schema version 1, the body's SHA-256 and its hexadecimal form.
[[nodiscard]] model::RequestFrame request_frame(std::string exchange_id, model::ExchangeContext context,
                                                model::ExchangeRequest request);

}  // namespace mirvak::kernel::ports
