// The test model server's network side: one Asio thread, one coroutine per connection, replies written by hand
// so every byte, write boundary, pause and drop is the script's.
#include "support/model_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace mirvak::test_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Makes an operation return its error code as the first tuple element instead of throwing, so a
// closed socket is handled as an ordinary branch in the coroutines.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A fixed time keeps rendered replies the same from run to run.
constexpr std::int64_t kCreated = 1700000000;
// Long enough to outlast a test, yet finite, so adding it to the current time does not overflow
// the clock as the largest duration would.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365);
constexpr std::string_view kDefaultModel = "test-model";

// One client connection. Its coroutine and the server's set share ownership, so it stays valid
// while stop closes it from outside the coroutine.
struct Connection {
  Connection(tcp::socket s, std::size_t n) : socket(std::move(s)), timer(socket.get_executor()), number(n) {}

  // Wakes whatever the connection is waiting for, timer or socket, with an error. It may run
  // twice, from stop and again when the coroutine ends, so errors of an already closed socket are
  // ignored.
  void close() {
    error_code ec;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  tcp::socket socket;
  asio::steady_timer timer;  // the one wait a connection may be in at a time
  std::size_t number;
};

// Callers carry on with the reply only after kElapsed. kClientClosed is also noted in the log,
// while kStopped is not, because then the server ended the wait itself.
enum class WaitResult { kElapsed, kClientClosed, kStopped };

// What a reply needs to know about the request it answers.
struct Exchange {
  // The request's position in the log, used to mark that entry if the client leaves early.
  std::size_t index = 0;
  std::string model;
  // Whether the connection may carry another request after this reply.
  bool keep_alive = true;
};

std::string status_line(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast has no phrase for a code it does not know; a scripted unusual status still gets a
  // well-formed line with a neutral word.
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

std::string dump(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in scripted text is replaced by U+FFFD. The default handler would throw, and
  // that would end the connection's coroutine in mid-reply.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The log index counts from 0 and the id from 1, so the first request gets chatcmpl-test-1.
// Requests to other routes take numbers too. The chunks of one stream share the id.
std::string completion_id(const Exchange& ex) { return "chatcmpl-test-" + std::to_string(ex.index + 1); }

std::string render_completion(const Completion& c, const Exchange& ex) {
  nlohmann::ordered_json message = {{"role", "assistant"}};
  // Content is present even when there is none, as null, which is the shape of an answer made of
  // tool calls alone.
  message["content"] = c.content ? nlohmann::ordered_json(*c.content) : nlohmann::ordered_json(nullptr);
  if (c.reasoning_content) message["reasoning_content"] = *c.reasoning_content;
  if (!c.tool_calls.empty()) {
    auto calls = nlohmann::ordered_json::array();
    for (const auto& call : c.tool_calls)
      calls.push_back(
          {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    message["tool_calls"] = std::move(calls);
  }
  nlohmann::ordered_json choice = {{"index", 0}, {"message", std::move(message)}};
  choice["finish_reason"] =
      c.finish_reason ? nlohmann::ordered_json(*c.finish_reason) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json body = {{"id", completion_id(ex)},
                                 {"object", "chat.completion"},
                                 {"created", kCreated},
                                 {"model", c.model.value_or(ex.model)},
                                 {"choices", nlohmann::ordered_json::array({std::move(choice)})}};
  if (c.usage) body["usage"] = c.usage->to_json();
  return dump(body);
}

// Turns a step into the bytes it sends, before any cutting or HTTP framing. Steps that wait or
// drop give an empty string; serve_stream acts on them before it gets here.
std::string render_step(const StreamStep& step, const SseStream& s, const Exchange& ex) {
  const std::string& le = s.line_end();
  switch (step.kind) {
    case StreamStep::Kind::kChunk: {
      nlohmann::ordered_json envelope = {{"id", completion_id(ex)},
                                         {"object", "chat.completion.chunk"},
                                         {"created", kCreated},
                                         {"model", s.model().value_or(ex.model)}};
      // The step's members are applied last, so a script can override the envelope: a chunk with
      // its own "id" replaces the generated one.
      for (const auto& [key, value] : step.chunk.items()) envelope[key] = value;
      // The second line end makes the blank line that closes the event.
      return "data: " + dump(envelope) + le + le;
    }
    case StreamStep::Kind::kData:
      return "data: " + step.text + le + le;
    case StreamStep::Kind::kLine:
      // A single line end leaves the event open for the lines that follow.
      return step.text + le;
    case StreamStep::Kind::kRaw:
      return step.text;
    case StreamStep::Kind::kPause:
    case StreamStep::Kind::kHang:
    case StreamStep::Kind::kHold:
    case StreamStep::Kind::kDrop:
      return {};
  }
  return {};
}

std::vector<std::string> cut(const std::string& bytes, const std::vector<std::size_t>& offsets) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at : offsets) {
    // Skips cuts that would make an empty piece or lie past the end, and relies on ascending
    // offsets. Ten bytes with offsets 0, 3, 3 and 12 give two pieces, of 3 and 7 bytes.
    if (at <= start || at >= bytes.size()) continue;
    pieces.push_back(bytes.substr(start, at - start));
    start = at;
  }
  // The rest is added even when empty, so the result has at least one piece; the caller skips
  // empty ones.
  pieces.push_back(bytes.substr(start));
  return pieces;
}

std::string hex(std::size_t n) {
  char buf[32];
  // HTTP chunk sizes are hexadecimal: 26 bytes are announced as 1a.
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// What a server with a tokenizer would count for a request's prompt, its messages and the tools its
// template writes into it: about four bytes a token.
std::size_t prompt_tokens(const RecordedRequest& rec) {
  if (!rec.json || !rec.json->is_object()) return 0;
  std::size_t bytes = 0;
  for (const char* part : {"messages", "tools"}) {
    // Counts the compact JSON text, so quotes, keys and brackets add to the size along with the
    // words.
    if (rec.json->contains(part)) bytes += (*rec.json)[part].dump().size();
  }
  // Rounds up: 8 bytes make 2 tokens and 9 make 3.
  return (bytes + 3) / 4;
}

std::string error_body(std::string message, std::string_view type) {
  return nlohmann::ordered_json{{"error", {{"message", std::move(message)}, {"type", type}}}}.dump();
}

void log_exception(std::exception_ptr e) {
  // co_spawn calls this at the end of each coroutine, with a null pointer when it finished
  // normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "test model server: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "test model server: unknown exception\n");
  }
}

}  // namespace

// One server thread runs the coroutines: run_acceptor starts a run_connection per client, which
// reads a request, lets record choose the reply and hands it to serve. Test threads meet that work
// through the members under mu. That lock is released before a coroutine suspends; holding it
// across a wait would block the tests.
class ModelServer::Impl {
 public:
  explicit Impl(ModelServerOptions o)
      : options(std::move(o)),
        models(std::make_shared<const Reply>(
            Reply::json({{"object", "list"}, {"data", nlohmann::ordered_json::array()}}))) {}

  std::expected<void, std::string> start();
  void stop();

  asio::awaitable<void> run_acceptor();
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn);
  asio::awaitable<bool> serve(Connection& conn, const Reply& reply, const Exchange& ex);
  asio::awaitable<bool> serve_stream(Connection& conn, const Reply& reply, const Exchange& ex);
  asio::awaitable<WaitResult> wait(Connection& conn, std::chrono::milliseconds duration);
  asio::awaitable<void> drain(Connection& conn);
  asio::awaitable<bool> write(Connection& conn, const std::string& bytes, std::size_t index);

  // Records the request and picks its reply.
  std::pair<std::size_t, std::shared_ptr<const Reply>> record(RecordedRequest rec);
  void mark_client_closed(std::size_t index);

  ModelServerOptions options;

  // Server-thread state.
  asio::io_context io;
  // Declared after io, like the connections and the work guard below, so that they are destroyed
  // before the context they use.
  tcp::acceptor acceptor{io};
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t connections_accepted = 0;

  // Lifecycle, touched by the threads that start and stop the server.
  std::mutex lifecycle_mu;
  bool started = false;
  // Neither flag is ever cleared, so a server goes through one start and one stop; a new run needs
  // a new object.
  bool stopped = false;
  std::uint16_t port = 0;
  std::thread thread;
  // Lets stop wait for the thread with a time limit, which join does not offer.
  std::future<void> thread_done;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Atomic because stop sets it on the caller's thread while the coroutines read it on the server
  // thread.
  std::atomic<bool> stopping{false};

  // Shared with the test threads, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<const Reply>> script;
  // Replies for chat requests that ask for no stream, taken before the script while any is left.
  std::deque<std::shared_ptr<const Reply>> unstreamed;
  // Index of the next reply to hand out. Used replies stay in the script, which is what lets a
  // looping script start over.
  std::size_t next_reply = 0;
  std::shared_ptr<const Reply> models;
  std::vector<RecordedRequest> log;
  std::size_t exhausted = 0;
  std::optional<std::size_t> context_size;
};

std::expected<void, std::string> ModelServer::Impl::start() {
  std::lock_guard lock(lifecycle_mu);
  if (started) return std::unexpected("model server already started");
  error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected("open listener: " + ec.message());
  // A child a test starts (a tmux server outlives its command) must not keep the listener: once the
  // server stops, a connection the child holds open would queue there unanswered for good.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return std::unexpected("set listener option: " + ec.message());
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected("bind 127.0.0.1: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected("listen: " + ec.message());
  // Read back from the socket because, for a configured port of 0, the system picks the number.
  port = acceptor.local_endpoint().port();
  // Keeps io.run from returning while nothing is pending; stop releases it.
  work.emplace(io.get_executor());
  asio::co_spawn(io, run_acceptor(), log_exception);
  std::promise<void> done;
  thread_done = done.get_future();
  // Safe because stop, which the destructor calls, joins this thread.
  thread = std::thread([this, done = std::move(done)]() mutable {
    for (;;) {
      try {
        // An exception from a handler leaves run, which may simply be called again. The loop logs
        // it and goes on, so one failed handler does not end the server; a normal return means the
        // work is done.
        io.run();
        break;
      } catch (...) {
        log_exception(std::current_exception());
      }
    }
    done.set_value();
  });
  started = true;
  return {};
}

void ModelServer::Impl::stop() {
  std::lock_guard lock(lifecycle_mu);
  // Makes repeated calls harmless: a test may stop the server itself, and the destructor then
  // calls this again.
  if (!started || stopped) return;
  stopped = true;
  // Set before the sockets are closed, so a coroutine woken by the closing sees it and quits
  // instead of recording a client that left.
  stopping = true;
  // Safe because this function joins the server thread before it returns.
  asio::post(io, [this] {
    error_code ec;
    acceptor.close(ec);
    // Closing does not change the set during this loop: each coroutine erases its own entry later,
    // when it resumes on this same thread.
    for (const auto& conn : connections) conn->close();
  });
  // With the guard gone, io.run returns as soon as the last coroutine has ended.
  work.reset();
  // Every coroutine ends once its socket is closed and the thread runs out of work; the forced stop only keeps
  // a fault here from hanging the test.
  if (thread_done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
  thread.join();
  changed.notify_all();
}

asio::awaitable<void> ModelServer::Impl::run_acceptor() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (stopping) co_return;
    if (ec) {
      // Closing the acceptor ends the loop here; other accept errors, such as a client that gave
      // up early, are passed over.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    error_code ignored;
    // Turns off Nagle's algorithm, which could hold back a small write and merge it with the next,
    // blurring the scripted pieces.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), ++connections_accepted);
    // Entered before the coroutine starts, so that stop can find and close it from then on.
    // Connection numbers begin at 1.
    connections.insert(conn);
    asio::co_spawn(io, run_connection(conn), log_exception);
  }
}

asio::awaitable<void> ModelServer::Impl::run_connection(std::shared_ptr<Connection> conn) {
  // Outlives a single request because a read may already bring in the start of the next one; a
  // fresh buffer per request would lose those bytes.
  boost::beast::flat_buffer buffer;
  while (!stopping) {
    // A parser handles one message, so each request on a kept connection gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_body_bytes);
    auto [head_ec, head_bytes] = co_await http::async_read_header(conn->socket, buffer, parser, kUseTuple);
    // A Content-Length over the limit fails already here; what was parsed of the head is still recorded.
    bool too_large = head_ec == http::error::body_limit;
    // A client that closes an idle connection also ends up here, as a read error, and nothing is
    // logged for it.
    if ((head_ec && !too_large) || stopping) break;
    // Such a client holds its body back until it gets this interim answer; without it both sides
    // would wait.
    if (!too_large && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(kContinue), kUseTuple);
      if (ec) break;
    }
    // A request without a body is complete after its head, so no second read is started.
    if (!too_large && !parser.is_done()) {
      auto [ec, n] = co_await http::async_read(conn->socket, buffer, parser, kUseTuple);
      // A chunked body announces no length, so its excess shows up only while it is being read.
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec || stopping) {
        break;
      }
    }

    auto& req = parser.get();
    RecordedRequest rec;
    rec.connection = conn->number;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // Routes are matched without the query: /v1/models?x=1 becomes /v1/models. With no question
    // mark find gives npos and the whole target is kept.
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    Exchange ex;
    // After an oversized request part of its body may still be on the way and would be read as the
    // next request, so the connection must not be reused.
    ex.keep_alive = req.keep_alive() && !too_large;
    ex.model = std::string(kDefaultModel);
    if (too_large) {
      // record compares against this exact text to choose the 413 reply; change both together.
      rec.served = "request too large";
      rec.status = 413;
    } else {
      rec.body = std::move(req.body());
      // A body that is not JSON is no error here: it is logged with json unset and still gets a
      // reply.
      auto parsed = nlohmann::json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) {
        if (parsed.is_object()) {
          auto model = parsed.find("model");
          if (model != parsed.end() && model->is_string()) ex.model = model->get<std::string>();
        }
        rec.json = std::move(parsed);
      }
    }
    // The request is logged before its reply begins, so a test can wait for it and inspect it
    // while the reply is still held back.
    auto [index, reply] = record(std::move(rec));
    ex.index = index;
    bool keep = co_await serve(*conn, *reply, ex);
    if (too_large) co_await drain(*conn);
    if (!keep) break;
  }
  conn->close();
  // Drops the set's reference; the coroutine's own parameter keeps the object alive until it
  // returns.
  connections.erase(conn);
}

