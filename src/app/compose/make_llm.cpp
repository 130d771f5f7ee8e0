// The compile command's model client.
#include "app/compose/make_llm.hpp"

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/vault/model_exchange_vault.hpp"

#include <chrono>

namespace mirvak::app {

// Builds the concrete client, sets its effort and limits, and attaches the recorder last; a
// failure to create the client or open the vault returns an error and no client.
std::expected<std::shared_ptr<kernel::ports::LlmProvider>, Error> make_llm(
    const HeadlessOpts& opts, std::optional<kernel::async::BlockingHandle> pool) {
  const auto home = default_home();
  auto client = adapters::openai_compat::OpenAiCompatProvider::create(opts.base_url, opts.api_key,
                                                                      std::chrono::milliseconds{0}, pool);
  if (!client) return fail_with(ErrorCode::Failed, "llm init: " + client.error().to_string());
  (*client)->with_reasoning_effort(opts.reasoning_effort);
  (*client)->set_generation_limits({opts.context_window_tokens, opts.max_output_tokens});
  // With capture on, a vault that does not open fails the whole call rather than yielding a client
  // that records nothing.
  if (opts.diagnostic_exchange_capture) {
    auto vault = adapters::vault::EncryptedModelExchangeVault::open(home);
    if (!vault) return fail_with(ErrorCode::Failed, "model exchange vault: " + vault.error());
    (*client)->with_exchange_recorder(*vault, opts.session_id);
  }
  // Callers get only the port type, so settings made through the concrete class must come before
  // this.
  return std::shared_ptr<kernel::ports::LlmProvider>(*client);
}

}  // namespace mirvak::app
