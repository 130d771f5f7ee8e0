// Stage children talk to the same endpoint as their session, through a client of their own.
#include "app/workflow_run/stage_run_settings.hpp"

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/vault/model_exchange_vault.hpp"

namespace mirvak::app::workflow_run {

// Builds the client step by step and places it in the returned settings only after its limits and
// any recorder are set. Either failure returns before that, so the caller never receives a
// half-configured provider.
std::expected<StageRunSettings, Error> stage_run_settings(const KernelSpec& spec, const std::filesystem::path& home,
                                                          kernel::async::BlockingHandle pool) {
  // `pool` is moved into the client here, so nothing further down may use it.
  auto client = adapters::openai_compat::OpenAiCompatProvider::create(spec.base_url, spec.api_key, spec.read_timeout,
                                                                      std::move(pool));
  if (!client) return fail_with(ErrorCode::Failed, "provider init: " + client.error().to_string());
  (*client)->with_reasoning_effort(spec.reasoning_effort);
  (*client)->set_generation_limits({spec.context_window_tokens, spec.max_output_tokens});
  // Capture is binding once configured: a vault that does not open fails the whole call, rather
  // than letting the stage run with its exchanges unrecorded.
  if (spec.diagnostic_exchange_capture) {
    auto vault = adapters::vault::EncryptedModelExchangeVault::open(home);
    if (!vault) return fail_with(ErrorCode::Failed, "model exchange vault: " + vault.error());
    (*client)->with_exchange_recorder(*vault, spec.session_id);
  }
  StageRunSettings settings;
  settings.model = spec.model;
  settings.provider = *client;
  settings.context = spec.context;
  settings.tools = spec.tools;
  return settings;
}

}  // namespace mirvak::app::workflow_run
