// Chat requests, streamed replies, capture and capability discovery of the model client.
#include "adapters/openai_compat/openai_compat_provider.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "adapters/openai_compat/http_client.hpp"
#include "adapters/openai_compat/reasoning.hpp"
#include "adapters/openai_compat/request_body.hpp"
#include "adapters/openai_compat/response_capture.hpp"
#include "adapters/openai_compat/sse_reader.hpp"
#include "adapters/openai_compat/wire.hpp"
#include "kernel/async/async_notify.hpp"
#include "kernel/json/document.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::adapters::openai_compat {

namespace asio = boost::asio;
namespace model = kernel::model;
namespace ports = kernel::ports;
using model::ExchangeOutcome;
using ports::LlmError;

namespace {

// Goes into the captured request record that begin_capture hands to the recorder; it is not sent
// to the model server.
constexpr std::string_view kAdapter = "openai-compatible-v1";

// Opens the capture of one request before anything is sent. Three results are possible: an error
// when the recorder refuses, a null pointer when no recorder is installed, and a live capture
// otherwise. Callers therefore check the expected first and then test the pointer before each use.
std::expected<std::unique_ptr<ResponseCapture>, LlmError> begin_capture(
    const std::shared_ptr<ports::ModelExchangeRecorder>& recorder, const model::ExchangeContext& context,
    const std::string& body) {
  if (!recorder) return std::unique_ptr<ResponseCapture>();
  model::ExchangeRequest raw{std::string(kAdapter), "POST", "chat/completions", "application/json", body};
  auto id = recorder->begin_request(context, std::move(raw));
  // A recorder that cannot store the request stops the call here, so with a recorder installed no
  // request goes out unrecorded.
  if (!id) return std::unexpected(LlmError::internal("capture model request: " + id.error()));
  return std::make_unique<ResponseCapture>(recorder, std::move(*id));
}

// A model's malformed tool-call arguments stay in the history as written, but servers that parse every
// replayed call refuse the whole request over them, and the session could never call the model again.
// On the wire they become an empty object; the call's tool result already says what was wrong.
const model::ChatRequest& with_replayable_arguments(const model::ChatRequest& request,
                                                    std::optional<model::ChatRequest>& repaired) {
  auto malformed = [](const model::ToolCall& call) { return !kernel::json::parse(call.function.arguments); };
  const bool any = std::ranges::any_of(request.messages, [&](const model::Message& m) {
    return m.tool_calls && std::ranges::any_of(*m.tool_calls, malformed);
  });
  // The usual case costs no copy: the whole request is duplicated only when at least one call
  // needs mending.
  if (!any) return request;
  repaired = request;
  for (model::Message& m : repaired->messages) {
    if (!m.tool_calls) continue;
    for (model::ToolCall& call : *m.tool_calls) {
      // Only the arguments that fail to parse are replaced. With two calls, one holding {"a":1}
      // and one cut off at {"a":, the first keeps its text and the second becomes {}.
      if (malformed(call)) call.function.arguments = "{}";
    }
  }
  return *repaired;
}

// The model error of a transport failure: transient, unless trying again cannot mend it.
LlmError transport_failure(TransportError failure) {
  if (failure.permanent) return LlmError::permanent_unsent(std::move(failure.message));
  return LlmError::transient(std::move(failure.message));
}

// Reads the rest of a body, at most `max` bytes. Its caller owns the exchange and awaits the read at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<std::expected<std::string, TransportError>> read_body(HttpExchange& http, std::size_t max) {
  // Pieces are joined in arrival order until BodyEnd. Any failure discards what was gathered, so
  // the caller gets either the whole body or an error.
  std::string body;
  for (;;) {
    BodyPiece piece = co_await http.next_piece();
    if (auto* bytes = std::get_if<std::string>(&piece)) {
      // Checked before appending, so the buffer never grows past `max`. With max 10 and 8 bytes
      // held, a 2-byte piece fits exactly, while a 3-byte piece makes 11 and ends the read.
      if (body.size() + bytes->size() > max) {
        http.abort();
        // Neither `cancelled` nor `permanent` is set, so transport_failure turns an oversized body
        // into a transient error.
        co_return std::unexpected(TransportError{"response body exceeds " + std::to_string(max) + " bytes"});
      }
      body += *bytes;
    } else if (std::holds_alternative<BodyEnd>(piece)) {
      co_return body;
    } else {
      co_return std::unexpected(std::get<TransportError>(std::move(piece)));
    }
  }
}

