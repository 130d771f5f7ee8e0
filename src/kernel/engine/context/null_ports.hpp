// Do-nothing ports of the engine: the whole history as the context, and a shared policy as a port.
#pragma once

#include <memory>
#include <optional>

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/ports/context_manager.hpp"
#include "kernel/ports/policy.hpp"

namespace mirvak::kernel::engine {

/// Sends every message of the model's view of the history unchanged, with no report: no budget is
/// applied. Stateless.
class NullContextManager final : public ports::ContextManager {
 public:
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
};

/// A policy reached through a shared pointer, installed where a port is expected: `decide` is
/// forwarded unchanged.
class SharedPolicy final : public ports::PolicyPort {
 public:
  explicit SharedPolicy(std::shared_ptr<const ports::PolicyPort> target) : target_(std::move(target)) {}
  [[nodiscard]] std::optional<ports::PolicyDecision> decide(const ports::ProposedToolAction& action) const override {
    return target_->decide(action);
  }

 private:
  std::shared_ptr<const ports::PolicyPort> target_;
};

}  // namespace mirvak::kernel::engine
