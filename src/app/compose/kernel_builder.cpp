// Composition root of root and sub-agent sessions: folder, markers, stores, model client and engine parts.
#include "app/compose/kernel_builder.hpp"

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_journal.hpp"
#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/process_runner.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "app/config/headless_opts.hpp"
#include "app/compose/session_files.hpp"
#include "app/compose/workspace_identity.hpp"
#include "app/compose/silent_sink.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/turn/loop_tools.hpp"
#include "kernel/engine/context/null_ports.hpp"
#include "kernel/engine/context/success_fixed_window.hpp"
#include "kernel/engine/context/success_headroom.hpp"
#include "kernel/engine/context/tiered_context_manager.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/ports/stdout_sink.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/tools/acceptance/sealed_room.hpp"
#include "kernel/tools/workspace_folder.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::app {
namespace {

namespace engine = kernel::engine;
namespace ports = kernel::ports;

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
  if (value == nullptr || std::string_view(value) != "1") return defaults;
  return engine::RetryPolicy::create(defaults.max_attempts(), engine::FixedBackoff{}, std::nullopt).value_or(defaults);
}

// The end-to-end tests that send a second termination request while the closing waits on a process
// that ignores SIGTERM need that wait to outlast a loaded machine's delays: MIRVAK_TEST_CLEANUP_GRACE_MS
// lengthens the runner's 100 ms between SIGTERM and SIGKILL. It never shortens it.
adapters::AsyncProcessRunner::Options runner_options() {
  adapters::AsyncProcessRunner::Options options;
  const char* value = std::getenv("MIRVAK_TEST_CLEANUP_GRACE_MS");
  if (value == nullptr) return options;
  const std::string_view text(value);
  std::uint32_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error == std::errc() && end == text.data() + text.size() &&
      std::chrono::milliseconds(ms) > options.cleanup_grace) {
    options.cleanup_grace = std::chrono::milliseconds(ms);
  }
  return options;
}

}  // namespace

std::filesystem::path session_dir(const std::filesystem::path& home, const std::string& session_id) {
  return home / "sessions" / session_id;
}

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
    if (mode == "tiered" || mode == "tiered_then_summarize" || mode == "task_scoped") {
      return std::make_shared<engine::TieredContextManager>(engine::TieredContextSettings::from_config(*context));
    }
  }
  return std::make_shared<engine::NullContextManager>();
}

std::expected<std::shared_ptr<ports::ContentBlobStore>, Error> open_content_blob_store(
    const std::filesystem::path& folder) {
  auto store = adapters::FsContentBlobStore::open(folder / "content-blobs", kSessionBlobBytes, 65536);
  if (!store) return fail_with(ErrorCode::Failed, "content blob store: " + store.error().to_string());
  return std::make_shared<adapters::FsContentBlobStore>(std::move(*store));
}

