// The bridge WebSocket: TLS, Bearer upgrade, and a pump whose reader and writer run apart.
#include "app/companion/transport/outbound_connection.hpp"

#include "kernel/async/join_handle.hpp"
#include "kernel/ports/terminal_text.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

namespace mirvak::app::companion::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kDisconnected = "companion WebSocket is disconnected";
// Applies to outbound and inbound alike. With no receiver running, four frames wait in `inbound`,
// and the reader's fifth `async_send` suspends until one is taken.
constexpr std::size_t kChannelCapacity = 4;
// Messages up to this size are read whole so that an oversized one can be dropped while the link
// stays up; anything larger ends the link.
constexpr std::uint64_t kReadMessageMax = 4u << 20;

// Errors come back as the first element of a tuple instead of being thrown, so each `co_await`
// with this token needs its error code checked by hand.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// Empty text: written; otherwise the failure's text.
using ReplySlot = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// The reply slot is shared between the sender and the writer, so the writer can still answer after
// the sender has stopped waiting.
struct OutboundRequest {
  CiphertextFrame frame;
  std::shared_ptr<ReplySlot> reply;
};

ssl::context make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  // The system's roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
  ctx.set_default_verify_paths();
  // This checks the certificate chain; the comparison with the host name is added per connection
  // in `open_socket`.
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Refuses control bytes, CR and LF among them, so a value cannot end its header line and begin
// another. The loop variable is unsigned on purpose: as a signed char, 0xE9 would be negative,
// fall below 0x20 and be refused.
bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Serves as the completion handler of both pump coroutines. A null pointer means the coroutine
// returned normally, and nothing is logged.
void log_pump_exception(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kernel::ports::write_stderr_notice(std::string("[mirvak] companion WebSocket ") + what + " failed: " + ex.what() + "\n");
  } catch (...) {
    std::fprintf(stderr, "[mirvak] companion WebSocket %s failed\n", what);
  }
}

}  // namespace

namespace detail {

struct ConnectionState {
  ConnectionState(const asio::any_io_executor& executor, CompanionConnectorLimits l)
      : strand(asio::make_strand(executor)),
        tls(make_tls_context()),
        ws(strand, tls),
        outbound(strand, kChannelCapacity),
        inbound(strand, kChannelCapacity),
        receive_gate(strand, 1),
        limits(l) {}

  using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
  using OutboundChannel = asio::experimental::concurrent_channel<void(error_code, OutboundRequest)>;
  using InboundChannel = asio::experimental::concurrent_channel<void(error_code, CiphertextFrame)>;

  // Declaration order matters: `ws` is built from `strand` and `tls`, and the channels from
  // `strand`, so those two must stay ahead of them.
  asio::strand<asio::any_io_executor> strand;
  ssl::context tls;
  Ws ws;
  OutboundChannel outbound;
  InboundChannel inbound;
  /// Holds one token while a receive runs, so receives take frames one at a time.
  asio::experimental::concurrent_channel<void(error_code)> receive_gate;
  CompanionConnectorLimits limits;
  bool down = false;                          // on the strand
  std::atomic<bool> receiver_saw_end{false};  // under the receive gate

