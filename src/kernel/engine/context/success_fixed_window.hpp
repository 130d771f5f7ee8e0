// The three stateless fixed-window context strategies.
#pragma once

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/ports/context_manager.hpp"

namespace mirvak::kernel::engine {

/// "success-64k-v1", the default: window 65536, budget 52428.
class Success64kContextManager final : public ports::ContextManager {
 public:
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
};

/// "success-40k-v1": window 40960, budget 32768.
class Success40kContextManager final : public ports::ContextManager {
 public:
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
};

/// "success-40k-exact-history-v1": as success-40k-v1 over the typed history, which must be complete.
class Success40kExactHistoryContextManager final : public ports::ContextManager {
 public:
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
};

}  // namespace mirvak::kernel::engine
