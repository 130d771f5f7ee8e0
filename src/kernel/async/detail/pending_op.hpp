// One suspended asynchronous waiter of our own primitives, and the per-context registry that
// destroys such waiters when their execution context shuts down. Internal: only .cpp files include it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace mirvak::kernel::async::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class PendingOps;

/// A waiter that exactly one party completes: whoever wakes it, its cancellation slot, or the shutdown of
/// the execution context its handler runs on. The handler always resumes through a post to its own
/// executor, never inline, so completing under a lock is safe.
///
/// Thread safety: complete() may be called from any thread, any number of times; only the first call counts.
class PendingOp {
 public:
  /// Takes over the handler: tracks work on its executor, hooks its cancellation slot (cancel completes the
  /// op with operation_aborted) and registers it with its execution context. Returns null when that context
  /// is already shutting down (the handler is then destroyed).
  template <class Handler>
  static std::shared_ptr<PendingOp> create(Handler handler);

  /// Completes the op with `ec`. Returns false when it was already completed.
  bool complete(boost::system::error_code ec);

  [[nodiscard]] bool is_pending() const { return state_.load() == kPending; }

 private:
  friend class PendingOps;
  static std::shared_ptr<PendingOp> register_op(std::shared_ptr<PendingOp> op);

  static constexpr int kPending = 0;
  static constexpr int kClaimed = 1;
  static constexpr int kDone = 2;

  std::atomic<int> state_{kPending};
  // Held in an optional because move-assigning any_completion_handler recurses forever in Boost 1.81
  // (its operator= re-wraps the source); only construction and destruction are used.
  std::optional<WaitHandler> handler_;
  boost::asio::any_io_executor work_;
  PendingOps* ops_ = nullptr;
};

/// Registry of the pending ops whose handlers run on one execution context (an Asio service).
class PendingOps : public boost::asio::execution_context::service {
 public:
  using key_type = PendingOps;
  static boost::asio::execution_context::id id;

  explicit PendingOps(boost::asio::execution_context& ctx);

 private:
  friend class PendingOp;
  void shutdown() override;
  bool add(const std::shared_ptr<PendingOp>& op);
  void finish(PendingOp* op, boost::system::error_code ec);

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<PendingOp*, std::shared_ptr<PendingOp>> ops_;
};

template <class Handler>
std::shared_ptr<PendingOp> PendingOp::create(Handler handler) {
  auto op = std::make_shared<PendingOp>();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
  op->work_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
  op->handler_.emplace(std::move(handler));
  op = register_op(std::move(op));
  if (op && slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<PendingOp>(op)](boost::asio::cancellation_type) {
      if (auto live = weak.lock()) live->complete(boost::asio::error::operation_aborted);
    });
  }
  return op;
}

}  // namespace mirvak::kernel::async::detail
