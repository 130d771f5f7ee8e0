// Small fake tools, a counting sink and approvers for the tool path.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/envelope.hpp"
#include "kernel/async/broadcast.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/util/sha256.hpp"
#include "support/memory_blob_store.hpp"
#include "support/memory_event_store.hpp"

namespace mirvak::kernel::engine::tool_fakes {

using test_support::MemoryBlobStore;
using test_support::MemoryEventStore;

/// Counts views written; fails every write when asked to, which the runtime must ignore.
class CountingSink final : public ports::OutputSink {
 public:
  // Assistant text succeeds even when fail is set, and is not counted.
  boost::asio::awaitable<ports::SinkResult> write_assistant(std::string) override { co_return ports::SinkResult{}; }
  boost::asio::awaitable<ports::SinkResult> write_event(model::EventView) override {
    // Counted before the failure check, so views includes the writes that were refused.
    ++views;
    if (fail) co_return std::unexpected(ports::SinkError::closed());
    co_return ports::SinkResult{};
  }
  std::atomic<int> views{0};
  // A plain flag, unlike the atomic counter, so set it before writes can run on another thread.
  bool fail = false;
};

/// A tool with an object schema and configurable behaviour.
class ScriptedTool : public model::Tool {
 public:
  explicit ScriptedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "scripted"; }
  nlohmann::json parameters_schema() const override { return schema; }
  model::EffectClass effect_class() const override { return effect; }
  std::string effect_evidence_contract() const override { return contract; }
  std::chrono::nanoseconds default_tool_timeout() const override { return timeout; }
  // Ignores its arguments and context. The run is counted when the coroutine body starts, not when
  // dispatch_json is called, so runs shows whether the tool was really entered.
  boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext) const override {
    ++runs;
    // Without a scripted reply the answer is built from the name, so a tool named "a" returns "a
    // ok". A scripted reply may also hold an error.
    co_return reply.value_or(name_ + " ok");
  }
  model::ActionPreparation prepare_action(const nlohmann::json& arguments,
                                          const model::ToolContext& context) const override {
    // The hook replaces the base preparation entirely; a hook that wants the default behaviour
    // must call it itself.
    if (prepare) return prepare(arguments, context);
    return model::Tool::prepare_action(arguments, context);
  }

  // The fields from here on are the script. They are read at each call without locking, so set
  // them before the tool is in use.
  nlohmann::json schema = {{"type", "object"}};
  model::EffectClass effect = model::EffectClass::non_observation;
  std::string contract = std::string(model::kOpaqueEvidence);
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::optional<model::ToolResult> reply;
  std::function<model::ActionPreparation(const nlohmann::json&, const model::ToolContext&)> prepare;
  // Mutable because dispatch is const, and atomic so a test may read it while runs are in
  // progress.
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
};

/// Sleeps on the manual clock for "secs" seconds (default 1), then answers "slept".
class SleeperTool final : public model::Tool {
 public:
  // Takes the clock interface, so a test passes its manual clock and decides when the sleep ends.
  // The effect class is a parameter because the same sleep may have to stand for an observing or a
  // changing tool.
  explicit SleeperTool(std::shared_ptr<async::MonotonicClock> clock,
                       model::EffectClass effect = model::EffectClass::observation)
      : clock_(std::move(clock)), effect_(effect) {}
  std::string name() const override { return "sleeper"; }
  std::string description() const override { return "sleeps"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }
  model::EffectClass effect_class() const override { return effect_; }
  boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments, model::ToolContext) const override {
    // The local copy keeps the clock alive in the coroutine frame for as long as the sleep lasts.
    auto clock = clock_;
    const auto secs = arguments.value("secs", 1);
    // Set before the wait, so a test can tell that the tool is running before it moves the clock
    // or cancels.
    started = true;
    try {
      auto sleeping = clock->sleep_for(std::chrono::seconds(secs));
      co_await std::move(sleeping);
    } catch (...) {
      // Set only when the sleep ends by an exception; a sleep that completes leaves it false.
      abandoned = true;  // the run was dropped: a real tool's children die here
      throw;
    }
    co_return std::string("slept");
  }
  mutable std::atomic<bool> started{false};
  mutable std::atomic<bool> abandoned{false};

 private:
  std::shared_ptr<async::MonotonicClock> clock_;
  model::EffectClass effect_;
};