std::pair<std::size_t, std::shared_ptr<const Reply>> ModelServer::Impl::record(RecordedRequest rec) {
  std::shared_ptr<const Reply> reply;
  RecordedRequest copy;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu);
    // Index and log entry are made under the same lock, so the index stays the entry's position;
    // mark_client_closed depends on that.
    index = rec.index = log.size();
    if (rec.served == "request too large") {
      reply = std::make_shared<const Reply>(
          Reply::error(413, error_body("test model server: request body too large", "request_too_large")));
    } else if (rec.path == options.base_path + "/chat/completions" && context_size &&
               prompt_tokens(rec) > *context_size) {
      // Refused as a real server refuses a prompt past its context: a 400, the script left as it is.
      const std::size_t tokens = prompt_tokens(rec);
      rec.served = "context size exceeded";
      rec.status = 400;
      reply = std::make_shared<const Reply>(Reply::json(
          {{"error",
            {{"code", 400},
             {"message", "request (" + std::to_string(tokens) + " tokens) exceeds the available context size (" +
                             std::to_string(*context_size) + " tokens), try increasing it"},
             {"type", "exceed_context_size_error"},
             {"n_prompt_tokens", tokens},
             {"n_ctx", *context_size}}}},
          400));
    } else if (rec.path == options.base_path + "/chat/completions") {
      // Rewinds when the end is reached: with two replies, the third scripted request gets the
      // first one again. An empty script stays at 0 and falls through to the exhausted answer.
      if (options.loop_script && next_reply == script.size()) next_reply = 0;
      // A missing "stream" member, or a body that is not a JSON object, counts as asking for no
      // stream.
      const bool streamed = rec.json && rec.json->is_object() && rec.json->value("stream", false);
      if (!streamed && !unstreamed.empty()) {
        reply = unstreamed.front();
        unstreamed.pop_front();
        rec.served = std::string(reply->label());
        rec.status = reply->status();
      } else if (next_reply < script.size()) {
        // The shared pointer keeps the reply alive after the lock is released, even if a push
        // makes the vector move its elements.
        reply = script[next_reply++];
        rec.served = std::string(reply->label());
        rec.status = reply->status();
      } else {
        // Counted and flagged as well as answered with a 500, so a test can tell an unexpected
        // extra request from a scripted error.
        ++exhausted;
        rec.script_exhausted = true;
        rec.served = "script exhausted";
        rec.status = 500;
        reply = std::make_shared<const Reply>(
            Reply::error(500, error_body("test model server: script exhausted at request " + std::to_string(index + 1) +
                                             " (" + std::to_string(script.size()) + " replies scripted)",
                                         "script_exhausted")));
      }
    } else if (rec.path == options.base_path + "/models") {
      // Listing models uses up no scripted reply, so a client may ask for it at any point.
      reply = models;
      rec.served = "models";
      rec.status = reply->status();
    } else {
      rec.served = "no route";
      rec.status = 404;
      reply = std::make_shared<const Reply>(
          Reply::error(404, error_body("test model server: no route for " + rec.method + " " + rec.path, "not_found")));
    }
    if (options.on_request) copy = rec;
    log.push_back(std::move(rec));
  }
  changed.notify_all();
  // Runs on the server thread before the reply is sent, and after mu is released, so the callback
  // may push replies or read the log. Nothing else is served until it returns.
  if (options.on_request) options.on_request(copy);
  return {index, std::move(reply)};
}

