// Shared pieces of the model client tests: running a coroutine, collecting a stream, a recorder.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "support/bounded_run.hpp"
#include "support/model_server.hpp"

namespace mirvak::adapters::openai_compat::testing {

namespace ports = kernel::ports;
namespace model = kernel::model;

/// Runs one coroutine to its end on a fresh io_context; a hang fails the test at the shared deadline.
template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return test_support::run_bounded(io, std::move(task));
}

/// Every item of a stream, errors included (an error is always the last).
struct Collected {
  std::vector<ports::StreamChunk> chunks;
  std::optional<ports::LlmError> error;

  [[nodiscard]] std::string content() const {
    std::string out;
    for (const auto& c : chunks) out += c.content.value_or("");
    return out;
  }
  [[nodiscard]] std::string reasoning() const {
    std::string out;
    for (const auto& c : chunks) out += c.reasoning_content.value_or("");
    return out;
  }
};

inline boost::asio::awaitable<Collected> drain(std::unique_ptr<ports::ChatStream> stream) {
  Collected out;
  while (auto item = co_await stream->next()) {
    if (!item->has_value()) {
      out.error = item->error();
      break;
    }
    out.chunks.push_back(std::move(**item));
  }
  co_return out;
}

inline model::ChatRequest hi_request(std::string model_name = "m") {
  model::ChatRequest request;
  request.model = std::move(model_name);
  request.messages.push_back(model::Message::user("Hi"));
  return request;
}

inline std::shared_ptr<OpenAiCompatProvider> make_provider(
    const std::string& base_url, std::chrono::milliseconds read_timeout = std::chrono::milliseconds(0)) {
  auto provider = OpenAiCompatProvider::create(base_url, "sk-test", read_timeout);
  EXPECT_TRUE(provider.has_value());
  return *provider;
}

/// Streams one request and collects everything, or returns the error before the stream.
inline Collected stream_all(const std::shared_ptr<OpenAiCompatProvider>& provider, model::ChatRequest request) {
  return run_coro(
      [](std::shared_ptr<OpenAiCompatProvider> p, model::ChatRequest rq) -> boost::asio::awaitable<Collected> {
        auto stream = co_await p->chat_stream(std::move(rq));
        if (!stream) co_return Collected{{}, stream.error()};
        co_return co_await drain(std::move(*stream));
      }(provider, std::move(request)));
}

/// A recorder that keeps every call in memory, optionally refusing one kind of call.
class MemoryRecorder final : public ports::ModelExchangeRecorder {
 public:
  struct Call {
    std::string op;  // "begin", "chunk", "complete", "fail"
    std::string exchange_id;
    std::uint64_t sequence = 0;
    std::string bytes;  // chunk bytes, request body, or failure class
    std::optional<std::uint16_t> status;
    std::optional<model::ExchangeOutcome> outcome;
  };

  std::expected<std::string, std::string> begin_request(model::ExchangeContext context,
                                                        model::ExchangeRequest request) override {
    std::lock_guard lock(m_);
    contexts.push_back(context);
    if (refuse == "begin") return std::unexpected(std::string("disk full"));
    calls.push_back({"begin", "x1", 0, request.body, {}, {}});
    return std::string("x1");
  }
  std::expected<void, std::string> record_response_chunk(std::string_view id, std::uint64_t sequence,
                                                         std::string_view bytes) override {
    std::lock_guard lock(m_);
    if (refuse == "chunk") return std::unexpected(std::string("disk full"));
    calls.push_back({"chunk", std::string(id), sequence, std::string(bytes), {}, {}});
    return {};
  }
  std::expected<void, std::string> complete(std::string_view id, std::optional<std::uint16_t> status,
                                            model::ExchangeOutcome outcome) override {
    std::lock_guard lock(m_);
    if (refuse == "complete") return std::unexpected(std::string("disk full"));
    calls.push_back({"complete", std::string(id), 0, {}, status, outcome});
    return {};
  }
  std::expected<void, std::string> fail(std::string_view id, std::string_view failure_class,
                                        model::ExchangeOutcome outcome) override {
    std::lock_guard lock(m_);
    calls.push_back({"fail", std::string(id), 0, std::string(failure_class), {}, outcome});
    return {};
  }

  std::vector<Call> snapshot() {
    std::lock_guard lock(m_);
    return calls;
  }

  std::string refuse;
  std::vector<Call> calls;
  std::vector<model::ExchangeContext> contexts;

 private:
  std::mutex m_;
};

}  // namespace mirvak::adapters::openai_compat::testing
