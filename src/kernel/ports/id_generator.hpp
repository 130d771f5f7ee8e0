// The identifier port and its version-7 UUID implementation.
#pragma once

#include <string>

namespace mirvak::kernel::ports {

/// Makes new identifiers. Implementations are safe to call from any task at the same time.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  /// A new identifier.
  [[nodiscard]] virtual std::string next() = 0;
};

/// Random time-ordered version-7 UUIDs in canonical text (36 characters, lower-case
/// hexadecimal groups of 8, 4, 4, 4 and 12 joined by "-"); holds nothing.
class UuidIdGen final : public IdGenerator {
 public:
  [[nodiscard]] std::string next() override;
};

}  // namespace mirvak::kernel::ports
