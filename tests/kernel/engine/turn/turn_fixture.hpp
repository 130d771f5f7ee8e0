// Fakes for turn tests: a scripted model behind the provider port, a recording sink and runner, and
// a context wired to them and to the shared in-memory journal, event store and clock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/model/envelope.hpp"
#include "kernel/async/async_notify.hpp"
#include "kernel/async/broadcast.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/success_fixed_window.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "support/memory_event_store.hpp"
#include "support/test_clocks.hpp"

namespace mirvak::kernel::engine::testing {

/// One scripted attempt: an error when the stream is asked for, or stream items (deltas or an error
/// item). With `cancel_then_hang` the stream, after its items, cancels the token and never ends. With
/// `gate` the stream gives its first item only once the gate is notified. With `at_hand` every item and
/// the end are at hand (`try_next` gives them), and it counts the items taken that way; taking item
/// number `cancel_as_taken` at hand also cancels the `cancel_then_hang` token. With `wakes` the stream
/// has a waker, which counts its calls there and ends the hang with a cancellation error item.
struct ScriptedAttempt {
  std::optional<ports::LlmError> start_error;
  std::vector<ports::StreamItem> items;
  std::optional<async::CancellationToken> cancel_then_hang;
  std::shared_ptr<async::AsyncNotify> gate = nullptr;
  std::shared_ptr<std::size_t> at_hand = nullptr;
  std::optional<std::size_t> cancel_as_taken;
  std::shared_ptr<std::atomic<std::size_t>> wakes = nullptr;
};

inline ports::ResponseDelta text_delta(std::string text) {
  ports::ResponseDelta d;
  d.content = std::move(text);
  return d;
}
inline ports::ResponseDelta finish_delta(std::string reason, std::optional<model::TokenUsage> usage = std::nullopt) {
  ports::ResponseDelta d;
  d.finish_reason = std::move(reason);
  d.usage = usage;
  return d;
}
inline ports::ResponseDelta call_delta(std::uint32_t index, std::string id, std::string name, std::string args) {
  ports::ResponseDelta d;
  d.tool_calls = std::vector<ports::ToolCallDelta>{ports::ToolCallDelta{
      index, std::move(id), std::nullopt, ports::ToolCallFunctionDelta{std::move(name), std::move(args)}}};
  return d;
}
inline ScriptedAttempt answer(std::string text, std::string finish = "stop") {
  return ScriptedAttempt{std::nullopt, {text_delta(std::move(text)), finish_delta(std::move(finish))}, std::nullopt};
}
inline ScriptedAttempt failing(ports::LlmError error) { return ScriptedAttempt{std::move(error), {}, std::nullopt}; }

class ScriptedStream final : public ports::ChatStream {
 public:
  explicit ScriptedStream(ScriptedAttempt attempt) : attempt_(std::move(attempt)) {}
  boost::asio::awaitable<std::optional<ports::StreamItem>> next() override {
    if (pos_ == 0 && attempt_.gate) {
      auto opening = attempt_.gate->wait();
      co_await std::move(opening);
    }
    if (pos_ < attempt_.items.size()) co_return attempt_.items[pos_++];
    if (attempt_.cancel_then_hang) {
      attempt_.cancel_then_hang->cancel();
      auto waiting = never_.wait();
      co_await std::move(waiting);
      if (*woken_) co_return ports::StreamItem{std::unexpected(ports::LlmError::cancelled())};
    }
    co_return std::nullopt;
  }
  ports::StreamItemAtHand try_next() override {
    if (!attempt_.at_hand || (pos_ == 0 && attempt_.gate)) return std::nullopt;
    if (pos_ >= attempt_.items.size()) {
      if (attempt_.cancel_then_hang) return std::nullopt;
      return ports::StreamItemAtHand{std::in_place};
    }
    if (attempt_.cancel_as_taken == pos_ && attempt_.cancel_then_hang) attempt_.cancel_then_hang->cancel();
    ++*attempt_.at_hand;
    return ports::StreamItemAtHand{std::in_place, attempt_.items[pos_++]};
  }
  std::function<void()> waker() override {
    if (!attempt_.wakes) return {};
    return [wakes = attempt_.wakes, woken = woken_, never = never_] {
      ++*wakes;
      *woken = true;
      never.notify();
    };
  }

