// The interaction fact writer port: how goal, steer and side-chat facts are recorded.
#pragma once

#include <expected>
#include <string>

#include "kernel/error/error.hpp"
#include "kernel/model/interaction.hpp"

namespace mirvak::kernel::ports {

/// Thread safety: shared between tasks.
class InteractionFactWriter {
 public:
  virtual ~InteractionFactWriter() = default;
  /// Records one fact (the engine's writer goes through the write-ahead journal).
  [[nodiscard]] virtual std::expected<void, error::Error> append(const model::InteractionFact& fact) = 0;
  /// A short description of the writer for diagnostics.
  [[nodiscard]] virtual std::string debug() const = 0;
};

}  // namespace mirvak::kernel::ports
