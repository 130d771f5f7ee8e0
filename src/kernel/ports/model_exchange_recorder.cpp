// Building the request frame of a recorded exchange.
#include "kernel/ports/model_exchange_recorder.hpp"

#include <utility>

#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::ports {

// Builds the request frame from an exchange's id, context and request, taking all three by value
// so that their strings can be moved instead of copied.
model::RequestFrame request_frame(std::string exchange_id, model::ExchangeContext context,
                                  model::ExchangeRequest request) {
  model::RequestFrame frame;
  frame.schema_version = 1;
  frame.exchange_id = std::move(exchange_id);
  frame.context = std::move(context);
  // Digest and hex text both come from the same raw body: a body "hi" is hashed as two bytes and
  // stored as "6869".
  frame.body_sha256 = util::sha256_hex(request.body);
  frame.body_hex = util::to_hex(std::string_view(request.body));
  frame.adapter = std::move(request.adapter);
  frame.method = std::move(request.method);
  frame.endpoint_class = std::move(request.endpoint_class);
  frame.content_type = std::move(request.content_type);
  return frame;
}

}  // namespace mirvak::kernel::ports
