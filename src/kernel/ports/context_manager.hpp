// The context manager port: which part of the session history goes into the next model request.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::engine {
class Session;
struct EngineContext;
struct ContextPackRequest;
struct ContextPack;

/// The first reason why `session` cannot be projected into a request, or none. Defined by the
/// engine beside `Session` (it is `Session::validate_context_projection`).
[[nodiscard]] std::optional<std::string> validate_context_projection(const Session& session);
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::ports {

using ContextPackResult = std::expected<engine::ContextPack, error::Error>;

/// Implemented by the engine's context strategies. Thread safety: a strategy may be called from
/// any task; it reads the session only.
class ContextManager {
 public:
  virtual ~ContextManager() = default;

  /// Builds the pack from the session without checking that it can be projected.
  [[nodiscard]] virtual ContextPackResult build_pack_unchecked(const engine::Session& session) const = 0;

  /// The checked form: fails with `Error::config` of the projection problem before the
  /// strategy runs, else returns `build_pack_unchecked`.
  [[nodiscard]] virtual ContextPackResult build_pack(const engine::Session& session) const;

  /// Builds the pack for one concrete request without the check. Default: `build_pack_unchecked`;
  /// the engine context and the request are not looked at.
  [[nodiscard]] virtual ContextPackResult build_pack_for_request_unchecked(
      const engine::Session& session, const engine::EngineContext& engine,
      const engine::ContextPackRequest& request) const;

  /// The checked form of `build_pack_for_request_unchecked`, with the same check as `build_pack`.
  [[nodiscard]] virtual ContextPackResult build_pack_for_request(const engine::Session& session,
                                                                 const engine::EngineContext& engine,
                                                                 const engine::ContextPackRequest& request) const;
};

}  // namespace mirvak::kernel::ports