namespace {

// What both kinds of session put into their engine context.
struct KernelParts {
  std::string session_id;
  std::filesystem::path workspace;
  std::string model;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
  ports::Capabilities capabilities;
  ports::ReasoningPolicy reasoning_policy;
  std::shared_ptr<ports::LlmProvider> llm;
  std::shared_ptr<ports::EventStore> events;
  std::shared_ptr<ports::OutputSink> sink;
  std::shared_ptr<ports::Wal> wal;
  std::shared_ptr<engine::MessageHub> hub;
  kernel::async::CancellationToken cancel;
  std::shared_ptr<ports::ContentBlobStore> blobs;
  /// The session's folder, where a damaged blob is remembered.
  std::filesystem::path folder;
  std::shared_ptr<const ports::ContextManager> manager;
  std::shared_ptr<ports::TaskStoreBackend> tasks;
  std::shared_ptr<ports::SubAgentSpawner> spawner;
  std::uint8_t depth = 0;
};

engine::EngineContext assemble(KernelParts parts) {
  engine::EngineContext ctx;
  ctx.session_id = std::move(parts.session_id);
  ctx.workspace = std::move(parts.workspace);
  // Opened once: the file tools resolve every path of the session from this folder. Without it
  // (a workspace that cannot be opened now) each call opens the workspace itself and says why not.
  if (auto folder = kernel::tools::WorkspaceFolder::open(ctx.workspace.string())) ctx.workspace_folder = *folder;
  ctx.model = std::move(parts.model);
  ctx.approval_mode = "yolo";
  ctx.content_projection_policy = ports::ContentProjectionPolicy{16384, 4096, 4096};
  ctx.content_blob_store = std::move(parts.blobs);
  ctx.remember_content_damage = [folder = std::move(parts.folder)](std::string_view failure)
      -> std::expected<void, std::string> {
    if (auto written = write_content_damage_marker(folder, failure); !written) {
      return std::unexpected(written.error().message());
    }
    return {};
  };
  ctx.retry_policy = retry_policy();
  if (parts.context && parts.context->output_reserve_tokens != 0) {
    ctx.max_output_tokens = parts.context->output_reserve_tokens;
  }
  ctx.capabilities = parts.capabilities;
  ctx.reasoning_policy = parts.reasoning_policy;
  ctx.llm = std::move(parts.llm);
  ctx.context_manager = std::move(parts.manager);
  ctx.event_store = std::move(parts.events);
  ctx.output_sink = std::move(parts.sink);
  ctx.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>(runner_options());
  ctx.wal = std::move(parts.wal);
  ctx.clock = std::make_shared<ports::SystemClock>();
  ctx.policy = std::make_shared<ports::PassThroughPolicy>();
  ctx.approval = std::make_shared<ports::NullApprovalPort>();
  ctx.hub = std::move(parts.hub);
  ctx.cancel = parts.cancel;
  ctx.tool_config = parts.tools ? engine::tool_runtime::ToolRuntimeConfig::from_tools_cfg(*parts.tools)
                                : engine::tool_runtime::ToolRuntimeConfig{};
  engine::ToolPathSettings tool_settings;
  tool_settings.task_store = std::move(parts.tasks);
  tool_settings.spawner = std::move(parts.spawner);
  tool_settings.depth = parts.depth;
  ctx.tool_path = std::make_shared<engine::DefaultToolCallPath>(std::move(tool_settings));
  return ctx;
}

// The marker files and any further metadata of a new session, written together, then the folder synced
// once after them.
std::expected<void, Error> write_session_markers(
    const std::filesystem::path& folder, const std::filesystem::path& workspace, const std::string& model,
    std::string_view kind, std::vector<std::pair<SessionFileWrite, std::string>> more = {}) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(workspace, ec);
  const std::string workspace_text = kernel::text::utf8_lossy((ec ? workspace : canonical).string());
  std::vector<std::pair<SessionFileWrite, std::string>> files{
      {{folder / "workspace", workspace_text}, "write session workspace marker: "},
      {{folder / "model", model}, "write session model marker: "},
      {{folder / "session_kind", kind}, "write session kind marker: "}};
  // The folder itself, so that its session is found again after the folder moved, and a folder made
  // later at its old path is not taken for it.
  const auto identity = workspace_identity_of(ec ? workspace : canonical, workspace_text);
  const std::string identity_text = identity ? workspace_identity_text(*identity) : std::string();
  if (identity) {
    files.push_back({{folder / kWorkspaceIdentityFileName, identity_text}, "write session workspace marker: "});
  }
  for (auto& file : more) files.push_back(std::move(file));
  std::vector<SessionFileWrite> writes;
  for (const auto& file : files) writes.push_back(file.first);
  if (auto r = write_private_session_files(writes); !r) {
    return fail_with(ErrorCode::Io, files[r.error().index].second + r.error().message);
  }
  if (auto r = sync_session_folder(folder); !r) {
    return fail_with(r.error().code(), "write session markers: " + r.error().message());
  }
  return {};
}

// The stores opened on the session folder before the model client. The message journal shares the
// write-ahead journal's file; it is opened for its checks and nothing here reads it.
struct SessionStores {
  std::shared_ptr<ports::EventStore> events;
  std::shared_ptr<ports::TaskStoreBackend> tasks;
};

