// Pending waiters and their per-context registry.
#include "kernel/async/detail/pending_op.hpp"

#include <boost/asio/post.hpp>

#include <thread>
#include <vector>

namespace mirvak::kernel::async::detail {

namespace asio = boost::asio;

asio::execution_context::id PendingOps::id;

std::shared_ptr<PendingOp> PendingOp::register_op(std::shared_ptr<PendingOp> op) {
  auto& ctx = asio::query(op->work_, asio::execution::context);
  auto& ops = asio::use_service<PendingOps>(ctx);
  if (!ops.add(op)) {
    op->state_.store(kDone);
    op->handler_.reset();
    op->work_ = {};
    return nullptr;
  }
  return op;
}

bool PendingOp::complete(boost::system::error_code ec) {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kClaimed)) return false;
  // The registry cannot have shut down: it waits for claimed ops before it finishes.
  ops_->finish(this, ec);
  return true;
}

PendingOps::PendingOps(asio::execution_context& ctx) : service(ctx) {}

bool PendingOps::add(const std::shared_ptr<PendingOp>& op) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  op->ops_ = this;
  ops_.emplace(op.get(), op);
  return true;
}

void PendingOps::finish(PendingOp* op, boost::system::error_code ec) {
  std::shared_ptr<PendingOp> keep;
  {
    std::lock_guard lock(mutex_);
    auto it = ops_.find(op);
    if (it != ops_.end()) {
      keep = std::move(it->second);
      ops_.erase(it);
    }
    auto work = std::move(op->work_);
    WaitHandler handler(std::move(*op->handler_));
    op->handler_.reset();
    asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    op->state_.store(PendingOp::kDone);
  }
}

void PendingOps::shutdown() {
  // Destroying a handler can destroy coroutine frames that own further waiters, so handlers die outside
  // the lock and the sweep repeats until nothing is left. Claimed ops are finishing on another thread and
  // need the lock to do so; wait for them.
  for (;;) {
    std::vector<WaitHandler> doomed;
    std::vector<std::shared_ptr<PendingOp>> dropped;
    bool claimed_left = false;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      for (auto it = ops_.begin(); it != ops_.end();) {
        int expected = PendingOp::kPending;
        if (it->first->state_.compare_exchange_strong(expected, PendingOp::kDone)) {
          doomed.emplace_back(std::move(*it->first->handler_));
          it->first->handler_.reset();
          it->first->work_ = {};
          dropped.push_back(std::move(it->second));
          it = ops_.erase(it);
        } else {
          claimed_left = true;
          ++it;
        }
      }
    }
    bool progressed = !doomed.empty();
    doomed.clear();
    dropped.clear();
    if (!claimed_left && !progressed) return;
    if (!progressed) std::this_thread::yield();
  }
}

}  // namespace mirvak::kernel::async::detail
