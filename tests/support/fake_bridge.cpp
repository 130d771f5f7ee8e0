// The fake relay bridge: Boost.Beast over TLS on its own io_context thread.
#include "support/fake_bridge.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mirvak::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, which is why the coroutines below unpack the result and test it.
constexpr auto kBridgeTuple = asio::as_tuple(asio::use_awaitable);

// One message on its way from the test thread to the socket's writer. The bytes are used for
// Binary and Text only; Ping and Close leave them empty.
struct Outgoing {
  enum class Kind { Binary, Text, Ping, Close } kind;
  std::string bytes;
};
using OutgoingChannel = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;
}  // namespace

// Coroutine frames left in the io_context are destroyed with it, so they hold no reference back.
struct FakeBridge::Impl {
  // Declared first and so destroyed last: the acceptor, the stalled sockets and the channel are
  // all bound to this context and have to go before it.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the scripted replies, the two switches, the records and the socket bookkeeping, which
  // the test thread and the io thread share. No coroutine holds it across a co_await, since that
  // would block the test thread for as long as the operation takes.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  BridgeScriptedReply enroll{
      201,
      R"({"hostId":"host-1","desktopEndpointId":"desk-1","mobileEndpointId":"mob-1","desktopToken":"token-secret-1"})"};
  unsigned revoke_status = 204;
  bool stall = false;
  bool hold = false;
  std::vector<BridgeHttpRequest> recorded;
  std::deque<std::vector<std::uint8_t>> frames;
  std::size_t texts = 0;
  // Desktop sockets accepted so far; the open one's number, 0 when none; the last one a waiter took.
  std::uint64_t sockets_accepted = 0;
  std::uint64_t open_socket = 0;
  std::uint64_t socket_taken = 0;
  std::shared_ptr<OutgoingChannel> outgoing;
  // Touched by accept_loop alone, so it needs no lock. Keeping the sockets here keeps the
  // connections open; destroying one would close it and the client would see an end instead of a
  // stall.
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  void record(BridgeHttpRequest r) {
    std::lock_guard lock(mu);
    recorded.push_back(std::move(r));
    cv.notify_all();
  }

  // Runs for the life of the bridge and gives each connection its own coroutine, so a held
  // enrollment does not keep others from being accepted. The first accept error ends it.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kBridgeTuple);
      if (ec) co_return;
      bool stall_now;
      {
        std::lock_guard lock(mu);
        // Read once the accept has completed, so the switch decides for connections accepted from
        // then on. One that is already stalled stays so after the switch is turned off.
        stall_now = stall;
      }
      if (stall_now) {
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Handles one request per connection: handshake, read, record, then either the WebSocket or a
  // single scripted reply. A connection that fails before its request is fully read leaves no
  // record.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kBridgeTuple);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, n] = co_await http::async_read(stream, buffer, request, kBridgeTuple);
    if (rec) co_return;
    // Copies what the test may check before the request is moved into run_socket. A missing header
    // gives an empty string.
    BridgeHttpRequest seen{std::string(request.method_string()), std::string(request.target()),
                           std::string(request[http::field::authorization]),
                           std::string(request[http::field::content_type]), request.body()};
    // Recorded before the hold below, so a test can see that an enrollment has arrived while its
    // reply is still waiting.
    record(seen);
    // An upgrade is accepted whatever its target or authorization; the test judges those from the
    // record.
    if (websocket::is_upgrade(request)) {
      co_await run_socket(std::move(stream), std::move(request));
      co_return;
    }
    for (;;) {
      {
        std::lock_guard lock(mu);
        // The lock ends with this inner block, before the timer is awaited. Only the target is
        // compared, so other requests leave on the first pass, and a released enrollment goes on
        // after about 20 ms at most.
        if (!hold || seen.target != "/v1/enroll/host") break;
      }
      asio::steady_timer pause(io, std::chrono::milliseconds(20));
      co_await pause.async_wait(kBridgeTuple);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    {
      std::lock_guard lock(mu);
      // The reply is chosen after the hold, so a script_enroll call made while an enrollment is
      // held still decides its answer.
      if (seen.target == "/v1/enroll/host" && seen.method == "POST") {
        response.result(enroll.status);
        response.body() = enroll.body;
        response.set(http::field::content_type, "application/json");
      } else if (seen.target.starts_with("/v1/hosts/") && seen.target.ends_with("/revoke") && seen.method == "POST") {
        // Matches any host id, for example /v1/hosts/host-1/revoke, and sends the status with an
        // empty body.
        response.result(revoke_status);
      } else {
        // Also reached when a known path comes with a method other than POST.
        response.result(http::status::not_found);
      }
    }
    // Sets the Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    co_await http::async_write(stream, response, kBridgeTuple);
    co_await stream.async_shutdown(kBridgeTuple);
  }

  asio::awaitable<void> run_socket(beast::ssl_stream<beast::tcp_stream> stream,
                                   http::request<http::string_body> request) {
    // Shared by this reader and write_loop, so the stream lives until the later of the two has
    // ended.
    auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream));
    // 8u << 20 is 8,388,608 bytes. A larger message from the desktop fails the read and ends the
    // socket.
    ws->read_message_max(8u << 20);
    auto [aec] = co_await ws->async_accept(request, kBridgeTuple);
    if (aec) co_return;
    // Holds up to 256 waiting messages. It is the concurrent kind because push sends from the test
    // thread while write_loop receives on the io thread.
    auto channel = std::make_shared<OutgoingChannel>(io, 256);
    std::uint64_t number;
    {
      std::lock_guard lock(mu);
      // Numbers start at 1, which leaves 0 free to mean that no socket is open. The number and the
      // channel are published under one lock, so a waiter sees both or neither.
      number = ++sockets_accepted;
      outgoing = channel;
      open_socket = number;
      cv.notify_all();
    }
    // A separate writer lets messages go out while the loop below is waiting in a read.
    asio::co_spawn(io, write_loop(ws, channel), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends to the buffer, so without this a frame would begin with the bytes of
      // the one before.
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, kBridgeTuple);
      if (ec) break;
      // Taken only after the read has finished and released at the end of this pass, before the
      // next read suspends.
      std::lock_guard lock(mu);
      if (ws->got_text()) {
        ++texts;
      } else {
        const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
        frames.emplace_back(p, p + buffer.size());
      }
      cv.notify_all();
    }
    // Fails the writer's pending receive, so write_loop returns and gives up its share of the
    // stream.
    channel->close();
    std::lock_guard lock(mu);
    // A restarted desktop may have connected before this side saw the old socket end.
    if (open_socket == number) {
      open_socket = 0;
      outgoing = nullptr;
    }
    cv.notify_all();
  }

  // The socket's only writer. It finishes one message before taking the next, which keeps the
  // order of the sends and meets Beast's rule against overlapping writes.
  asio::awaitable<void> write_loop(std::shared_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws,
                                   std::shared_ptr<OutgoingChannel> channel) {
    for (;;) {
      auto [ec, item] = co_await channel->async_receive(kBridgeTuple);
      if (ec) co_return;
      error_code wec;
      switch (item.kind) {
        case Outgoing::Kind::Binary:
          // The stream remembers its message type between writes, so both message cases set it
          // anew.
          ws->binary(true);
          std::tie(wec, std::ignore) = co_await ws->async_write(asio::buffer(item.bytes), kBridgeTuple);
          break;
        case Outgoing::Kind::Text:
          ws->text(true);
          std::tie(wec, std::ignore) = co_await ws->async_write(asio::buffer(item.bytes), kBridgeTuple);
          break;
        case Outgoing::Kind::Ping:
          std::tie(wec) = co_await ws->async_ping({}, kBridgeTuple);
          break;
        case Outgoing::Kind::Close:
          std::tie(wec) = co_await ws->async_close(websocket::close_code::normal, kBridgeTuple);
          break;
      }
      if (wec) co_return;
    }
  }

  // Blocks the calling thread, so it must not run on the io thread, which has to stay free to
  // publish the channel.
  void push(Outgoing item) {
    std::shared_ptr<OutgoingChannel> channel;
    {
      // The desktop may finish its upgrade before this side has set up the socket's writer.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return outgoing != nullptr; });
      channel = outgoing;
    }
    // Sent outside the lock through its own reference, so run_socket may clear the member
    // meanwhile. The message is dropped if no socket opened in time, the queue is full or the
    // channel is closed.
    if (channel) channel->try_send(error_code{}, std::move(item));
  }
};

