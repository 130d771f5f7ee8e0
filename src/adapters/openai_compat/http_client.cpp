// libcurl transfers on a blocking thread, one multi handle each so an abort can wake them at once.
#include "adapters/openai_compat/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/system/system_error.hpp>
#include <curl/curl.h>

#include "kernel/async/async_notify.hpp"

namespace mirvak::adapters::openai_compat {

namespace asio = boost::asio;

namespace {

constexpr long kConnectTimeoutMs = 15'000;

// The failures that the same request would meet again however often it was tried.
bool cannot_mend(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}
// Bytes queued for a slow reader before the transfer pauses; it resumes below half of this.
constexpr std::size_t kQueueHighWater = 1u << 20;
constexpr int kPollMs = 100;
// A reader that was woken this recently is woken again only once this much time has passed since,
// with every piece that came in between: a model streaming a token a millisecond then costs a
// hand-off per thirty-odd tokens, not one each, and the engine writes each such burst of deltas with
// one sync. Text then comes out at up to 30 updates a second; the first piece after a quiet spell
// goes at once, so a model slower than that is shown token by token.
constexpr auto kWakeInterval = std::chrono::milliseconds(32);
// A released stream usually ends microseconds after its last event; a new transfer waits this long
// for it so the connection goes back to the cache first and is reused rather than a second one opened.
constexpr auto kLingerWait = std::chrono::milliseconds(250);

// Transfers of clients made without the program's blocking pool (tests, tools). A transfer
// holds its thread for its whole life.
kernel::async::BlockingHandle fallback_pool() {
  static kernel::async::BlockingPool pool(16);
  return pool.handle();
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim_blanks(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

constexpr std::size_t kMaxContentTypeBytes = 128;

// A header value without surrounding blanks; none unless it is visible ASCII (tabs allowed).
std::optional<std::string> visible_header_value(std::string_view raw) {
  std::string value = trim_blanks(raw);
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || u == '\t';
  });
  if (!visible) return std::nullopt;
  return value;
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Released transfers still reading the end of their body.
  std::mutex linger_m;
  std::condition_variable linger_cv;
  int lingering = 0;

  void wait_for_lingering() {
    std::unique_lock lock(linger_m);
    linger_cv.wait_for(lock, kLingerWait, [&] { return lingering == 0; });
  }
  void linger_ended() {
    {
      std::lock_guard lock(linger_m);
      --lingering;
    }
    linger_cv.notify_all();
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

struct HttpExchange::State {
  std::shared_ptr<HttpClient::Shared> client;
  HttpRequest request;

  std::mutex m;
  kernel::async::AsyncNotify wake;
  bool head_ready = false;
  HttpHead head;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool done = false;
  std::optional<std::string> error;
  bool error_permanent = false;  // see TransportError::permanent
  bool aborted = false;
  bool woken = false;  // the reader was asked to stop waiting
  bool paused = false;
  bool want_resume = false;
  bool discard = false;  // released: drop the rest of the body until the deadline
  bool counted_lingering = false;
  std::chrono::steady_clock::time_point discard_deadline;
  CURLM* multi = nullptr;  // valid while the transfer runs; used only to wake it

  // Producer-only.
  long line_status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> content_type;
  std::chrono::steady_clock::time_point last_activity;

  // Body pieces not yet announced to the reader, and when it was last woken for some.
  bool wake_pending = false;
  std::chrono::steady_clock::time_point last_wake;
  // How many pieces at the front of `pieces` the reader was woken for. Only those are handed over:
  // a reader that comes back while pieces are still arriving waits for the next wake, so each burst
  // holds what arrived in one interval, not what arrived while the reader was busy with the last.
  std::size_t announced = 0;

  // Call with `m` held.
  void notify_locked() { wake.notify(); }
};

namespace {

using State = HttpExchange::State;

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  st->last_activity = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    st->retry_after.reset();
    st->content_type.reset();
    const auto space = line.find(' ');
    st->line_status = 0;
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
      st->line_status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (st->line_status >= 200) {
      std::lock_guard lock(st->m);
      if (!st->head_ready) {
        st->head_ready = true;
        st->head.status = static_cast<std::uint16_t>(std::clamp<long>(st->line_status, 0, 65535));
        st->head.retry_after = st->retry_after;
        st->head.content_type = st->content_type;
        st->notify_locked();
      }
    }
    return n;
  }
  if (iequals_prefix(line, "retry-after:")) {
    st->retry_after = visible_header_value(line.substr(std::strlen("retry-after:")));
  } else if (iequals_prefix(line, "content-type:")) {
    // Only ever named in an error text, so a bounded piece is enough.
    st->content_type = visible_header_value(line.substr(std::strlen("content-type:")));
    if (st->content_type && st->content_type->size() > kMaxContentTypeBytes)
      st->content_type->resize(kMaxContentTypeBytes);
  }
  return n;
}

// Call with `st.m` held: whether a reader waiting for the pieces at hand is woken now (and, if so,
// counts it as woken); otherwise the transfer loop wakes it when the interval has passed.
bool take_piece_wake(State& st, std::chrono::steady_clock::time_point now) {
  if (now - st.last_wake < kWakeInterval) {
    st.wake_pending = true;
    return false;
  }
  st.wake_pending = false;
  st.last_wake = now;
  st.announced = st.pieces.size();
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  const std::size_t n = size * count;
  std::unique_lock lock(st->m);
  if (st->aborted) return 0;  // makes curl stop with a write error
  if (st->discard) return n;
  if (st->queued >= kQueueHighWater) {
    st->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes and hands them again after resuming
  }
  const auto now = std::chrono::steady_clock::now();
  st->last_activity = now;
  if (n == 0) return 0;
  st->pieces.emplace_back(data, n);
  st->queued += n;
  const bool wake = take_piece_wake(*st, now);
  lock.unlock();
  // Woken outside the lock: the reader's first step is to take that lock.
  if (wake) st->wake.notify();
  return n;
}

void run_transfer(const std::shared_ptr<State>& st, const std::function<void(State&)>& drain = {}) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  std::optional<std::string> error;
  bool permanent = false;

  auto finish = [&] {
    {
      std::lock_guard lock(st->m);
      st->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
    bool was_lingering = false;
    {
      std::lock_guard lock(st->m);
      st->done = true;
      st->announced = st->pieces.size();
      was_lingering = std::exchange(st->counted_lingering, false);
      if (error) {
        st->error = std::move(error);
        st->error_permanent = permanent;
      } else if (!st->head_ready) {
        st->head_ready = true;
        st->head.status = static_cast<std::uint16_t>(std::clamp<long>(st->line_status, 0, 65535));
        st->head.content_type = st->content_type;
      }
      st->notify_locked();
    }
    // The connection is back in the cache by now.
    if (was_lingering) st->client->linger_ended();
  };

  if (!easy || !multi) {
    error = "cannot create an HTTP transfer";
    finish();
    return;
  }
  st->client->wait_for_lingering();
  const HttpRequest& rq = st->request;
  for (const std::string& h : rq.headers) headers = curl_slist_append(headers, h.c_str());
  // Large bodies would otherwise wait for a "100 Continue" the server may never send.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, st->client->share);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (rq.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.total_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, st.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, st.get());
  if (rq.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, rq.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  st->last_activity = std::chrono::steady_clock::now();
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(st->m);
    if (st->aborted) {
      error = "request aborted";
      finish();
      return;
    }
    st->multi = multi;
  }

  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (drain) {
      std::lock_guard lock(st->m);
      drain(*st);
    }
    if (mc != CURLM_OK) {
      error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLcode result = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result != CURLE_OK) {
        error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        permanent = cannot_mend(result);
      }
      break;
    }
    bool resume = false;
    bool paused = false;
    {
      std::lock_guard lock(st->m);
      if (st->aborted || (st->discard && std::chrono::steady_clock::now() > st->discard_deadline)) {
        error = "request aborted";
        break;
      }
      if (st->want_resume) {
        st->want_resume = false;
        if (st->paused) {
          st->paused = false;
          resume = true;
        }
      }
      paused = st->paused;
    }
    if (resume) {
      st->last_activity = std::chrono::steady_clock::now();
      curl_easy_pause(easy, CURLPAUSE_CONT);
      continue;
    }
    if (rq.read_timeout.count() > 0 && !paused) {
      const auto idle = std::chrono::steady_clock::now() - st->last_activity;
      if (idle >= rq.read_timeout) {
        error = "operation timed out: no data received for " + std::to_string(rq.read_timeout.count()) + " ms";
        break;
      }
    }
    int wait_ms = kPollMs;
    bool wake = false;
    {
      std::lock_guard lock(st->m);
      if (st->wake_pending) {
        const auto now = std::chrono::steady_clock::now();
        const auto due = st->last_wake + kWakeInterval;
        if (now >= due) {
          wake = take_piece_wake(*st, now);
        } else {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
          wait_ms = static_cast<int>(std::min<std::int64_t>(kPollMs, left));
        }
      }
    }
    if (wake) {
      st->wake.notify();
      continue;
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  finish();
}

}  // namespace

void set_up_http_transport() { global_init(); }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    std::optional<kernel::async::BlockingHandle> pool) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(std::string("cannot create the HTTP connection pool"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return std::unexpected(std::string(curl_share_strerror(code)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), pool ? std::move(*pool) : fallback_pool()));
}

HttpClient::~HttpClient() = default;

bool HttpClient::post_blocking(std::function<void()> work) const { return pool_.submit(std::move(work)); }

std::expected<std::pair<HttpHead, std::string>, TransportError> HttpClient::perform(HttpRequest request,
                                                                                    std::size_t max_body) {
  auto st = std::make_shared<State>();
  st->client = shared_;
  st->request = std::move(request);
  // The queue bound pauses a transfer for a reader; here the reader is this thread, so drain as we go.
  std::string body;
  bool too_large = false;
  run_transfer(st, [&](State& s) {
    // Called with s.m held after each body piece.
    while (!s.pieces.empty()) {
      if (body.size() + s.pieces.front().size() > max_body) {
        too_large = true;
        s.aborted = true;
      } else {
        body += s.pieces.front();
      }
      s.queued -= s.pieces.front().size();
      s.pieces.pop_front();
    }
    s.announced = 0;
    if (s.paused) s.want_resume = true;
  });
  std::lock_guard lock(st->m);
  if (too_large) return std::unexpected(TransportError{"response body exceeds " + std::to_string(max_body) + " bytes"});
  if (st->error) return std::unexpected(TransportError{*st->error, false, st->error_permanent});
  return std::pair{st->head, std::move(body)};
}

std::unique_ptr<HttpExchange> HttpClient::start(HttpRequest request) {
  auto st = std::make_shared<State>();
  st->client = shared_;
  st->request = std::move(request);
  if (!pool_.submit([st] { run_transfer(st); })) {
    std::lock_guard lock(st->m);
    st->done = true;
    st->error = "blocking pool has shut down";
  }
  return std::make_unique<HttpExchange>(std::move(st));
}

HttpExchange::HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpExchange::~HttpExchange() {
  if (!released_) abort();
}

void HttpExchange::abort() {
  std::lock_guard lock(state_->m);
  if (state_->done || state_->aborted) return;
  state_->aborted = true;
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

void HttpExchange::release() {
  constexpr auto kGrace = std::chrono::seconds(2);
  released_ = true;
  std::lock_guard lock(state_->m);
  if (state_->done || state_->aborted) return;
  state_->discard = true;
  if (!state_->counted_lingering) {
    state_->counted_lingering = true;
    std::lock_guard linger(state_->client->linger_m);
    ++state_->client->lingering;
  }
  state_->discard_deadline = std::chrono::steady_clock::now() + kGrace;
  state_->pieces.clear();
  state_->announced = 0;
  state_->queued = 0;
  if (state_->paused) state_->want_resume = true;
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

asio::awaitable<bool> HttpExchange::wait() {
  try {
    co_await state_->wake.wait();
  } catch (const boost::system::system_error&) {
    co_return false;  // the waiting task was cancelled
  }
  co_return true;
}

asio::awaitable<std::expected<HttpHead, TransportError>> HttpExchange::head() {
  for (;;) {
    {
      std::lock_guard lock(state_->m);
      if (state_->head_ready) co_return state_->head;
      if (state_->done) {
        co_return std::unexpected(
            TransportError{state_->error.value_or("no response"), false, state_->error_permanent});
      }
    }
    if (!co_await wait()) co_return std::unexpected(TransportError{"request cancelled", true});
  }
}

std::optional<BodyPiece> HttpExchange::try_piece() {
  std::lock_guard lock(state_->m);
  if (state_->announced > 0) {
    --state_->announced;
    std::string piece = std::move(state_->pieces.front());
    state_->pieces.pop_front();
    state_->queued -= piece.size();
    if (state_->paused && state_->queued < kQueueHighWater / 2 && !state_->want_resume) {
      state_->want_resume = true;
      if (state_->multi) curl_multi_wakeup(state_->multi);
    }
    return BodyPiece{std::move(piece)};
  }
  if (state_->done) {
    if (state_->error) return BodyPiece{TransportError{*state_->error, false, state_->error_permanent}};
    return BodyPiece{BodyEnd{}};
  }
  return std::nullopt;
}

std::function<void()> HttpExchange::waker() const {
  return [state = state_] {
    std::lock_guard lock(state->m);
    state->woken = true;
    state->notify_locked();
  };
}

asio::awaitable<BodyPiece> HttpExchange::next_piece() {
  for (;;) {
    if (auto piece = try_piece()) co_return std::move(*piece);
    {
      std::lock_guard lock(state_->m);
      if (state_->woken) co_return BodyPiece{TransportError{"request cancelled", true}};
    }
    if (!co_await wait()) co_return BodyPiece{TransportError{"request cancelled", true}};
  }
}

}  // namespace mirvak::adapters::openai_compat
