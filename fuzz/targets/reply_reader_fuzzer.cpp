// Fuzz target: the model client's reader of a whole reply body and of one event payload.
#include "adapters/openai_compat/wire.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the status, so that error statuses and their bodies are read too.
  const auto status = static_cast<std::uint16_t>(100 + ((data[0] << 8) | data[1]) % 500);
  const std::string_view text = mirvak::fuzz::as_text(data + 2, size - 2);
  const auto newline = text.find('\n');
  const std::optional<std::string_view> retry_after =
      newline == std::string_view::npos ? std::nullopt : std::optional(text.substr(0, newline));
  (void)mirvak::adapters::openai_compat::parse_chat_response_text(status, retry_after, text);
  (void)mirvak::adapters::openai_compat::parse_sse_data(text);
  return 0;
}