FakeBridge::FakeBridge(const TestCertificates& certificates) : impl_(std::make_shared<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port, so bridges in parallel tests do not collide; port()
  // reads the chosen one back.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, because io.run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeBridge::~FakeBridge() {
  // Makes run() return without waiting for open connections; the join then ensures that no
  // coroutine is running when Impl is released.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeBridge::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeBridge::wss_url() const { return "wss://127.0.0.1:" + std::to_string(port()); }

void FakeBridge::script_enroll(BridgeScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->enroll = std::move(reply);
}
void FakeBridge::script_revoke(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->revoke_status = status;
}
void FakeBridge::hold_enrollments(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->hold = on;
}
void FakeBridge::stall_handshakes(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = on;
}

std::vector<BridgeHttpRequest> FakeBridge::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

bool FakeBridge::wait_for_socket(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // After socket 1 was taken and ended, open_socket is 0 and 0 > 1 fails; socket 2 then satisfies
  // 2 > 1. A socket that has already closed is not reported.
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->open_socket > impl_->socket_taken; })) return false;
  impl_->socket_taken = impl_->open_socket;
  return true;
}

void FakeBridge::send_binary(std::vector<std::uint8_t> bytes) {
  impl_->push(Outgoing{Outgoing::Kind::Binary, std::string(bytes.begin(), bytes.end())});
}
void FakeBridge::send_text(std::string text) { impl_->push(Outgoing{Outgoing::Kind::Text, std::move(text)}); }
void FakeBridge::send_ping() { impl_->push(Outgoing{Outgoing::Kind::Ping, {}}); }
void FakeBridge::send_close() { impl_->push(Outgoing{Outgoing::Kind::Close, {}}); }

std::optional<std::vector<std::uint8_t>> FakeBridge::next_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // The queue is not cleared between sockets, so frames left unread from an earlier desktop come
  // out first.
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  auto frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::size_t FakeBridge::text_messages_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->texts;
}

}  // namespace mirvak::test_support