  /// On the strand: closes the socket, which ends the reader's pending read, and answers every
  /// queued and later send with "disconnected".
  void shut_down() {
    // The writer, the reader, the destructor and the failure paths of `connect` can each get here,
    // so a second call has to do nothing.
    if (down) return;
    down = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // Cancelling wakes the writer and the senders waiting for room, but leaves the requests
    // already buffered. The loop below takes those out and answers each, so their senders need not
    // wait for the time limit.
    outbound.cancel();
    while (outbound.try_receive([](error_code, OutboundRequest request) {
      if (request.reply) request.reply->try_send(error_code{}, kDisconnected);
    })) {
    }
    // Closing makes every later `async_send` fail at once, which `exchange_frame` turns into the
    // "disconnected" text.
    outbound.close();
  }
};

namespace {

// The one place that writes messages to the socket. It takes the next request after the previous
// write has ended, which keeps to the stream's rule of one write in flight. The first failed or
// expired write ends the loop, and `shut_down` then ends the reader too.
asio::awaitable<void> run_writer(std::shared_ptr<ConnectionState> s) {
  for (;;) {
    auto [ec, request] = co_await s->outbound.async_receive(kTuple);
    if (ec) break;
    auto timer = std::make_shared<asio::steady_timer>(s->strand, s->limits.write);
    auto timed_out = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    // safe because the handler holds the state; it runs on the strand, like this coroutine.
    timer->async_wait([s, timed_out, finished](error_code e) {
      // `cancel()` cannot recall a handler that is already queued; that one still arrives without
      // an error. `finished` stops it from closing the socket after a write that completed in
      // time.
      if (e || *finished) return;
      *timed_out = true;
      error_code ignored;
      beast::get_lowest_layer(s->ws).socket().close(ignored);
    });
    auto [wec, written] = co_await s->ws.async_write(asio::buffer(request.frame), kTuple);
    *finished = true;
    timer->cancel();
    std::string outcome;
    // Tested before `wec`, because the expiry closes the socket and so makes the write fail as
    // well; the other order would report the closed socket instead of the timeout.
    if (*timed_out) {
      outcome = "companion WebSocket write timed out";
    } else if (wec) {
      outcome = "companion WebSocket write: " + wec.message();
    }
    // A sender that gave up no longer reads its slot; the slot has room for the one answer.
    request.reply->try_send(error_code{}, outcome);
    if (!outcome.empty()) break;
  }
  s->shut_down();
}

asio::awaitable<void> run_reader(std::shared_ptr<ConnectionState> s) {
  beast::flat_buffer buffer;
  for (;;) {
    // `async_read` appends a whole message to the buffer, so the previous one has to be discarded
    // first.
    buffer.clear();
    auto [ec, read] = co_await s->ws.async_read(buffer, kTuple);
    if (ec) break;
    if (!s->ws.got_binary()) continue;  // text messages carry nothing for us
    if (!validate_ciphertext(buffer.size())) continue;
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    // The frame is a copy, since the buffer is reused for the next message while this one may
    // still be queued.
    CiphertextFrame frame(data, data + buffer.size());
    // Waiting here stalls reading only; the writer goes on.
    auto [sec] = co_await s->inbound.async_send(error_code{}, std::move(frame), kTuple);
    if (sec) break;
  }
  // Comes before the end marker: with `inbound` full, the send below waits for a receiver, and
  // senders should learn of the disconnect without waiting for that.
  s->shut_down();
  // The end travels behind the frames already queued, so a receiver reads those first.
  CiphertextFrame end;
  co_await s->inbound.async_send(asio::error::eof, std::move(end), kTuple);
}

// Queues the frame, then waits for the writer's answer. Failures are returned as text and not
// thrown, so the race in `send_ciphertext` counts a failed write as a finished exchange.
asio::awaitable<std::string> exchange_frame(std::shared_ptr<ConnectionState> s, std::shared_ptr<ReplySlot> reply,
                                            CiphertextFrame frame) {
  // Named before the co_await (CONTRIBUTING.md).
  OutboundRequest request{std::move(frame), reply};
  auto [ec] = co_await s->outbound.async_send(error_code{}, std::move(request), kTuple);
  if (ec) co_return kDisconnected;
  auto [rec, text] = co_await reply->async_receive(kTuple);
  if (rec) co_return kDisconnected;
  co_return text;
}

struct Endpoint {
  std::string host;  // for resolving and certificate checks (no brackets)
  std::string port;
  std::string host_header;  // as the URL wrote it
  std::string target;
};

std::expected<Endpoint, Error> parse_endpoint(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return fail_with(ErrorCode::Failed, "companion WebSocket request: " + parsed.error().message());
  if (parsed->scheme() != "wss")
    return fail_with(ErrorCode::Failed, "companion WebSocket request: URL scheme is not wss");
  Endpoint e;
  e.host = std::string(parsed->host_address());
  if (e.host.empty()) return fail_with(ErrorCode::Failed, "companion WebSocket request: URL has no host");
  e.port = parsed->has_port() ? std::string(parsed->port()) : std::string("443");
  e.host_header = std::string(parsed->encoded_host_and_port());
  e.target = std::string(parsed->encoded_target());
  // An HTTP request target must begin with a slash: an empty one becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (e.target.empty() || e.target.front() != '/') e.target.insert(0, "/");
  return e;
}

// Runs resolve, TCP connect, TLS handshake and WebSocket upgrade in turn under a single timer, so
// the connect limit covers their sum and not each step. It must run on the strand, because the
// timer's handler shares its flags and the socket without a lock.
asio::awaitable<std::expected<void, Error>> open_socket(std::shared_ptr<ConnectionState> s, Endpoint e,
                                                        std::shared_ptr<std::string> authorization) {
  auto resolver = std::make_shared<tcp::resolver>(s->strand);
  auto timer = std::make_shared<asio::steady_timer>(s->strand, s->limits.connect);
  auto timed_out = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  // safe because the handler holds what it touches; it runs on the strand, like this coroutine.
  timer->async_wait([s, resolver, timed_out, finished](error_code ec) {
    if (ec || *finished) return;
    *timed_out = true;
    // Either a lookup or a socket operation may be pending at expiry, so both are ended; the step
    // that was waiting then resumes with an error.
    resolver->cancel();
    error_code ignored;
    beast::get_lowest_layer(s->ws).socket().close(ignored);
  });
  auto fail = [&](error_code ec) -> std::expected<void, Error> {
    *finished = true;
    timer->cancel();
    if (*timed_out) return fail_with(ErrorCode::Failed, "companion WebSocket connect timed out");
    return fail_with(ErrorCode::Failed, "companion WebSocket connect: " + ec.message());
  };

  auto [rec, results] = co_await resolver->async_resolve(e.host, e.port, kTuple);
  // The timer can fire after a step has succeeded but before this coroutine resumes, leaving the
  // error code clear. Without the `timed_out` test the next step would start past the limit; the
  // same holds for the checks below.
  if (rec || *timed_out) co_return fail(rec);
  auto [cec, connected] = co_await beast::get_lowest_layer(s->ws).async_connect(results, kTuple);
  if (cec || *timed_out) co_return fail(cec);

  auto& tls = s->ws.next_layer();
  error_code address_ec;
  // Parsing is used just to tell a name from an address: "localhost" sets `address_ec` and gets
  // SNI, while "::1" parses and goes without it.
  asio::ip::make_address(e.host, address_ec);
  if (address_ec) SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str());  // SNI for names only
  // Must be set before the handshake, which is when the certificate is compared with the host.
  tls.set_verify_callback(ssl::host_name_verification(e.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec || *timed_out) co_return fail(hec);

  s->ws.read_message_max(kReadMessageMax);
  s->ws.binary(true);
  // The decorator runs while the upgrade request is built, so it has to be installed before
  // `async_handshake`. It shares the string with `connect`, which overwrites that same string
  // afterwards.
  s->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.set(beast::http::field::authorization, *authorization);
  }));
  websocket::response_type response;
  auto [wec] = co_await s->ws.async_handshake(response, e.host_header, e.target, kTuple);
  if (wec || *timed_out) co_return fail(wec);
  *finished = true;
  timer->cancel();
  co_return std::expected<void, Error>{};
}

}  // namespace
}  // namespace detail

