// The null context manager: the model's view of the history as it stands.
#include "kernel/engine/context/null_ports.hpp"

#include "kernel/engine/session/session.hpp"

namespace mirvak::kernel::engine {

ports::ContextPackResult NullContextManager::build_pack_unchecked(const Session& session) const {
  ContextPack pack;
  pack.messages = session.snapshot_model_context_messages();
  return pack;
}

}  // namespace mirvak::kernel::engine
