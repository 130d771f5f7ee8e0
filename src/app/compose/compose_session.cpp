// Composing a front end's session: every step in the one order all of them share.
#include "app/compose/compose_session.hpp"

#include "app/compose/kernel_builder.hpp"
#include "app/compose/session_files.hpp"
#include "kernel/async/background_job.hpp"
#include "kernel/engine/turn/loop_llm.hpp"
#include "kernel/engine/context/system_prompt.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/context/window_refusal.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/tools/workspace_tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <utility>

namespace mirvak::app {
namespace {

// Asks for the model's profile and keeps nothing: the provider remembers it, and a request for it while
// this one is under way waits for the same answer.
boost::asio::awaitable<void> prefetch_model_profile(std::shared_ptr<kernel::ports::LlmProvider> llm,
                                                    std::string model) {
  // The caller spawns this detached and gets no result, so a failed prefetch must end here: it can
  // neither stop the composition nor reach the front end.
  try {
    auto preparing = llm->prepare_model(std::move(model));
    (void)co_await std::move(preparing);
  } catch (const std::exception&) {
    // The turn asks again and reports what goes wrong.
  }
}

// Fills the registry in two steps, so `more_tools` sees the defaults it adds to. A refusal of the
// configured names passes through as it is, while the hook's text is wrapped as
// `ErrorCode::Failed`.
std::expected<kernel::model::ToolRegistry, Error> session_tools(const HeadlessOpts& opts, const ComposeOptions& how) {
  kernel::tools::register_workspace_tools();
  auto registry = how.configured_tools
                      ? configured_tool_registry(opts.tools.disabled)
                      : std::expected<kernel::model::ToolRegistry, Error>(kernel::model::default_registry());
  if (!registry) return registry;
  if (how.more_tools) {
    // The hook changes the registry in place; when it fails, the registry is dropped with whatever
    // was already added.
    if (auto added = how.more_tools(*registry); !added) return fail_with(ErrorCode::Failed, std::move(added.error()));
  }
  return registry;
}

}  // namespace

ComposedSession::ComposedSession(std::unique_ptr<kernel::async::BackgroundJob> warming_job,
                                 kernel::runtime::RuntimeSession runtime_session, std::filesystem::path folder,
                                 kernel::async::CancellationToken token)
    : warming(std::move(warming_job)),
      runtime(std::move(runtime_session)),
      workspace(std::move(folder)),
      cancel(std::move(token)) {}
// Defaulted here because the header only forward-declares `BackgroundJob`, and the `unique_ptr`
// needs the complete type to delete it.
ComposedSession::ComposedSession(ComposedSession&&) noexcept = default;
// Members are destroyed in reverse order of declaration, so the runtime goes before `warming`,
// whose destruction waits for its job.
ComposedSession::~ComposedSession() = default;

// The parameters are taken by value because they must outlive the suspension at `prepare`. Each
// failure returns before a `ComposedSession` exists.
boost::asio::awaitable<std::expected<ComposedSession, Error>> compose_session(
    HeadlessOpts opts, std::filesystem::path home, ComposeOptions how, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking) {
  auto spec = kernel_spec_from(opts);
  // Set before the kernel is built, since the builder makes the spawner; `kernel_spec_from` copies
  // only what the options hold.
  spec.spawners = how.spawners;
  // This already creates the session folder and its markers, so a later refusal comes with files
  // on disk.
  auto context = KernelBuilder::for_headless(home, std::move(spec), blocking);
  if (!context) co_return std::unexpected(std::move(context.error()));

  if (how.prepare) {
    // The context lives in this coroutine's frame, so the hook's reference to it stays valid while
    // the hook is suspended.
    auto preparing = how.prepare(*context);
    if (auto prepared = co_await std::move(preparing); !prepared)
      co_return fail_with(ErrorCode::Failed, std::move(prepared.error()));
  }

  auto registry = session_tools(opts, how);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  // The record of the session's setup comes first; the built-in prompt describes that setup.
  auto meta = kernel::engine::meta_for(*context, *registry);
  // Uses the context as `prepare` left it and the registry with the front end's tools; what
  // `before_runtime` changes later does not reach this text.
  const std::string base = kernel::engine::build_system_prompt(*context, *registry, meta);

  std::optional<kernel::engine::Session> session;
  if (how.conversation) {
    auto opened = how.conversation(*context);
    if (!opened) co_return fail_with(ErrorCode::Failed, std::move(opened.error()));
    session.emplace(std::move(*opened));
  } else {
    session.emplace(kernel::engine::Session::new_session(context->session_id, context->workspace,
                                                         kernel::engine::TaskStore::empty(context->session_id),
                                                         /*resumed=*/false));
  }
  if (how.before_runtime) {
    if (auto ready = how.before_runtime(*context, *session); !ready)
      co_return fail_with(ErrorCode::Failed, std::move(ready.error()));
  }

  kernel::runtime::RuntimeOptions options;
  options.system_prompt = compose_system_prompt(context->workspace, base);
  // Without a configured window nothing is checked. A reserve of 0 counts as unset: with reserve 0
  // and `max_output_tokens` 4096 the check uses 4096, with reserve 2048 it uses 2048, and with
  // neither the engine's default.
  if (opts.context_window_tokens) {
    // A window that cannot hold one exchange would refuse every prompt of the session: said now, with
    // the settings that mend it where they are typed.
    const std::uint32_t reserve = opts.context.output_reserve_tokens != 0
                                      ? opts.context.output_reserve_tokens
                                      : opts.max_output_tokens.value_or(kernel::engine::kDefaultOutputReserve);
    const auto definitions = registry->definitions();
    // A value here is the refusal text. The check needs the finished prompt and comes before the
    // warm-up, so a refused session starts no background work.
    if (auto refusal = kernel::engine::window_refusal(
            *opts.context_window_tokens, kernel::engine::estimate_request_overhead(options.system_prompt, definitions),
            reserve, opts.context_window_setting, opts.context.reserve_setting)) {
      co_return fail_with(ErrorCode::Failed, std::move(*refusal));
    }
  }
  options.intent_capacity = how.intent_capacity;
  options.executor = executor;
  options.cannot_continue_advice = how.cannot_continue_advice;
  std::unique_ptr<kernel::async::BackgroundJob> warming;
  if (how.warm_up) {
    // The job gets its own copies of the prompt and tools, because `options` is moved into the
    // runtime while the job may still be running.
    warming =
        std::make_unique<kernel::async::BackgroundJob>(blocking, [prompt = options.system_prompt, tools = *registry] {
          kernel::engine::prepare_request_environment(prompt, tools.definitions());
        });
    if (context->llm) {
      // Runs on the executor with its own provider pointer and model name, as the context is moved
      // away below. Dropping `warming` does not wait for it.
      boost::asio::co_spawn(executor, prefetch_model_profile(context->llm, context->model), boost::asio::detached);
    }
  }

  auto workspace = context->workspace;
  auto cancel = context->cancel;
  // Read after `before_runtime`, which may have replaced the sink, and outside the call below,
  // which moves the context in an unspecified argument order.
  auto sink = context->output_sink;
  auto runtime = kernel::runtime::create_runtime_session_with_session(std::move(*context), std::move(sink),
                                                                      /*audit=*/true, *registry, std::move(options),
                                                                      std::move(*session));
  // Returning here also destroys `warming`, so the error is delivered only after the job has
  // finished.
  if (!runtime) co_return fail_with(ErrorCode::Failed, runtime.error().to_string());
  ComposedSession composed(std::move(warming), std::move(*runtime), std::move(workspace), std::move(cancel));
  composed.meta = std::move(meta);
  co_return composed;
}

}  // namespace mirvak::app
