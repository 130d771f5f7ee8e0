// The write-ahead journal port: every journal fact is appended here before it is published.
#pragma once

#include <expected>

#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::model {
struct JournalEntryFull;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {

/// Thread safety: shared between tasks; appends are serialised by the implementation.
class Wal {
 public:
  virtual ~Wal() = default;
  /// Appends one entry durably; the engine publishes the entry only after this succeeded.
  [[nodiscard]] virtual std::expected<void, WalError> append(const model::JournalEntryFull& entry) = 0;
};

}  // namespace mirvak::kernel::ports
