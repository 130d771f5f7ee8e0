// The model client's HTTP layer: libcurl transfers run on the blocking-work pool and hand the
// response head and body pieces back to the awaiting task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/blocking_pool.hpp"

namespace mirvak::adapters::openai_compat {

/// One request to send.
struct HttpRequest {
  std::string method = "POST";  ///< "POST" or "GET"
  std::string url;
  /// Header lines as sent ("Name: value").
  std::vector<std::string> headers;
  std::string body;
  /// Longest wait for further bytes once the request is under way; zero: none.
  std::chrono::milliseconds read_timeout{0};
  /// Limit on the whole exchange; zero: none.
  std::chrono::milliseconds total_timeout{0};
};

/// The response head: status, and the Retry-After and Content-Type headers when they are visible
/// ASCII (a Content-Type longer than 128 bytes is cut there).
struct HttpHead {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> content_type;
};

/// The end of the body.
struct BodyEnd {};
/// A transport failure, with the client's error text.
struct TransportError {
  std::string message;
  /// The wait was cancelled by the awaiting task, not failed by the network.
  bool cancelled = false;
  /// Trying again cannot mend it: the peer's certificate or the TLS set-up does not verify, the URL
  /// is malformed or names a protocol the client does not speak. A refused connection, a failed name
  /// look-up or a time-out is not.
  bool permanent = false;
};
/// What the body yields next: bytes, its end, or a failure.
using BodyPiece = std::variant<std::string, BodyEnd, TransportError>;

class HttpExchange;

/// libcurl's process-wide set-up, its TLS library's included; done once, by the first caller, and
/// otherwise by the first client made. Blocking: meant to run ahead on the blocking-work pool.
void set_up_http_transport();

/// One HTTP client per provider: a shared connection cache, DNS cache and TLS sessions, the system
/// CA store, proxies from the usual environment variables, a connect limit of 15 s.
///
/// Thread safety: `start` may be called from any task at once; transfers share connections.
class HttpClient {
 public:
  /// Transfers run on `pool`, or on a process-wide pool of this module when none is given.
  /// Fails with libcurl's error text when the shared state cannot be made.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      std::optional<kernel::async::BlockingHandle> pool = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Starts the transfer at once on the blocking-work pool. Destroying the returned exchange
  /// aborts the transfer without waiting.
  [[nodiscard]] std::unique_ptr<HttpExchange> start(HttpRequest request);

  /// A whole exchange on the calling thread (meant for the blocking-work pool). A body longer
  /// than `max_body` is a failure.
  [[nodiscard]] std::expected<std::pair<HttpHead, std::string>, TransportError> perform(HttpRequest request,
                                                                                        std::size_t max_body);

  /// Runs `work` on the blocking-work pool; false when the pool has shut down.
  bool post_blocking(std::function<void()> work) const;

  struct Shared;

 private:
  HttpClient(std::shared_ptr<Shared> shared, kernel::async::BlockingHandle pool)
      : shared_(std::move(shared)), pool_(std::move(pool)) {}
  std::shared_ptr<Shared> shared_;
  kernel::async::BlockingHandle pool_;
};

/// The consumer side of one transfer. Used by one task at a time.
class HttpExchange {
 public:
  struct State;
  explicit HttpExchange(std::shared_ptr<State> state);
  /// Aborts the transfer if it is still running.
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  /// Waits for the response head, or the transport failure that came first.
  [[nodiscard]] boost::asio::awaitable<std::expected<HttpHead, TransportError>> head();
  /// Waits for the next piece of the body.
  [[nodiscard]] boost::asio::awaitable<BodyPiece> next_piece();
  /// The next piece of the body when it is already at hand; none when it would have to wait.
  [[nodiscard]] std::optional<BodyPiece> try_piece();
  /// Stops the transfer now; later waits report a transport failure.
  void abort();
  /// A call, for any thread and safe after the exchange is gone, that makes a pending or later wait
  /// for a piece end at once as cancelled (pieces already at hand still come first).
  [[nodiscard]] std::function<void()> waker() const;
  /// The caller wants no more of the body: the rest is read and dropped for a short while so
  /// the connection can be reused, then the transfer is aborted.
  void release();

 private:
  [[nodiscard]] boost::asio::awaitable<bool> wait();
  std::shared_ptr<State> state_;
  bool released_ = false;
};

}  // namespace mirvak::adapters::openai_compat