// A 2xx answer whose body held no event-stream payload at all: an HTML page (a base_url that misses
// the API root) or an empty body. Named by what came back, never by its content.
LlmError no_event_stream(const HttpHead& head, std::uint64_t body_bytes) {
  // An HTML page of 512 bytes is described as (content type "text/html", 512 bytes); a reply
  // without the header says "no content type" instead.
  const std::string type = head.content_type ? "content type \"" + *head.content_type + "\"" : "no content type";
  return LlmError::permanent("the model server's reply holds no event stream (" + type + ", " +
                                 std::to_string(body_bytes) + " bytes); check that base_url names the API root",
                             head.status);
}

// The event stream of one reply: reads pieces as they are asked for, reports each to the capture.
class SseChatStream final : public ports::ChatStream {
  using AtHand = ports::StreamItemAtHand;

 public:
  SseChatStream(std::unique_ptr<HttpExchange> http, HttpHead head, std::unique_ptr<ResponseCapture> capture)
      : http_(std::move(http)), head_(std::move(head)), capture_(std::move(capture)) {}

  // Takes whatever try_next can settle without waiting and suspends only when that has nothing.
  // Bytes that complete no event send the loop round again, so one call may await several pieces.
  asio::awaitable<std::optional<ports::StreamItem>> next() override {
    for (;;) {
      if (auto at_hand = try_next()) co_return std::move(*at_hand);
      BodyPiece piece = co_await http_->next_piece();
      if (auto settled = consume(std::move(piece))) co_return std::move(*settled);
    }
  }

  // The result has two layers. An empty outer optional means the caller would have to wait; a
  // filled outer one with an empty inner one means the stream has ended; otherwise it holds a
  // chunk or an error. Once finished_ is set, further calls keep reporting the end.
  AtHand try_next() override {
    for (;;) {
      if (finished_) return AtHand{std::in_place};
      // Events already buffered come out before another piece is asked for, since one piece can
      // hold several. If a piece brings two chunks and the end marker, the first two calls return
      // the chunks and the third reports the end.
      if (auto payload = reader_.next()) {
        if (auto item = take(std::move(*payload), /*at_end=*/false)) return AtHand{std::in_place, std::move(item)};
        // Here take met the end marker and set finished_, so the next turn of the loop returns the
        // end.
        continue;
      }
      auto piece = http_->try_piece();
      if (!piece) return std::nullopt;
      if (auto settled = consume(std::move(*piece))) return settled;
    }
  }

  // When it is called, a wait in next() ends with a cancelled failure, which consume turns into
  // LlmError::cancelled and an aborted transfer.
  std::function<void()> waker() override { return http_->waker(); }

 private:
  // One piece of the body: the item or end it settles, or none when its bytes were only taken in.
  AtHand consume(BodyPiece piece) {
    if (auto* bytes = std::get_if<std::string>(&piece)) {
      if (capture_) {
        // The bytes are recorded before they are parsed, so no chunk is handed out whose bytes the
        // recorder refused. Such a refusal ends the stream with the recorder's error.
        if (auto r = capture_->record_chunk(*bytes); !r) return AtHand{std::in_place, end_with(std::move(r.error()))};
      }
      // Counted only for the message of no_event_stream.
      body_bytes_ += bytes->size();
      reader_.feed(*bytes);
      return std::nullopt;
    }
    if (std::holds_alternative<BodyEnd>(piece)) {
      // Set before take runs, so that if finish() still yields a last chunk, that chunk is
      // returned now and the following call reports the end.
      finished_ = true;
      auto last = reader_.finish();
      // A stream that delivered payloads may end without "[DONE]"; one that delivered none was
      // never an event stream, and must not pass for an empty answer.
      if (!last) last = saw_payload_ ? SsePayload{StreamEnd{}} : SsePayload{no_event_stream(head_, body_bytes_)};
      return AtHand{std::in_place, take(std::move(*last), /*at_end=*/true)};
    }
    auto& failure = std::get<TransportError>(piece);
    // Cancellation is kept apart from network failures, so the caller does not see it as a
    // transient error that invites another try.
    if (failure.cancelled) return AtHand{std::in_place, end_with(LlmError::cancelled())};
    finished_ = true;
    if (capture_) {
      // If the capture cannot note the failure, its own error is returned in place of the
      // transport error.
      if (auto r = capture_->fail("response_stream", ExchangeOutcome::transport_error); !r) {
        return AtHand{std::in_place, ports::StreamItem{std::unexpected(r.error())}};
      }
    }
    return AtHand{std::in_place, ports::StreamItem{std::unexpected(transport_failure(std::move(failure)))}};
  }

