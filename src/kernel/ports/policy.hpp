// The policy port: a veto over proposed tool actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::ports {

/// A tool call the engine is about to run.
struct ProposedToolAction {
  std::string session_id;
  std::uint32_t turn = 0;
  std::string tool_name;
  nlohmann::json args;
};

/// What a policy decided about an action it objects to.
struct PolicyDecision {
  bool allowed = false;
  std::string reason;
};

/// Thread safety: shared between tasks; `decide` must not block.
class PolicyPort {
 public:
  virtual ~PolicyPort() = default;
  /// None for no objection, else the decision about the action.
  [[nodiscard]] virtual std::optional<PolicyDecision> decide(const ProposedToolAction& action) const = 0;
};

/// Used when a session has no policy of its own: never objects.
class PassThroughPolicy final : public PolicyPort {
 public:
  [[nodiscard]] std::optional<PolicyDecision> decide(const ProposedToolAction&) const override { return std::nullopt; }
};

}  // namespace mirvak::kernel::ports