void ModelServer::Impl::mark_client_closed(std::size_t index) {
  {
    std::lock_guard lock(mu);
    if (index < log.size()) log[index].client_closed = true;
  }
  changed.notify_all();
}

asio::awaitable<WaitResult> ModelServer::Impl::wait(Connection& conn, std::chrono::milliseconds duration) {
  // Set once before the loop, so a false wake-up below does not lengthen the wait.
  conn.timer.expires_after(duration);
  bool watch_client = true;
  for (;;) {
    if (stopping) co_return WaitResult::kStopped;
    // A request already queued keeps the socket readable, and waiting for that again would return
    // at once and spin. From then on the timer alone counts, and a client that leaves during this
    // wait is not noticed.
    if (!watch_client) {
      auto [ec] = co_await conn.timer.async_wait(kUseTuple);
      co_return ec || stopping ? WaitResult::kStopped : WaitResult::kElapsed;
    }
    // The two waits race; the first to finish cancels the other, and the index of the result tells
    // which one won.
    auto result =
        co_await (conn.timer.async_wait(kUseTuple) || conn.socket.async_wait(tcp::socket::wait_read, kUseTuple));
    if (stopping) co_return WaitResult::kStopped;
    if (result.index() == 0) {
      auto [ec] = std::get<0>(result);
      co_return ec ? WaitResult::kStopped : WaitResult::kElapsed;
    }
    auto [ec] = std::get<1>(result);
    if (ec) co_return WaitResult::kClientClosed;
    // Readable: either the client closed its side, or it already sent its next request, which stays queued.
    char byte = 0;
    // Peeking leaves the byte in place for the next request's parser, and MSG_DONTWAIT keeps the
    // one server thread from blocking.
    auto n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero means the client closed its sending side. EAGAIN, EWOULDBLOCK and EINTR say nothing
    // about the client, so the loop waits again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      co_return WaitResult::kClientClosed;
    if (n > 0) watch_client = false;
  }
}