  // Ends the stream from this side: later calls report the end, and the transfer is aborted
  // because nobody will read the rest.
  std::optional<ports::StreamItem> end_with(LlmError error) {
    finished_ = true;
    http_->abort();
    return ports::StreamItem{std::unexpected(std::move(error))};
  }

  // The item for one payload; none when the stream simply ends (or, before the end, never).
  std::optional<ports::StreamItem> take(SsePayload payload, bool at_end) {
    saw_payload_ = true;
    if (std::holds_alternative<StreamEnd>(payload)) {
      finished_ = true;
      // Released rather than aborted: the reply is complete, so draining what little is left lets
      // the connection serve the next request.
      http_->release();
      if (capture_) {
        if (auto r = capture_->complete(ExchangeOutcome::completed); !r)
          return ports::StreamItem{std::unexpected(r.error())};
      }
      return std::nullopt;
    }
    if (auto* error = std::get_if<LlmError>(&payload)) {
      finished_ = true;
      // After an error payload the rest of the body is of no use, so the connection is dropped
      // instead of drained.
      http_->abort();
      if (capture_) {
        if (auto r = capture_->complete(ExchangeOutcome::parse_error); !r)
          return ports::StreamItem{std::unexpected(r.error())};
      }
      return ports::StreamItem{std::unexpected(std::move(*error))};
    }
    // No end marker will follow this chunk, so the capture has to be completed here.
    if (at_end && capture_) {
      if (auto r = capture_->complete(ExchangeOutcome::completed); !r)
        return ports::StreamItem{std::unexpected(r.error())};
    }
    return ports::StreamItem{std::get<ports::StreamChunk>(std::move(payload))};
  }

  std::unique_ptr<HttpExchange> http_;
  HttpHead head_;
  std::unique_ptr<ResponseCapture> capture_;
  SseEventReader reader_;
  // Together with saw_payload_, this tells a stream that merely lacks its end marker from a reply
  // that was never an event stream.
  std::uint64_t body_bytes_ = 0;
  bool saw_payload_ = false;
  bool finished_ = false;
};

}  // namespace

/// One discovery of one model, shared by every caller waiting for it. The discovery may end after a
/// waiter gave up or after its scheduler is gone (an interrupted run): the kernel's notifier allows both.
struct SharedDiscovery {
  // Guards `result`, which the discovery job writes on a pool thread while waiters read it from
  // their own tasks.
  std::mutex m;
  std::optional<ModelContextProfile> result;
  kernel::async::AsyncNotify done;

  // The profile is stored before the notification, so a woken waiter finds it.
  void set(ModelContextProfile profile) {
    {
      std::lock_guard lock(m);
      result = std::move(profile);
    }
    done.notify();
  }

  // The result is checked before each wait, so a caller that arrives after `set` returns at once.
  // Each waiter that gets the result notifies again, and one `set` thereby reaches all waiters one
  // after another.
  asio::awaitable<std::optional<ModelContextProfile>> wait() {
    for (;;) {
      {
        std::lock_guard lock(m);
        if (result) {
          done.notify();  // passed on to the next waiter, if any
          co_return result;
        }
      }
      try {
        co_await done.wait();
      } catch (const boost::system::system_error&) {
        std::lock_guard lock(m);
        // This waiter may have used up a wake-up just as it was cancelled; without passing it on,
        // the others could sleep on although the result is there.
        if (result) done.notify();
        co_return std::nullopt;  // the waiting task was cancelled
      }
    }
  }
};

