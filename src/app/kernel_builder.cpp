// Composition root of a root session: folder, markers, stores, model client and engine parts.
#include "app/kernel_builder.hpp"

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_journal.hpp"
#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/process_runner.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "app/session_files.hpp"
#include "kernel/engine/hub.hpp"
#include "kernel/engine/loop_tools.hpp"
#include "kernel/engine/null_ports.hpp"
#include "kernel/engine/success_fixed_window.hpp"
#include "kernel/engine/success_headroom.hpp"
#include "kernel/engine/tiered_context_manager.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/ports/stdout_sink.hpp"
#include "kernel/text/utf8.hpp"

#include <cstdlib>
#include <string_view>

namespace mirvak::app {
namespace {

namespace engine = kernel::engine;
namespace ports = kernel::ports;

// Works for each store's error type as long as it offers to_string(), so the event store, journal,
// task store and write-ahead log failures below are turned into text the same way.
template <class E>
std::string text_of(const E& e) {
  return e.to_string();
}

// The end-to-end tests drive the built program against a server that keeps failing; with
// MIRVAK_TEST_NO_RETRY_WAIT=1 the attempts follow each other at once instead of after 5 s and
// 10 s. The number of attempts stays, and a server's retry-after time is still waited.
engine::RetryPolicy retry_policy() {
  const engine::RetryPolicy defaults = engine::RetryPolicy::defaults();
  const char* value = std::getenv("MIRVAK_TEST_NO_RETRY_WAIT");
  // Only the exact value "1" switches the waits off; unset, empty, "true" or "01" all keep the
  // defaults.
  if (value == nullptr || std::string_view(value) != "1") return defaults;
  // The attempt count is taken from the defaults, so only the wait between attempts changes.
  // Should create refuse the combination, value_or falls back to the default policy instead of
  // failing the session.
  return engine::RetryPolicy::create(defaults.max_attempts(), engine::FixedBackoff{}, std::nullopt).value_or(defaults);
}

}  // namespace

// Only composes the path and touches no disk: home "/h" and id "s1" give "/h/sessions/s1".
// for_headless creates the folder.
std::filesystem::path session_dir(const std::filesystem::path& home, const std::string& session_id) {
  return home / "sessions" / session_id;
}

// Picks the manager by exact comparison of the strategy name. No context at all and a name not
// listed here both end in the null manager; an unknown name is not reported as an error, so a new
// strategy needs its own line here.
std::shared_ptr<const ports::ContextManager> context_manager_for_strategy(
    const std::optional<kernel::model::ContextCfg>& context) {
  if (!context) return std::make_shared<engine::NullContextManager>();
  const auto& name = context->strategy;
  if (name == "success-64k-v1") return std::make_shared<engine::Success64kContextManager>();
  if (name == "success-40k-v1") return std::make_shared<engine::Success40kContextManager>();
  if (name == "success-40k-exact-history-v1") return std::make_shared<engine::Success40kExactHistoryContextManager>();
  if (name == "success-40k-headroom-v1") return std::make_shared<engine::Success40kHeadroomContextManager>();
  if (name == "success-40k-headroom-v2") return std::make_shared<engine::Success40kHeadroomV2ContextManager>();
  if (name == "success-40k-headroom-v3") return std::make_shared<engine::Success40kHeadroomV3ContextManager>();
  if (name == "success-40k-grounded-v4") return std::make_shared<engine::Success40kGroundedV4ContextManager>();
  if (name == "custom-v1") {
    const auto& mode = context->context_manager;
    // "custom-v1" alone is not enough: its context_manager must also be one of these three modes,
    // which share one manager type and differ only through the settings read from the config. Any
    // other mode falls through to the null manager below.
    if (mode == "tiered" || mode == "tiered_then_summarize" || mode == "task_scoped") {
      return std::make_shared<engine::TieredContextManager>(engine::TieredContextSettings::from_config(*context));
    }
  }
  return std::make_shared<engine::NullContextManager>();
}

// Opens the blob store below the given folder and moves it out of the result into shared
// ownership, so that the engine context can keep it after this call. A failure comes back as
// prefixed text.
std::expected<std::shared_ptr<ports::ContentBlobStore>, std::string> open_content_blob_store(
    const std::filesystem::path& folder) {
  auto store = adapters::FsContentBlobStore::open(folder / "content-blobs", 67108864, 65536);
  if (!store) return std::unexpected("content blob store: " + store.error().to_string());
  return std::make_shared<adapters::FsContentBlobStore>(std::move(*store));
}

// Builds the parts in order and returns at the first failure with its text. Nothing is rolled
// back: a session folder and markers already written stay on disk when a later step fails.
std::expected<engine::EngineContext, std::string> KernelBuilder::for_headless(const std::filesystem::path& home,
                                                                             KernelSpec spec,
                                                                             kernel::async::BlockingHandle pool) {
  const auto folder = session_dir(home, spec.session_id);
  if (auto r = create_private_session_dir(folder); !r) return std::unexpected(r.error());
  // Runs once the folder is known to exist and before this run writes its own files into it.
  remove_stale_temporaries(folder);

  std::error_code ec;
  auto canonical = std::filesystem::canonical(spec.workspace, ec);
  // When the workspace cannot be resolved, for instance because it does not exist, the marker
  // holds the path as given. The marker is forced to valid UTF-8, while the context below keeps
  // the untouched spec.workspace.
  const std::string workspace_text = kernel::text::utf8_lossy((ec ? spec.workspace : canonical).string());
  if (auto r = write_private_session_file(folder / "workspace", workspace_text); !r)
    return std::unexpected("write session workspace marker: " + r.error());
  if (auto r = write_private_session_file(folder / "model", spec.model); !r)
    return std::unexpected("write session model marker: " + r.error());
  if (auto r = write_private_session_file(folder / "session_kind", "root"); !r)
    return std::unexpected("write session kind marker: " + r.error());
  // With neither a context nor a tools section there is no contract to write; with just one, the
  // other is passed as null.
  if (spec.context || spec.tools) {
    const std::string text =
        contract_text(spec.session_id, spec.context ? &*spec.context : nullptr, spec.tools ? &*spec.tools : nullptr);
    if (auto r = write_private_session_file(folder / "contract.log", text); !r)
      return std::unexpected("write session contract: " + r.error());
  }

  auto events = adapters::FsEventStore::open(folder);
  if (!events) return std::unexpected(text_of(events.error()));
  auto journal = adapters::FsJournal::open(folder);
  if (!journal) return std::unexpected(text_of(journal.error()));
  auto tasks = adapters::FsTaskStore::open(folder);
  if (!tasks) return std::unexpected("FsTaskStore: " + text_of(tasks.error()));

  auto client = adapters::openai_compat::OpenAiCompatProvider::create(spec.base_url, spec.api_key, spec.read_timeout, pool);
  if (!client) return std::unexpected("provider init: " + client.error().to_string());
  (*client)->with_reasoning_effort(spec.reasoning_effort);
  (*client)->set_generation_limits({spec.context_window_tokens, spec.max_output_tokens});
  // The vault opens under home, not the session folder. If it cannot be opened the session fails,
  // rather than running without the capture that was asked for.
  if (spec.diagnostic_exchange_capture) {
    auto vault = adapters::vault::EncryptedModelExchangeVault::open(home);
    if (!vault) return std::unexpected("model exchange vault: " + vault.error());
    (*client)->with_exchange_recorder(*vault, spec.session_id);
  }

  kernel::runtime::CancellationToken cancel;
  auto wal = adapters::FsWal::open(folder);
  if (!wal) return std::unexpected("FsWal: " + text_of(wal.error()));
  auto hub = std::make_shared<engine::MessageHub>();
  auto runner = std::make_shared<adapters::AsyncProcessRunner>();

  ports::StdoutSink::Settings sink_settings;
  sink_settings.json = spec.json_output;
  // JSON output overrides the caller's styling: the colour setting is then 2 whatever spec.styling
  // says.
  sink_settings.color = spec.json_output ? 2 : spec.styling;
  sink_settings.detail = spec.display_mode.value_or(1);
  auto sink = std::make_shared<ports::StdoutSink>(sink_settings);

  auto blobs = open_content_blob_store(folder);
  if (!blobs) return std::unexpected(blobs.error());
  auto manager = context_manager_for_strategy(spec.context);
  // "yolo" is the single accepted mode, matching the null approval port set below; another mode
  // would need a port of its own there.
  if (spec.approval_mode != "yolo") return std::unexpected("unknown approval_mode: " + spec.approval_mode);

  engine::EngineContext ctx;
  ctx.session_id = spec.session_id;
  ctx.workspace = spec.workspace;
  ctx.model = spec.model;
  ctx.approval_mode = spec.approval_mode;
  ctx.content_projection_policy = ports::ContentProjectionPolicy{16384, 4096, 4096};
  ctx.content_blob_store = *blobs;
  ctx.retry_policy = retry_policy();
  // A reserve of 0 counts as not set and leaves the context's own default limit; a reserve of 8192
  // sets it to 8192.
  if (spec.context && spec.context->output_reserve_tokens != 0) {
    ctx.max_output_tokens = spec.context->output_reserve_tokens;
  }
  ctx.capabilities = spec.capabilities;
  // Follows the same flag that attached the exchange recorder above, so the policy and the client
  // agree.
  ctx.reasoning_policy.diagnostic_exchange_capture =
      spec.diagnostic_exchange_capture ? ports::DiagnosticExchangeCapture::encrypted : ports::DiagnosticExchangeCapture::off;
  ctx.llm = *client;
  ctx.context_manager = manager;
  // Moved out of its result, so events must not be used after this line; the same holds for wal
  // and tasks below.
  ctx.event_store = std::shared_ptr<ports::EventStore>(std::move(*events));
  ctx.output_sink = sink;
  ctx.subprocess_runner = runner;
  ctx.wal = std::shared_ptr<ports::Wal>(std::move(*wal));
  ctx.clock = std::make_shared<ports::SystemClock>();
  ctx.policy = std::make_shared<ports::PassThroughPolicy>();
  ctx.approval = std::make_shared<ports::NullApprovalPort>();
  ctx.hub = hub;
  ctx.cancel = cancel;

  ctx.tool_config = spec.tools ? engine::tool_runtime::ToolRuntimeConfig::from_tools_cfg(*spec.tools)
                               : engine::tool_runtime::ToolRuntimeConfig{};
  engine::ToolPathSettings tool_settings;
  // The task store reaches the engine through the tool path, not as a field of the context.
  tool_settings.task_store = std::shared_ptr<ports::TaskStoreBackend>(std::move(*tasks));
  ctx.tool_path = std::make_shared<engine::DefaultToolCallPath>(std::move(tool_settings));
  (void)journal;  // the message journal shares the write-ahead journal's file; nothing reads it here
  // The locals end here; the parts live on through the shared pointers held by the context.
  return ctx;
}

}  // namespace mirvak::app
