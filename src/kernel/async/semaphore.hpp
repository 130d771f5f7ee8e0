// Counting semaphore for coroutines, with RAII permits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace mirvak::kernel::async {

/// Limits how many tasks hold a permit at once. Copies share the permits.
///
/// Thread safety: all members may be called from any thread.
class Semaphore {
 public:
  struct State;

  /// A held permit; returns itself to the semaphore when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  /// Waits for a permit. Resumes on the caller's executor; cancellable (a cancelled acquire holds nothing).
  [[nodiscard]] boost::asio::awaitable<Permit> acquire() const;
  [[nodiscard]] std::optional<Permit> try_acquire() const;
  void add_permits(std::size_t n) const;
  [[nodiscard]] std::size_t available() const;

 private:
  static boost::asio::awaitable<Permit> acquire_on(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kernel::async