// The provider must be owned by a shared_ptr, as it is here, because prepare_model and the send
// methods call shared_from_this.
std::expected<std::shared_ptr<OpenAiCompatProvider>, LlmError> OpenAiCompatProvider::create(
    std::string base_url, std::string api_key, std::chrono::milliseconds read_timeout,
    std::optional<kernel::async::BlockingHandle> pool) {
  auto client = HttpClient::create(std::move(pool));
  if (!client) return std::unexpected(LlmError::transient(client.error()));
  return std::shared_ptr<OpenAiCompatProvider>(
      new OpenAiCompatProvider(std::move(base_url), std::move(api_key), read_timeout, std::move(*client)));
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string base_url, std::string api_key,
                                           std::chrono::milliseconds read_timeout, std::shared_ptr<HttpClient> client)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      read_timeout_(read_timeout),
      client_(std::move(client)),
      bodies_(std::make_shared<RequestBodyWriter>()) {}

OpenAiCompatProvider& OpenAiCompatProvider::with_reasoning_effort(std::optional<std::string> effort) {
  reasoning_effort_ = std::move(effort);
  return *this;
}

// The session id is used only by chat and chat_stream, which build their own exchange context; the
// variants with a context use the one they are given. A null recorder turns capture off.
OpenAiCompatProvider& OpenAiCompatProvider::with_exchange_recorder(
    std::shared_ptr<ports::ModelExchangeRecorder> recorder, std::string session_id) {
  exchange_recorder_ = std::move(recorder);
  exchange_session_id_ = std::move(session_id);
  return *this;
}

// The copy shares the HTTP client and so its connections, but starts with an empty profile cache:
// until prepare_model runs on the copy, its requests use a default profile.
std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::without_exchange_recorder() const {
  std::shared_ptr<OpenAiCompatProvider> copy(new OpenAiCompatProvider(base_url_, api_key_, read_timeout_, client_));
  copy->reasoning_effort_ = reasoning_effort_;
  copy->generation_limits_ = generation_limits_;
  return copy;
}

// The API key takes no part, so two providers that differ only in their key have the same
// identity.
ports::ProviderContextIdentity OpenAiCompatProvider::context_identity() const {
  ports::ProviderContextIdentity identity;
  identity.adapter_id = default_adapter_id();
  identity.endpoint_class_digest = endpoint_class_digest(base_url_);
  identity.request_options_digest = request_options_digest(reasoning_effort_);
  return identity;
}

std::string OpenAiCompatProvider::chat_url() const { return trim_base_url(base_url_) + "/chat/completions"; }

std::vector<std::string> OpenAiCompatProvider::request_headers(bool json_body) const {
  std::vector<std::string> headers{"Authorization: Bearer " + api_key_};
  if (json_body) headers.emplace_back("Content-Type: application/json");
  return headers;
}

std::expected<model::ExchangeContext, LlmError> OpenAiCompatProvider::standalone_exchange_context(
    const model::ChatRequest& request) const {
  // Without a recorder the context is never stored, so a fixed placeholder serves as the session.
  if (!exchange_recorder_) return model::ExchangeContext::standalone("uncaptured", request.model);
  if (!exchange_session_id_)
    return std::unexpected(LlmError::internal("model exchange recorder has no session identity"));
  return model::ExchangeContext::standalone(*exchange_session_id_, request.model);
}

// Takes one of two routes. A request that needs neither reasoning history nor a reasoning effort
// is serialized directly; any other goes through the body writer, which can add those fields.
// Streaming requests always take the second route.
std::expected<std::string, LlmError> OpenAiCompatProvider::serialize_chat_request(
    const model::ChatRequest& request, const ModelContextProfile& profile) const {
  if (!profile.preserves_reasoning_history() && !reasoning_effort_) {
    // Declared outside the call because the serialized reference may point into it.
    std::optional<model::ChatRequest> repaired;
    auto text = kernel::json::to_json(with_replayable_arguments(request, repaired));
    if (!text) return std::unexpected(LlmError::internal("serialize chat request: " + text.error().message));
    return std::move(*text);
  }
  return serialize_value_route(request, profile, /*stream=*/false);
}

std::expected<std::string, LlmError> OpenAiCompatProvider::serialize_stream_chat_request(
    const model::ChatRequest& request, const ModelContextProfile& profile) const {
  return serialize_value_route(request, profile, /*stream=*/true);
}