// With `pool`, the event log's batches are written and synced there: the session's thread goes on
// meanwhile, and the events it emits during one sync are appended together with the next (synced one
// by one on the session's thread, a tool step cost twice the syncs).
std::expected<SessionStores, Error> open_session_stores(
    const std::filesystem::path& folder, std::optional<kernel::async::BlockingHandle> pool = std::nullopt) {
  // A new log would begin a chain in the middle of the session, with nothing to say its start is gone.
  if (auto missing = missing_event_log(folder)) return fail_with(ErrorCode::Failed, std::move(*missing));
  auto events = adapters::FsEventStore::open(folder, std::move(pool));
  if (!events) return fail_with(ErrorCode::Failed, (folder / "log.jsonl").string() + ": " + text_of(events.error()));
  auto journal = adapters::FsJournal::open(folder);
  if (!journal) return fail_with(ErrorCode::Failed, text_of(journal.error()));
  auto tasks = adapters::FsTaskStore::open(folder);
  if (!tasks) return fail_with(ErrorCode::Failed, "FsTaskStore: " + text_of(tasks.error()));
  return SessionStores{std::move(*events), std::move(*tasks)};
}

std::shared_ptr<ports::SubAgentSpawner> make_spawner(const sub_agent::SpawnerFactory& factory,
                                                     sub_agent::SpawnerSettings settings) {
  if (!factory) return nullptr;
  return factory(std::move(settings));
}

}  // namespace

KernelSpec kernel_spec_from(const HeadlessOpts& opts) {
  KernelSpec spec;
  spec.base_url = opts.base_url;
  spec.api_key = opts.api_key;
  spec.model = opts.model;
  spec.session_id = opts.session_id;
  spec.workspace = opts.workspace;
  spec.reasoning_effort = opts.reasoning_effort;
  spec.context = opts.context;
  spec.tools = opts.tools;
  spec.context_window_tokens = opts.context_window_tokens;
  spec.max_output_tokens = opts.max_output_tokens;
  spec.diagnostic_exchange_capture = opts.diagnostic_exchange_capture;
  spec.json_output = opts.json_output;
  spec.styling = opts.styling;
  spec.display_mode = opts.display_mode;
  return spec;
}

std::expected<engine::EngineContext, Error> KernelBuilder::for_headless(const std::filesystem::path& home,
                                                                        KernelSpec spec,
                                                                        kernel::async::BlockingHandle pool) {
  // Held from the session's start, so a protected folder renamed later is still known for what it is;
  // a protected file with another name in the workspace would be read under that name, so nothing starts.
  if (kernel::tools::acceptance::any_regime_asked()) {
    auto held = kernel::tools::acceptance::ProtectedFolders::of_workspace(spec.workspace.string());
    if (auto single = held->check_single_names(); !single) return fail_with(ErrorCode::Failed, single.error().message());
  }
  const auto folder = session_dir(home, spec.session_id);
  if (auto r = create_private_session_dir(folder); !r) return std::unexpected(r.error());
  remove_stale_temporaries(folder);
  remove_abandoned_session_folders(folder.parent_path(), folder);
  // The programs mirvak runs around a confined command are found before the model can plant any.
  kernel::tools::acceptance::set_room_home(home.string());
  kernel::tools::acceptance::settle_trusted_programs(spec.workspace.string());
  std::string contract;
  std::vector<std::pair<SessionFileWrite, std::string>> more;
  if (spec.context || spec.tools) {
    contract =
        contract_text(spec.session_id, spec.context ? &*spec.context : nullptr, spec.tools ? &*spec.tools : nullptr);
    more.push_back({{folder / "contract.log", contract}, "write session contract: "});
  }
  if (auto r = write_session_markers(folder, spec.workspace, spec.model, "root", std::move(more)); !r) {
    return std::unexpected(r.error());
  }

  auto stores = open_session_stores(folder, pool);
  if (!stores) return std::unexpected(stores.error());

  auto client =
      adapters::openai_compat::OpenAiCompatProvider::create(spec.base_url, spec.api_key, spec.read_timeout, pool);
  if (!client) return fail_with(ErrorCode::Failed, "provider init: " + client.error().to_string());
  (*client)->with_reasoning_effort(spec.reasoning_effort);
  (*client)->set_generation_limits({spec.context_window_tokens, spec.max_output_tokens});
  // Children never record model exchanges: they get the client as it is before a recorder is attached.
  std::shared_ptr<ports::LlmProvider> child_client = (*client)->without_exchange_recorder();
  if (spec.diagnostic_exchange_capture) {
    auto vault = adapters::vault::EncryptedModelExchangeVault::open(home);
    if (!vault) return fail_with(ErrorCode::Failed, "model exchange vault: " + vault.error());
    (*client)->with_exchange_recorder(*vault, spec.session_id);
  }

  kernel::async::CancellationToken cancel;
  auto wal = adapters::FsWal::open(folder);
  if (!wal) return fail_with(ErrorCode::Failed, "FsWal: " + text_of(wal.error()));
  std::shared_ptr<ports::Wal> shared_wal(std::move(*wal));
  auto hub = std::make_shared<engine::MessageHub>();
  auto spawner = make_spawner(spec.spawners, {home, spec.workspace, spec.model, spec.context, spec.tools, child_client,
                                              cancel, shared_wal, hub, spec.capabilities, ports::ReasoningPolicy{}});

  ports::StdoutSink::Settings sink_settings;
  sink_settings.json = spec.json_output;
  sink_settings.color = spec.json_output ? 2 : spec.styling;
  sink_settings.detail = spec.display_mode.value_or(1);
  auto sink = std::make_shared<ports::StdoutSink>(sink_settings);

  auto blobs = open_content_blob_store(folder);
  if (!blobs) return std::unexpected(blobs.error());
  auto manager = context_manager_for_strategy(spec.context);
  if (spec.approval_mode != "yolo") return fail_with(ErrorCode::Failed, "unknown approval_mode: " + spec.approval_mode);

  ports::ReasoningPolicy reasoning;
  reasoning.diagnostic_exchange_capture = spec.diagnostic_exchange_capture ? ports::DiagnosticExchangeCapture::encrypted
                                                                           : ports::DiagnosticExchangeCapture::off;
  engine::EngineContext ctx =
      assemble(KernelParts{spec.session_id, spec.workspace, spec.model, spec.context, spec.tools, spec.capabilities,
                           reasoning, *client, std::move(stores->events), sink, shared_wal, hub, cancel, *blobs,
                           folder, manager, std::move(stores->tasks), spawner, /*depth=*/0});
  return ctx;
}

