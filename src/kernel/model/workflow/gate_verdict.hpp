// The outcome of judging one completion gate.
#pragma once

#include <string>
#include <utility>

namespace mirvak::kernel::model::workflow {

/// Pass; fail with the text shown to the model and written to the workflow journal; or error when the
/// judging itself could not be done (the driver counts that as a failed gate).
struct GateVerdict {
  enum class Kind { Pass, Fail, Error };

  Kind kind = Kind::Pass;
  std::string text;

  [[nodiscard]] static GateVerdict pass() { return {Kind::Pass, {}}; }
  [[nodiscard]] static GateVerdict fail(std::string text) { return {Kind::Fail, std::move(text)}; }
  [[nodiscard]] static GateVerdict error(std::string text) { return {Kind::Error, std::move(text)}; }

  [[nodiscard]] bool passed() const { return kind == Kind::Pass; }
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

}  // namespace mirvak::kernel::model::workflow
