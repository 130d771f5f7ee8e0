// The composition root: binds the kernel of a root or sub-agent session to its adapters.
#pragma once

#include "app/compose/spawner_settings.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/capabilities.hpp"
#include "kernel/ports/reasoning_policy.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mirvak::kernel::ports {
class ContextManager;
class ContentBlobStore;
class LlmProvider;
}  // namespace mirvak::kernel::ports

namespace mirvak::app {

struct HeadlessOpts;

/// The settings of one root session, filled from `HeadlessOpts`.
struct KernelSpec {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string session_id;
  std::filesystem::path workspace;
  std::string approval_mode = "yolo";
  std::optional<std::string> reasoning_effort;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::chrono::milliseconds read_timeout{0};
  bool diagnostic_exchange_capture = false;
  kernel::ports::Capabilities capabilities;
  bool json_output = false;
  std::uint8_t styling = 0;
  std::optional<std::uint8_t> display_mode;
  /// Makes the session's sub-agent spawner; without it the session spawns none.
  sub_agent::SpawnerFactory spawners;
};

/// The root session's settings as the configuration gives them.
KernelSpec kernel_spec_from(const HeadlessOpts& opts);

/// The settings of one sub-agent session, filled by the child runner.
struct SubAgentKernelSpec {
  std::string sub_session_id;
  std::string parent_session_id;
  std::filesystem::path workspace;
  std::string model;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
  /// Used as it is: the parent's client, never one wrapped with an exchange recorder.
  std::shared_ptr<kernel::ports::LlmProvider> provider;
  kernel::ports::Capabilities capabilities;
  kernel::ports::ReasoningPolicy reasoning_policy;
  std::uint8_t depth = 1;
  /// Makes the child's own spawner; without it the child spawns none.
  sub_agent::SpawnerFactory spawners;
};

class KernelBuilder {
 public:
  /// Creates the session folder, its markers and "contract.log", opens the stores and builds the
  /// engine context of a root session. The first failure is returned as its text; what was created
  /// before it stays.
  [[nodiscard]] static std::expected<kernel::engine::EngineContext, Error> for_headless(
      const std::filesystem::path& home, KernelSpec spec, kernel::async::BlockingHandle pool);
  /// The same for a child session: markers "session_kind" "sub-agent" and "parent_session", no
  /// "contract.log", the given client, a silent sink, a token of its own and a spawner of its own.
  [[nodiscard]] static std::expected<kernel::engine::EngineContext, Error> for_sub_agent(
      const std::filesystem::path& home, SubAgentKernelSpec spec);
};

/// The context manager of a strategy; the pass-through manager when no settings are given.
[[nodiscard]] std::shared_ptr<const kernel::ports::ContextManager> context_manager_for_strategy(
    const std::optional<kernel::model::ContextCfg>& context);

/// The largest blob a session stores.
inline constexpr std::uint64_t kSessionBlobBytes = 67108864;

/// The session's blob store under "content-blobs" (64 MiB blobs, 64 KiB ranges).
[[nodiscard]] std::expected<std::shared_ptr<kernel::ports::ContentBlobStore>, Error> open_content_blob_store(
    const std::filesystem::path& session_dir);

/// home/"sessions"/id; not created here.
[[nodiscard]] std::filesystem::path session_dir(const std::filesystem::path& home, const std::string& session_id);

}  // namespace mirvak::app