asio::awaitable<std::expected<std::unique_ptr<OutboundCompanionConnection>, Error>>
OutboundCompanionConnection::connect(asio::any_io_executor executor, CompanionConnectionPlan plan,
                                     std::string desktop_endpoint_id, std::string mobile_endpoint_id,
                                     kernel::ports::Secret desktop_token, CompanionConnectorLimits limits) {
  if (desktop_token.is_empty()) co_return fail_with(ErrorCode::Failed, "companion desktop token is unavailable");
  auto address = plan.desktop_endpoint_url(desktop_endpoint_id, mobile_endpoint_id);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto endpoint = detail::parse_endpoint(*address);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  if (!is_valid_header_value(desktop_token.expose()))
    co_return fail_with(ErrorCode::Failed, "companion authorization header: invalid header value");
  auto authorization = std::make_shared<std::string>("Bearer " + std::string(desktop_token.expose()));

  auto state = std::make_shared<detail::ConnectionState>(executor, limits);
  // The opening runs on the connection's strand as a task of its own, which a caller that gives up
  // aborts. Awaiting it through co_spawn forwarded the caller's cancellation across the two executors,
  // and an abort as the connection opened could reach the opening's handler after it had been freed.
  using Opening = kernel::async::JoinHandle<std::expected<void, Error>>;
  Opening opening =
      kernel::async::spawn(state->strand, detail::open_socket(state, std::move(*endpoint), authorization));
  // Covers the time this coroutine is suspended: if it is destroyed or the wait throws, the
  // destructor aborts the opening and closes the socket. `shut_down` is posted because it must run
  // on the strand, and the handler's own pointer keeps the state alive until then.
  struct AbortUnlessEnded {
    Opening task;
    std::shared_ptr<detail::ConnectionState> state;
    bool ended = false;
    ~AbortUnlessEnded() {
      if (ended) return;
      task.abort();
      asio::post(state->strand, [s = state] { s->shut_down(); });
    }
  } abort_unless_ended{opening, state};
  auto waiting = opening.wait();
  auto waited = co_await std::move(waiting);
  abort_unless_ended.ended = true;
  // The upgrade is done; the header value is not needed any more.
  std::fill(authorization->begin(), authorization->end(), '\0');
  // An error here means the opening task ended without returning a value. An exception it carried
  // is thrown on to the caller; a refused connection arrives as a value instead and is handled
  // below.
  if (!waited) {
    asio::post(state->strand, [state] { state->shut_down(); });
    if (waited.error().error) std::rethrow_exception(waited.error().error);
    co_return fail_with(ErrorCode::Failed, "companion connection: the opening ended without a result");
  }
  auto opened = std::move(*waited);
  if (!opened) {
    asio::post(state->strand, [state] { state->shut_down(); });
    co_return std::unexpected(std::move(opened.error()));
  }
  // The pump starts after the upgrade has succeeded. Each coroutine holds the shared state, so the
  // state outlives the connection object until both have returned.
  asio::co_spawn(state->strand, detail::run_writer(state),
                 [](std::exception_ptr e) { log_pump_exception("writer", e); });
  asio::co_spawn(state->strand, detail::run_reader(state),
                 [](std::exception_ptr e) { log_pump_exception("reader", e); });
  // The constructor is private, which rules out `std::make_unique`.
  co_return std::unique_ptr<OutboundCompanionConnection>(new OutboundCompanionConnection(std::move(state)));
}