asio::awaitable<void> ModelServer::Impl::drain(Connection& conn) {
  // Closing with unread bytes would reset the connection and could destroy the answer before the client reads it.
  error_code ec;
  // Ends the sending side first, so the client sees the answer is complete while its remaining
  // bytes are still being read.
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  // Bounds the drain, since a client could go on sending for as long as it likes.
  conn.timer.expires_after(std::chrono::seconds(1));
  // Safe because the race below is awaited here, inside this frame.
  auto read_to_end = [&conn]() -> asio::awaitable<void> {
    std::array<char, 16384> scratch;
    for (;;) {
      auto [read_ec, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), kUseTuple);
      if (read_ec) co_return;
    }
  };
  co_await (conn.timer.async_wait(kUseTuple) || read_to_end());
}

asio::awaitable<bool> ModelServer::Impl::write(Connection& conn, const std::string& bytes, std::size_t index) {
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(bytes), kUseTuple);
  if (ec) {
    // A write that fails during shutdown was cut off by the server itself, so it is not blamed on
    // the client.
    if (!stopping) mark_client_closed(index);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> ModelServer::Impl::serve(Connection& conn, const Reply& reply, const Exchange& ex) {
  // The order is fixed: first the delay, then the wait for release, then the answer by kind. A
  // false result makes run_connection close the connection.
  if (reply.delay().count() > 0) {
    auto waited = co_await wait(conn, reply.delay());
    if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
    if (waited != WaitResult::kElapsed) co_return false;
  }
  while (reply.released() && !reply.released()()) {
    // The predicate cannot wake the coroutine, so it is polled. Going through wait also notices a
    // client that leaves meanwhile.
    auto waited = co_await wait(conn, std::chrono::milliseconds(10));
    if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
    if (waited != WaitResult::kElapsed) co_return false;
  }
  std::string body;
  switch (reply.kind()) {
    case Reply::Kind::kHang: {
      auto waited = co_await wait(conn, reply.hang_for().value_or(kForever));
      if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
      // Even a hang with a time limit ends without an answer: once it has elapsed, the connection
      // is closed.
      co_return false;
    }
    case Reply::Kind::kDisconnect:
      co_return false;
    case Reply::Kind::kStream:
      co_return co_await serve_stream(conn, reply, ex);
    case Reply::Kind::kCompletion:
      body = render_completion(reply.completion(), ex);
      break;
    case Reply::Kind::kBody:
      body = reply.body();
      break;
  }
  std::string out = status_line(reply.status());
  out += "Content-Type: " + reply.content_type() + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Scripted headers are added after the fixed ones and do not replace them, so a repeated name is
  // sent twice.
  for (const auto& [name, value] : reply.headers()) out += name + ": " + value + "\r\n";
  if (!ex.keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  // Head and body go out in a single write, unlike a stream, where the head is sent on its own.
  if (!co_await write(conn, out, ex.index)) co_return false;
  co_return ex.keep_alive;
}

asio::awaitable<bool> ModelServer::Impl::serve_stream(Connection& conn, const Reply& reply, const Exchange& ex) {
  const SseStream& s = reply.stream();
  std::string head = status_line(reply.status());
  head += "Content-Type: " + reply.content_type() + "\r\n";
  head += "Cache-Control: no-cache\r\n";
  for (const auto& [name, value] : reply.headers()) head += name + ": " + value + "\r\n";
  if (s.chunked()) {
    head += "Transfer-Encoding: chunked\r\n";
    if (!ex.keep_alive) head += "Connection: close\r\n";
  } else {
    // Without chunk sizes the client can find the end of the body only by the connection closing,
    // whatever the request asked for.
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  if (!co_await write(conn, head, ex.index)) co_return false;

  bool first_write = true;
  for (const auto& step : s.steps()) {
    switch (step.kind) {
      case StreamStep::Kind::kPause:
      case StreamStep::Kind::kHang: {
        // Runs after the head has been sent, so here the client hangs in the middle of a body
        // rather than before an answer.
        auto waited = co_await wait(conn, step.kind == StreamStep::Kind::kHang ? kForever : step.pause);
        if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
        if (waited != WaitResult::kElapsed) co_return false;
        continue;
      }
      case StreamStep::Kind::kHold: {
        while (!step.released()) {
          auto waited = co_await wait(conn, std::chrono::milliseconds(10));
          if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
          if (waited != WaitResult::kElapsed) co_return false;
        }
        continue;
      }
      case StreamStep::Kind::kDrop:
        // Leaves without the closing zero chunk, so with chunked framing the client sees a
        // truncated body instead of a normal end.
        co_return false;
      case StreamStep::Kind::kChunk:
      case StreamStep::Kind::kData:
      case StreamStep::Kind::kLine:
      case StreamStep::Kind::kRaw:
        break;
    }
    // Rendered and cut once; each repetition sends the same pieces.
    const auto pieces = cut(render_step(step, s, ex), step.split_at);
    for (std::size_t round = 0; round < step.times; ++round) {
      for (const auto& piece : pieces) {
        // An empty HTTP chunk would end the body.
        if (piece.empty()) continue;
        // The delay falls between body pieces across steps and repetitions, not before the first:
        // three pieces wait twice.
        if (!first_write && s.delay_between().count() > 0) {
          auto waited = co_await wait(conn, s.delay_between());
          if (waited == WaitResult::kClientClosed) mark_client_closed(ex.index);
          if (waited != WaitResult::kElapsed) co_return false;
        }
        first_write = false;
        // Each piece becomes its own HTTP chunk: "hello" is sent as 5, a line end, hello, a line
        // end. The size counts the piece alone.
        std::string frame = s.chunked() ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
        if (!co_await write(conn, frame, ex.index)) co_return false;
      }
    }
  }
  if (!s.chunked()) co_return false;  // the close ends the body
  // A chunk of size zero ends the body and leaves the connection ready for the next request.
  static const std::string kLastChunk = "0\r\n\r\n";
  if (!co_await write(conn, kLastChunk, ex.index)) co_return false;
  co_return ex.keep_alive;
}

// --- ModelServer ---

ModelServer::ModelServer(ModelServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server thread uses the Impl, so it must be joined before impl_ is destroyed.
ModelServer::~ModelServer() { stop(); }

std::expected<void, std::string> ModelServer::start() { return impl_->start(); }

void ModelServer::stop() { impl_->stop(); }

std::uint16_t ModelServer::port() const {
  // The port is 0 until start has bound the listener, so ask for it, or for base_url, after start
  // has succeeded.
  std::lock_guard lock(impl_->lifecycle_mu);
  return impl_->port;
}

std::string ModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + impl_->options.base_path;
}

void ModelServer::push(Reply reply) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->script.push_back(std::make_shared<const Reply>(std::move(reply)));
  }
  impl_->changed.notify_all();
}

void ModelServer::push_unstreamed(Reply reply) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->unstreamed.push_back(std::make_shared<const Reply>(std::move(reply)));
  }
  impl_->changed.notify_all();
}

