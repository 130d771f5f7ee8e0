// The configured attach forms: the common attach plus the single-session bridge loop.
#include <cstdio>
#include <exception>

#include "adapters/session_lock.hpp"
#include "app/companion/session/runtime_attachment.hpp"
#include "app/companion/bridge_v1/single_session_runtime.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::session {

namespace asio = boost::asio;

namespace {

// Takes the shared pointer by value, so the coroutine keeps the runtime alive for as long as the
// loop runs. A real failure is written to stderr and the task then ends normally, while a stop
// leaves as an exception.
asio::awaitable<void> run_bridge_loop(std::shared_ptr<SingleSessionRuntime> runtime) {
  std::optional<std::string> failure;
  try {
    co_await runtime->run();
  } catch (const std::exception&) {
    failure = transport::bridge_loop_failure(std::current_exception());
    // A stop, a cancelled group of waits included, ends the task as the cancellation it is.
    if (!failure) throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (failure) kernel::ports::write_stderr_notice("[mirvak] companion bridge loop failed: " + *failure + "\n");
}

}  // namespace

// Leaves status and limits at their defaults. runtime_lock may be null; attach_configured then
// takes the lock itself.
SingleSessionSettings single_session_settings(const std::filesystem::path& home, const CompanionOpts& companion,
                                              std::function<void(std::string_view)> notice,
                                              std::shared_ptr<void> runtime_lock) {
  SingleSessionSettings settings;
  settings.home = home;
  settings.bridge_url = companion.bridge_url;
  settings.host_id = companion.host_id;
  settings.desktop_endpoint_id = companion.desktop_endpoint_id;
  settings.mobile_endpoint_id = companion.mobile_endpoint_id;
  settings.desktop_token_key_id = companion.desktop_token_key_id;
  settings.notice = std::move(notice);
  settings.runtime_lock = std::move(runtime_lock);
  return settings;
}

// A lock held elsewhere is told apart from a file error, as Failed against Io. The caller has to
// keep the returned pointer, as the lock's descriptor lives only as long as its last copy.
std::expected<std::shared_ptr<void>, app::Error> lock_companion_runtime(const std::filesystem::path& home) {
  const auto path = home / "companion-runtime.lock";
  auto locked = adapters::lock_file_now(path, /*exclusive=*/true);
  if (!locked) {
    if (locked.error().kind == kernel::ports::LockError::Kind::Contended) {
      return fail_with(ErrorCode::Failed, "another companion runtime is running in " + home.string());
    }
    return fail_with(ErrorCode::Io, "companion runtime lock " + path.string() + ": " + locked.error().to_string());
  }
  // The void pointer keeps the deleter make_shared set up, so the descriptor is still destroyed as
  // an Fd.
  return std::static_pointer_cast<void>(std::make_shared<adapters::detail::Fd>(std::move(*locked)));
}

std::expected<std::unique_ptr<CompanionRuntimeAttachment>, Error> CompanionRuntimeAttachment::attach_configured(
    AttachInputs inputs, SingleSessionSettings settings, asio::any_io_executor executor) {
  if (!inputs.approvals) return fail_with(ErrorCode::Failed, "companion approval coordinator missing");
  // A caller that locked the folder already passes the lock in, and it is not requested a second
  // time.
  if (!settings.runtime_lock) {
    auto lock = lock_companion_runtime(settings.home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    settings.runtime_lock = std::move(*lock);
  }
  // Copied out now because inputs is moved into attach() below, while start_bridge() still needs
  // both.
  const auto session_folder = inputs.session_folder;
  const auto workspace = inputs.workspace;
  auto attached = attach(std::move(inputs), executor);
  if (!attached) return std::unexpected(std::move(attached.error()));
  // Dropping the attachment on a failure stops its tasks.
  if (auto started = (*attached)->start_bridge(std::move(settings), session_folder, workspace, executor); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::move(*attached);
}

// Uses the subscriber, the pending list, the approvals and the receipts of this attachment, so it
// has to follow attach(). The lock travels with settings into the runtime and so stays held while
// the loop's task owns it.
std::expected<void, Error> CompanionRuntimeAttachment::start_bridge(SingleSessionSettings settings,
                                                                    const std::filesystem::path& session_folder,
                                                                    const std::filesystem::path& workspace,
                                                                    asio::any_io_executor executor) {
  SingleSessionParts parts{runtime_->session_id(), session_folder, workspace, input_handle(), subscriber_, pending_,
                           approvals_,             receipts_};
  // prepare() reports a bad address, token or descriptor here, before the bridge task is started.
  auto runtime = SingleSessionRuntime::prepare(std::move(settings), std::move(parts));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  bridge_task_.emplace(kernel::async::spawn(executor, run_bridge_loop(std::move(*runtime))));
  return {};
}

std::expected<std::unique_ptr<CompanionRuntimeAttachment>, Error>
CompanionRuntimeAttachment::attach_configured_passthrough(AttachInputs inputs, SingleSessionSettings settings,
                                                          asio::any_io_executor executor) {
  // Replaces a router the caller may have set.
  inputs.router = std::make_shared<PassthroughPromptRouter>();
  return attach_configured(std::move(inputs), std::move(settings), std::move(executor));
}

}  // namespace mirvak::app::companion::session