std::expected<std::string, LlmError> OpenAiCompatProvider::serialize_value_route(const model::ChatRequest& request,
                                                                                 const ModelContextProfile& profile,
                                                                                 bool stream) const {
  BodyExtras extras;
  extras.stream = stream;
  // Set only for profiles that preserve reasoning history, as the inverse of the request's wish:
  // replay_reasoning false gives drop_thinking true. For other profiles it keeps its default.
  if (profile.preserves_reasoning_history()) extras.drop_thinking = !request.replay_reasoning;
  extras.reasoning_effort = reasoning_effort_;
  auto body = bodies_->write(request, extras);
  if (!body) return std::unexpected(LlmError::internal("serialize chat request: " + body.error()));
  return std::move(*body);
}

// Ignores the entry's age, so a stale profile still serves the chat calls, which never wait for a
// discovery. A model not yet looked up gets a default profile.
ModelContextProfile OpenAiCompatProvider::cached_model_context_profile(const std::string& model) const {
  std::lock_guard lock(cache_mutex_);
  if (auto it = profiles_.find(model); it != profiles_.end()) return it->second.profile;
  return ModelContextProfile{};
}

// The caller must hold cache_mutex_; this method does not take it.
std::optional<ModelContextProfile> OpenAiCompatProvider::fresh_profile_locked(const std::string& model) const {
  auto it = profiles_.find(model);
  if (it == profiles_.end() || !capability_cache_entry_is_fresh(it->second, std::chrono::steady_clock::now())) {
    return std::nullopt;
  }
  return it->second.profile;
}

// Never starts or awaits a discovery: an empty result means that prepare_model would have to run
// one or join one.
std::optional<ModelContextProfile> OpenAiCompatProvider::ready_model_profile(std::string_view model) const {
  std::lock_guard lock(cache_mutex_);
  return fresh_profile_locked(std::string(model));
}

// Returns a fresh cached profile at once, joins a discovery already running for the model, or
// starts one. A failed look-up is not an error here but a profile marked unavailable or invalid;
// the only error is the caller's own cancellation.
asio::awaitable<std::expected<ModelContextProfile, LlmError>> OpenAiCompatProvider::prepare_model(std::string model) {
  auto self = shared_from_this();
  std::shared_ptr<SharedDiscovery> discovery;
  {
    // One lock covers the cache check, the in-flight look-up and the insertion. Were it released
    // in between, two tasks could both start a discovery for the same model.
    std::lock_guard lock(cache_mutex_);
    if (auto fresh = fresh_profile_locked(model)) co_return std::move(*fresh);
    if (auto it = in_flight_.find(model); it != in_flight_.end()) {
      discovery = it->second;
    } else {
      discovery = std::make_shared<SharedDiscovery>();
      in_flight_.emplace(model, discovery);
      // The discovery finishes and is stored even when every waiter gives up.
      HttpRequest rq{"GET", trim_base_url(base_url_) + "/models", request_headers(false),
                     {},    std::chrono::milliseconds(0),         std::chrono::milliseconds(kDiscoveryTimeLimit)};
      // The job holds the provider weakly so that a queued discovery does not prolong its life,
      // but holds the client strongly because the transfer needs it.
      std::weak_ptr<OpenAiCompatProvider> weak = self;
      const bool posted = client_->post_blocking([client = client_, rq = std::move(rq), model, discovery,
                                                  weak]() mutable {
        ModelContextProfile profile;
        auto reply = client->perform(std::move(rq), kMaxReplyBytes);
        // Transport failures, an oversized listing and any status outside 200 to 299 all count as
        // unavailable; a 2xx reply that is not JSON counts as invalid.
        if (!reply || reply->first.status < 200 || reply->first.status > 299) {
          profile = profile_with_resolution(ProfileResolution::unavailable);
        } else if (auto listing = kernel::json::parse_value(reply->second); !listing) {
          profile = profile_with_resolution(ProfileResolution::invalid);
        } else {
          profile = model_context_profile_from_document(model, *listing);
        }
        if (auto provider = weak.lock()) {
          std::lock_guard lock(provider->cache_mutex_);
          // Failed look-ups are stored as well, so they too answer later calls for as long as
          // capability_cache_entry_is_fresh accepts them.
          provider->profiles_[model] = CapabilityCacheEntry{profile, std::chrono::steady_clock::now()};
          // The entry is removed only if it is still this discovery, so a newer one for the same
          // model is left alone.
          if (auto it = provider->in_flight_.find(model); it != provider->in_flight_.end() && it->second == discovery) {
            provider->in_flight_.erase(it);
          }
        }
        // Waiters are woken after the cache is filled and the in-flight entry is gone, so a caller
        // that asks again at once finds the stored profile.
        discovery->set(std::move(profile));
      });
      // The pool has shut down and the job will never run. Waiters still get an answer, but
      // nothing is cached, so the next call tries again.
      if (!posted) {
        in_flight_.erase(model);
        discovery->set(profile_with_resolution(ProfileResolution::unavailable));
      }
    }
  }
  // Awaited after the lock's scope has closed, since the job needs cache_mutex_ to store its
  // result.
  auto profile = co_await discovery->wait();
  if (!profile) co_return std::unexpected(LlmError::cancelled());
  co_return *profile;
}