void ModelServer::push(std::vector<Reply> replies) {
  // The lock is taken anew for each reply, so a request may be served in between; the order of the
  // replies is kept.
  for (auto& reply : replies) push(std::move(reply));
}

void ModelServer::set_models(const nlohmann::ordered_json& listing) { set_models_reply(Reply::json(listing)); }

void ModelServer::set_context_size(std::optional<std::size_t> tokens) {
  std::lock_guard lock(impl_->mu);
  // Applies to chat requests recorded from now on; an empty value turns the check off.
  impl_->context_size = tokens;
}

void ModelServer::set_models_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  // A listing reply already being sent keeps its own reference, so replacing it here does not
  // disturb that transfer.
  impl_->models = std::make_shared<const Reply>(std::move(reply));
}

std::size_t ModelServer::remaining() const {
  std::lock_guard lock(impl_->mu);
  // Covers the script alone, not the replies queued for unstreamed requests. With a looping script
  // it is what is left of the current round.
  return impl_->script.size() - impl_->next_reply;
}

std::size_t ModelServer::exhausted_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exhausted;
}

std::vector<RecordedRequest> ModelServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so later requests do not change what the caller holds.
  return impl_->log;
}

std::vector<RecordedRequest> ModelServer::chat_requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& rec : impl_->log)
    if (rec.path == impl_->options.base_path + "/chat/completions") out.push_back(rec);
  return out;
}

bool ModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const std::vector<RecordedRequest>& log) { return log.size() >= count; }, timeout);
}

bool ModelServer::wait_for_chat_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const std::string chat_path = impl_->options.base_path + "/chat/completions";
  return wait_until(
      [&](const std::vector<RecordedRequest>& log) {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const RecordedRequest& r) {
                 return r.path == chat_path;
               })) >= count;
      },
      timeout);
}

bool ModelServer::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate runs with mu held: it must use the log it is given, because calling the server's
  // own readers would lock the same mutex again. It is checked before the first wait, after each
  // notification and once more at the timeout, and that last value is returned.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->log); });
}

}  // namespace mirvak::test_support
