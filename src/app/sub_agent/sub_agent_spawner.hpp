// The application's sub-agent spawner: checks a spawn request, resolves the child's authority, runs the
// child and records its life in the parent's journal as four causality facts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/compose/spawner_settings.hpp"
#include "app/sub_agent/sub_agent_runner.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/model/capabilities.hpp"
#include "kernel/ports/reasoning_policy.hpp"
#include "kernel/ports/sub_agent_spawner.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::engine {
class MessageHub;
}  // namespace mirvak::kernel::engine
namespace mirvak::kernel::ports {
class LlmProvider;
class Wal;
}  // namespace mirvak::kernel::ports

namespace mirvak::app::sub_agent {

/// The largest max_concurrency a request may carry.
inline constexpr std::uint32_t kMaxConcurrencyCap = 16;

/// One per session; keeps no per-child state, so spawns are independent.
///
/// Thread safety: shared by the session's tool calls. The causality lock serialises the journal writes of
/// all spawns (the fork fact alone, the three closing facts together) and is never held while a child runs.
class AppSubAgentSpawner final : public kernel::ports::SubAgentSpawner {
 public:
  explicit AppSubAgentSpawner(SpawnerSettings settings) : settings_(std::move(settings)) {}

  [[nodiscard]] boost::asio::awaitable<
      std::expected<kernel::ports::SubAgentResult, kernel::ports::SubAgentSpawnFailure>>
  spawn_sub(kernel::ports::SubAgentRequest request) override;

  [[nodiscard]] const SpawnerSettings& settings() const { return settings_; }

 private:
  /// Appends one fact to the parent's journal and publishes it; returns its transaction id. Called with
  /// the causality lock held.
  [[nodiscard]] std::expected<std::string, kernel::error::Error> persist_sub_agent_causality(
      kernel::model::JournalMetaFull meta) const;

  SpawnerSettings settings_;
  std::mutex causality_;
};

/// The factory a session's builder makes this spawner with.
[[nodiscard]] SpawnerFactory spawner_factory();

/// SHA-256 of the tag, one zero byte and the data, as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string domain_digest(std::string_view tag, std::string_view data);

/// Absent: 1. Up to 16 (0 included): unchanged. Above: `config` "max_concurrency={} exceeds hard cap 16".
[[nodiscard]] std::expected<std::uint32_t, kernel::error::Error> resolve_max_concurrency(
    std::optional<std::uint32_t> requested);

/// The child runner's options for a spawn request: max_concurrency resolved first; the ids, prompt, labels,
/// turn limit and depth copied; no sub-session id yet.
[[nodiscard]] std::expected<SubAgentRunOptions, kernel::error::Error> request_to_options(
    const kernel::ports::SubAgentRequest& request, std::shared_ptr<kernel::ports::LlmProvider> provider,
    const std::filesystem::path& home, const std::filesystem::path& workspace, const std::string& model,
    kernel::async::CancellationToken cancellation);

}  // namespace mirvak::app::sub_agent