/// Fails: with a tool error, a not-executed error, or by throwing.
class FailerTool final : public model::Tool {
 public:
  // The first two modes return an error as a value, the other two let an exception escape from the
  // coroutine.
  enum class Mode { error, not_executed, throws, throws_other };
  explicit FailerTool(Mode mode) : mode_(mode) {}
  std::string name() const override { return "failer"; }
  std::string description() const override { return "fails"; }
  // Declares "path" as required, though dispatch never looks at it; a caller that checks arguments
  // against the schema must supply one.
  nlohmann::json parameters_schema() const override { return {{"type", "object"}, {"required", {"path"}}}; }
  model::EffectClass effect_class() const override { return model::EffectClass::non_observation; }
  boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext) const override {
    switch (mode_) {
      case Mode::error:
        co_return std::unexpected(error::Error::tool("disk full"));
      case Mode::not_executed:
        co_return std::unexpected(error::Error::tool_not_executed("old_text not found"));
      case Mode::throws:
        throw std::runtime_error("boom");
      case Mode::throws_other:
        // An int is not a std::exception, so only a catch-all handler in the caller will stop it.
        throw 42;
    }
    // Every mode leaves the switch by itself; this return only gives the coroutine an ending after
    // it.
    co_return std::string();
  }

 private:
  Mode mode_;
};

/// Writes "content" to the workspace file "path", claiming the artifact effect.
class ArtifactWriterTool final : public model::Tool {
 public:
  std::string name() const override { return "write_file"; }
  std::string description() const override { return "writes"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}, {"required", {"path", "content"}}}; }
  model::EffectClass effect_class() const override { return model::EffectClass::non_observation; }
  // The contract is only a claim: dispatch returns plain text, so evidence of the write has to
  // come from looking at the file.
  std::string effect_evidence_contract() const override { return std::string(model::kWorkspaceArtifactEvidence); }
  boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                          model::ToolContext context) const override {
    // at() throws when "path" is absent. The parent directory must already exist, since opening
    // the stream does not create it.
    const std::filesystem::path target =
        std::filesystem::path(context.workspace_root) / arguments.at("path").get<std::string>();
    // The stream is a temporary, closed at the end of this statement, so the content has left its
    // buffer before the tool answers.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << arguments.at("content").get<std::string>();
    co_return std::string("wrote");
  }
};

/// Answers from a script; `hold` waits until cancelled (the approver never answers).
class ScriptedApproval final : public ports::ApprovalPort {
 public:
  enum class Mode { approve, deny, fail, hold };
  explicit ScriptedApproval(Mode mode) : mode(mode) {}
  boost::asio::awaitable<std::expected<ports::ApprovalDecision, error::Error>> request_approval(
      ports::ApprovalRequest request) override {
    // Recorded before the answer is chosen, so a request that fails or is held can still be
    // inspected.
    requests.push_back(request);
    switch (mode) {
      case Mode::approve:
        co_return ports::ApprovalDecision{ports::ApprovalGranted{}};
      case Mode::deny:
        co_return ports::ApprovalDecision{ports::ApprovalDenied{"not now"}};
      case Mode::fail:
        co_return std::unexpected(error::Error::other("approver offline"));
      case Mode::hold: {
        // The token is local and nobody else can cancel it, so the wait ends only when the
        // awaiting coroutine itself is cancelled or dropped.
        async::CancellationToken never;
        auto waiting = never.cancelled();
        co_await std::move(waiting);
        co_return ports::ApprovalDecision{ports::ApprovalGranted{}};
      }
    }
    co_return ports::ApprovalDecision{ports::ApprovalGranted{}};
  }
  // Read at each request, so a test may change the answer between two requests.
  Mode mode;
  std::vector<ports::ApprovalRequest> requests;
};

}  // namespace mirvak::kernel::engine::tool_fakes