asio::awaitable<ports::ChatResult> OpenAiCompatProvider::chat(model::ChatRequest request) {
  auto context = standalone_exchange_context(request);
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return co_await send_chat_request(std::move(request), std::move(*context));
}

asio::awaitable<ports::ChatResult> OpenAiCompatProvider::chat_with_context(model::ChatRequest request,
                                                                           model::ExchangeContext context) {
  co_return co_await send_chat_request(std::move(request), std::move(context));
}

asio::awaitable<ports::StreamResult> OpenAiCompatProvider::chat_stream(model::ChatRequest request) {
  auto context = standalone_exchange_context(request);
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return co_await send_stream_request(std::move(request), std::move(*context), std::nullopt);
}

asio::awaitable<ports::StreamResult> OpenAiCompatProvider::chat_stream_with_context(model::ChatRequest request,
                                                                                    model::ExchangeContext context) {
  co_return co_await send_stream_request(std::move(request), std::move(context), std::nullopt);
}

// The given profile replaces the cache look-up for both writing the request and normalizing the
// reply, so a change in the cache meanwhile cannot affect this call.
asio::awaitable<ports::StreamResult> OpenAiCompatProvider::chat_stream_prepared_with_context(
    model::ChatRequest request, model::ExchangeContext context, ModelContextProfile profile) {
  co_return co_await send_stream_request(std::move(request), std::move(context), std::move(profile));
}

// A transfer whose head has arrived and whose body is still unread. Whoever takes it must read or
// drop the body and give the capture its outcome.
struct OpenAiCompatProvider::OpenedExchange {
  std::unique_ptr<HttpExchange> http;
  HttpHead head;
  /// Absent when no exchange recorder is installed.
  std::unique_ptr<ResponseCapture> capture;
};

// The common first half of buffered and streamed calls: opens the capture, starts the transfer and
// waits for the head. Any HTTP status counts as success here; the callers judge it.
asio::awaitable<std::expected<OpenAiCompatProvider::OpenedExchange, LlmError>> OpenAiCompatProvider::open_exchange(
    std::string body, model::ExchangeContext context) {
  auto capture = begin_capture(exchange_recorder_, context, body);
  if (!capture) co_return std::unexpected(std::move(capture.error()));
  std::unique_ptr<ResponseCapture> cap = std::move(*capture);

  // Only the wait between bytes is limited. The total limit stays at zero, so a long reply may go
  // on as long as data keeps arriving.
  auto http = client_->start(HttpRequest{"POST", chat_url(), request_headers(true), std::move(body), read_timeout_});
  auto head = co_await http->head();
  if (!head) {
    if (head.error().cancelled) co_return std::unexpected(LlmError::cancelled());
    if (cap) {
      if (auto r = cap->fail("request_send", ExchangeOutcome::transport_error); !r)
        co_return std::unexpected(r.error());
    }
    co_return std::unexpected(transport_failure(std::move(head.error())));
  }
  if (cap) cap->set_status(head->status);
  co_return OpenedExchange{std::move(http), std::move(*head), std::move(cap)};
}

