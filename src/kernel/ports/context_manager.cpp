// Default operations of the context manager port.
#include "kernel/ports/context_manager.hpp"

#include "kernel/model/context_pack.hpp"

namespace mirvak::kernel::ports {

// Puts a projection check in front of context building. Both checked forms ask
// engine::validate_context_projection first and turn the problem it reports into a config error,
// so the unchecked step runs only for a session that passed. Unless overridden, the request form
// ends in build_pack_unchecked, the one step a strategy has to supply.
ContextPackResult ContextManager::build_pack(const engine::Session& session) const {
  if (auto problem = engine::validate_context_projection(session)) {
    return std::unexpected(error::Error::config(*problem));
  }
  return build_pack_unchecked(session);
}

ContextPackResult ContextManager::build_pack_for_request_unchecked(const engine::Session& session,
                                                                   const engine::EngineContext&,
                                                                   const engine::ContextPackRequest&) const {
  return build_pack_unchecked(session);
}

ContextPackResult ContextManager::build_pack_for_request(const engine::Session& session,
                                                         const engine::EngineContext& engine,
                                                         const engine::ContextPackRequest& request) const {
  if (auto problem = engine::validate_context_projection(session)) {
    return std::unexpected(error::Error::config(*problem));
  }
  // A virtual call, so a strategy that overrides only the unchecked form still gets the check.
  return build_pack_for_request_unchecked(session, engine, request);
}

}  // namespace mirvak::kernel::ports