std::expected<engine::EngineContext, Error> KernelBuilder::for_sub_agent(const std::filesystem::path& home,
                                                                         SubAgentKernelSpec spec) {
  if (auto valid = spec.reasoning_policy.validate(); !valid) {
    return fail_with(ErrorCode::Failed, "sub-agent reasoning policy: " + valid.error());
  }
  const auto folder = session_dir(home, spec.sub_session_id);
  if (auto r = create_private_session_dir(folder); !r) return std::unexpected(r.error());
  remove_stale_temporaries(folder);
  if (auto r = write_session_markers(
          folder, spec.workspace, spec.model, "sub-agent",
          {{{folder / "parent_session", spec.parent_session_id}, "write parent session marker: "}});
      !r) {
    return std::unexpected(r.error());
  }

  auto stores = open_session_stores(folder);
  if (!stores) return std::unexpected(stores.error());
  auto wal = adapters::FsWal::open(folder);
  if (!wal) return fail_with(ErrorCode::Failed, "FsWal: " + text_of(wal.error()));
  std::shared_ptr<ports::Wal> shared_wal(std::move(*wal));
  auto hub = std::make_shared<engine::MessageHub>();
  // The child's own token: the child runner cancels it when the parent's fires.
  kernel::async::CancellationToken cancel;
  auto spawner = make_spawner(spec.spawners, {home, spec.workspace, spec.model, spec.context, spec.tools, spec.provider,
                                              cancel, shared_wal, hub, spec.capabilities, spec.reasoning_policy});

  auto blobs = open_content_blob_store(folder);
  if (!blobs) return std::unexpected(blobs.error());
  auto manager = context_manager_for_strategy(spec.context);

  engine::EngineContext ctx = assemble(
      KernelParts{spec.sub_session_id, spec.workspace, spec.model, spec.context, spec.tools, spec.capabilities,
                  spec.reasoning_policy, spec.provider, std::move(stores->events), std::make_shared<SilentSink>(),
                  shared_wal, hub, cancel, *blobs, folder, manager, std::move(stores->tasks), spawner, spec.depth});
  return ctx;
}

}  // namespace mirvak::app