// Returns before the shutdown has run, so the handler holds the state and not `this`. `shut_down`
// leaves `inbound` alone to let queued frames be read after a lost link; here nobody will read
// them, so a reader stuck on a full channel is released as well.
OutboundCompanionConnection::~OutboundCompanionConnection() {
  auto s = state_;
  asio::post(s->strand, [s] {
    s->shut_down();
    s->inbound.cancel();
    s->inbound.close();
  });
}

asio::awaitable<std::expected<void, Error>> OutboundCompanionConnection::send_ciphertext(CiphertextFrame frame) {
  if (auto valid = validate_ciphertext(frame.size()); !valid) co_return std::unexpected(std::move(valid.error()));
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<ReplySlot>(executor, 1);
  // Started before queueing, so waiting in the channel uses up the limit. With 10 seconds, a frame
  // that queues for 6 has 4 left here, though the writer's own timer gives its write a fresh 10.
  // Giving up does not take back a queued request, so a timeout does not prove the frame was not
  // sent.
  asio::steady_timer limit(executor, state_->limits.write);
  using namespace asio::experimental::awaitable_operators;
  auto exchange = detail::exchange_frame(state_, reply, std::move(frame));
  auto expiry = limit.async_wait(asio::use_awaitable);
  // The first to finish cancels the other; index 0 is the exchange's text and index 1 the expired
  // limit.
  auto outcome = co_await (std::move(exchange) || std::move(expiry));
  if (outcome.index() == 1) co_return fail_with(ErrorCode::Failed, "companion WebSocket write timed out");
  std::string text = std::get<0>(std::move(outcome));
  if (!text.empty()) co_return fail_with(ErrorCode::Failed, std::move(text));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<CiphertextFrame, Error>> OutboundCompanionConnection::receive_ciphertext() {
  auto s = state_;
  auto [gec] = co_await s->receive_gate.async_send(error_code{}, kTuple);
  if (gec) co_return fail_with(ErrorCode::Failed, std::string(kDisconnected));
  struct GateRelease {
    detail::ConnectionState* state;
    // Runs on every way out, exceptions included, and lets the next waiting receive proceed. The
    // raw pointer is valid because `s` is declared earlier and so destroyed later.
    ~GateRelease() {
      state->receive_gate.try_receive([](error_code) {});
    }
  } release{s.get()};
  // The end marker can be taken from the channel once. Without this flag, a receive after it would
  // wait on an empty channel that is still open.
  if (s->receiver_saw_end) co_return fail_with(ErrorCode::Failed, std::string(kDisconnected));
  auto [ec, frame] = co_await s->inbound.async_receive(kTuple);
  if (ec) {
    s->receiver_saw_end = true;
    co_return fail_with(ErrorCode::Failed, std::string(kDisconnected));
  }
  co_return std::move(frame);
}

// `error` must not be null, since it is rethrown to find its type. The handlers go from specific
// to general: `system_error` derives from `std::exception` and would otherwise be caught there,
// losing the test for a cancellation.
std::optional<std::string> bridge_loop_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
    return std::string(e.what());
  } catch (const asio::multiple_exceptions& e) {
    // A group is judged by its first exception: if that is operation_aborted the whole group
    // counts as a stop, otherwise the group's own text is returned.
    if (!bridge_loop_failure(e.first_exception())) return std::nullopt;
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace mirvak::app::companion::transport