// Reads the whole reply before parsing it. The profile is fetched once and used both to write the
// request and to normalize the reply.
asio::awaitable<ports::ChatResult> OpenAiCompatProvider::send_chat_request(model::ChatRequest request,
                                                                           model::ExchangeContext context) {
  // Keeps the provider alive across the awaits, even if its last outside owner lets go meanwhile.
  auto self = shared_from_this();
  const ModelContextProfile profile = cached_model_context_profile(request.model);
  auto body = serialize_chat_request(request, profile);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto opening = open_exchange(std::move(*body), std::move(context));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<HttpExchange> http = std::move(opened->http);
  std::unique_ptr<ResponseCapture> cap = std::move(opened->capture);
  const HttpHead* head = &opened->head;
  auto bytes = co_await read_body(*http, kMaxReplyBytes);
  if (!bytes) {
    if (bytes.error().cancelled) co_return std::unexpected(LlmError::cancelled());
    if (cap) {
      if (auto r = cap->fail("response_read", ExchangeOutcome::transport_error); !r)
        co_return std::unexpected(r.error());
    }
    co_return std::unexpected(transport_failure(std::move(bytes.error())));
  }
  if (cap) {
    // The capture gets the bytes as received; only the parser sees the text with invalid UTF-8
    // replaced.
    if (auto r = cap->record_chunk(*bytes); !r) co_return std::unexpected(r.error());
  }
  const std::string text = kernel::text::utf8_lossy(*bytes);
  const std::optional<std::string_view> retry_after =
      head->retry_after ? std::optional<std::string_view>(*head->retry_after) : std::nullopt;
  auto result = parse_chat_response_text(head->status, retry_after, text);
  if (!result) result = std::unexpected(with_context_size_advice(std::move(result.error()), text));
  if (cap) {
    // The status is judged before the parse result: a 500 with an unreadable body is http_error, a
    // 200 with the same body is parse_error.
    const bool ok_status = head->status >= 200 && head->status <= 299;
    const ExchangeOutcome outcome = !ok_status ? ExchangeOutcome::http_error
                                    : !result  ? ExchangeOutcome::parse_error
                                               : ExchangeOutcome::completed;
    if (auto r = cap->complete(outcome); !r) co_return std::unexpected(r.error());
  }
  // Runs after the capture is completed and changes only the result handed to the caller.
  if (result) normalize_buffered_reasoning(*result, profile, request.replay_reasoning);
  co_return result;
}

// A 2xx reply becomes a stream that reads its body on demand; any other status is read to its end
// and returned as an error.
asio::awaitable<ports::StreamResult> OpenAiCompatProvider::send_stream_request(
    model::ChatRequest request, model::ExchangeContext context, std::optional<ModelContextProfile> given) {
  auto self = shared_from_this();
  const ModelContextProfile profile = given ? *given : cached_model_context_profile(request.model);
  auto body = serialize_stream_chat_request(request, profile);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto opening = open_exchange(std::move(*body), std::move(context));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<HttpExchange> http = std::move(opened->http);
  std::unique_ptr<ResponseCapture> cap = std::move(opened->capture);
  const HttpHead* head = &opened->head;
  if (head->status >= 200 && head->status <= 299) {
    // The transfer and the capture now belong to the stream, which settles both as it is read.
    std::unique_ptr<ports::ChatStream> stream = std::make_unique<SseChatStream>(std::move(http), *head, std::move(cap));
    co_return normalize_reasoning_stream(std::move(stream), profile, request.replay_reasoning);
  }
  auto bytes = co_await read_body(*http, kMaxReplyBytes);
  if (!bytes && bytes.error().cancelled) co_return std::unexpected(LlmError::cancelled());
  // If the error body cannot be read or is too long, an empty text stands in, and the error is
  // still classified from the status and Retry-After.
  const std::string raw = bytes ? std::move(*bytes) : std::string();
  if (cap) {
    if (auto r = cap->record_chunk(raw); !r) co_return std::unexpected(r.error());
    if (auto r = cap->complete(ExchangeOutcome::http_error); !r) co_return std::unexpected(r.error());
  }
  const std::optional<std::string_view> retry_after =
      head->retry_after ? std::optional<std::string_view>(*head->retry_after) : std::nullopt;
  const std::string text = kernel::text::utf8_lossy(raw);
  co_return std::unexpected(with_context_size_advice(classify_http_error_reply(head->status, retry_after, text), text));
}

// Adds advice only when the reply text is recognized as a context-size refusal, weighing it
// against the configured context window; any other error passes through unchanged.
LlmError OpenAiCompatProvider::with_context_size_advice(LlmError error, std::string_view body_text) const {
  const auto refusal = context_size_refusal(body_text);
  if (!refusal) return error;
  return std::move(error).with_advice(context_size_advice(*refusal, generation_limits_.context_window_tokens));
}

}  // namespace mirvak::adapters::openai_compat