 private:
  ScriptedAttempt attempt_;
  std::size_t pos_ = 0;
  async::AsyncNotify never_;
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
};

/// Answers attempts from the script in order; an exhausted script answers with a final "done".
class ScriptedProvider final : public ports::LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<ScriptedAttempt> script) : script_(script.begin(), script.end()) {}

  boost::asio::awaitable<std::expected<ports::ModelContextProfile, ports::LlmError>> prepare_model(
      std::string) override {
    co_return ports::ModelContextProfile{};
  }
  /// Non-streamed calls answer from `chat_script` in order, after `chat_gate` (when set) is notified;
  /// without a scripted reply they fail as permanent errors.
  boost::asio::awaitable<ports::ChatResult> chat(model::ChatRequest request) override {
    std::shared_ptr<async::AsyncNotify> gate;
    {
      std::lock_guard lock(mu_);
      chat_requests.push_back(request);
      requests.push_back(std::move(request));
      gate = chat_gate;
    }
    if (gate) {
      auto waiting = gate->wait();
      co_await std::move(waiting);
    }
    std::lock_guard lock(mu_);
    if (chat_script.empty()) co_return std::unexpected(ports::LlmError::permanent("not scripted", 500));
    ports::ChatResult reply = std::move(chat_script.front());
    chat_script.pop_front();
    co_return reply;
  }
  boost::asio::awaitable<ports::ChatResult> chat_with_context(model::ChatRequest request,
                                                              model::ExchangeContext) override {
    auto c = chat(std::move(request));
    co_return co_await std::move(c);
  }
  boost::asio::awaitable<ports::StreamResult> chat_stream(model::ChatRequest request) override {
    auto c = chat_stream_with_context(std::move(request), model::ExchangeContext{});
    co_return co_await std::move(c);
  }
  boost::asio::awaitable<ports::StreamResult> chat_stream_with_context(model::ChatRequest request,
                                                                       model::ExchangeContext exchange) override {
    ScriptedAttempt attempt = answer("done");
    {
      std::lock_guard lock(mu_);
      requests.push_back(std::move(request));
      exchanges.push_back(std::move(exchange));
      if (!script_.empty()) {
        attempt = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (attempt.start_error) co_return std::unexpected(*attempt.start_error);
    co_return std::unique_ptr<ports::ChatStream>(std::make_unique<ScriptedStream>(std::move(attempt)));
  }
  ports::GenerationLimits generation_limits() const override { return limits; }

  ports::GenerationLimits limits;
  std::vector<model::ChatRequest> requests;
  std::vector<model::ChatRequest> chat_requests;
  std::deque<ports::ChatResult> chat_script;
  std::shared_ptr<async::AsyncNotify> chat_gate;
  std::vector<model::ExchangeContext> exchanges;

 private:
  std::mutex mu_;
  std::deque<ScriptedAttempt> script_;
};

using test_support::MemoryEventStore;

class RecordingSink final : public ports::OutputSink {
 public:
  boost::asio::awaitable<ports::SinkResult> write_assistant(std::string text) override {
    std::lock_guard lock(mu_);
    assistant.push_back(std::move(text));
    co_return ports::SinkResult{};
  }
  boost::asio::awaitable<ports::SinkResult> write_event(model::EventView view) override {
    std::lock_guard lock(mu_);
    views.push_back(std::move(view));
    if (fail) co_return std::unexpected(ports::SinkError::closed());
    co_return ports::SinkResult{};
  }
  boost::asio::awaitable<ports::SinkResult> write_assistant_delta(std::string text) override {
    std::lock_guard lock(mu_);
    deltas.push_back(std::move(text));
    co_return ports::SinkResult{};
  }
  boost::asio::awaitable<ports::SinkResult> write_reply(std::string text) override {
    std::lock_guard lock(mu_);
    replies.push_back(std::move(text));
    co_return ports::SinkResult{};
  }
  boost::asio::awaitable<ports::SinkResult> refresh_derived_state(const Session&, std::uint32_t) override {
    ++refreshes;
    co_return ports::SinkResult{};
  }
  boost::asio::awaitable<ports::SinkResult> refresh_interaction_state(const Session& session) override {
    std::lock_guard lock(mu_);
    const auto side = session.side_chat_snapshot();
    surfaces.push_back(side && side->open && side->selected ? "side" : "main");
    co_return ports::SinkResult{};
  }
  /// The visible answers (`write_assistant`), the streamed pieces, and the runtime's replies.
  std::vector<std::string> assistant;
  std::vector<std::string> deltas;
  std::vector<std::string> replies;
  std::vector<model::EventView> views;
  int refreshes = 0;
  /// The surface the session had at each `refresh_interaction_state`.
  std::vector<std::string> surfaces;
  bool fail = false;

 private:
  std::mutex mu_;
};

using test_support::RecordingClock;

class RecordingRunner final : public ports::SubprocessRunner {
 public:
  boost::asio::awaitable<std::expected<ports::RunOutcome, ports::SubprocessError>> run(ports::RunRequest) override {
    co_return std::unexpected(ports::SubprocessError::spawn("not in tests"));
  }
  boost::asio::awaitable<void> cleanup(std::string session_id) override {
    cleanups.push_back(std::move(session_id));
    co_return;
  }
  std::vector<std::string> cleanups;
};

/// A context over the fakes, with the default strategy and a session subscribed to its hub.
struct TurnRig {
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<MemoryEventStore> store = std::make_shared<MemoryEventStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<MemoryWal> wal = std::make_shared<MemoryWal>();
  std::shared_ptr<async::ManualClock> monotonic = std::make_shared<async::ManualClock>();
  EngineContext context;

  explicit TurnRig(std::vector<ScriptedAttempt> script)
      : provider(std::make_shared<ScriptedProvider>(std::move(script))) {
    context.session_id = "session-1";
    context.workspace = "/work";
    context.model = "test-model";
    context.system_prompt = "You are a test.";
    context.llm = provider;
    context.context_manager = std::make_shared<Success64kContextManager>();
    context.event_store = store;
    context.output_sink = sink;
    context.subprocess_runner = runner;
    context.wal = wal;
    context.clock = clock;
    context.monotonic = monotonic;
    context.hub = std::make_shared<MessageHub>();
  }

  /// The payload kind of each journal entry: the meta tag, "message:{role}", "audit" or "fact".
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const auto& e : wal->entries()) {
      std::visit(
          [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, model::Message>) {
              out.push_back("message:" + p.role);
            } else if constexpr (std::is_same_v<P, model::JournalMetaFull>) {
              out.emplace_back(model::journal_meta_tag(p));
            } else if constexpr (std::is_same_v<P, model::AuditEvent>) {
              out.emplace_back("audit");
            } else {
              out.emplace_back("other");
            }
          },
          static_cast<const model::EntryPayloadVariant&>(e.payload));
    }
    return out;
  }
};

}  // namespace mirvak::kernel::engine::testing
