// Bridge URL checks and the desktop WebSocket address.
#include "app/companion/transport/connection_plan.hpp"

#include "app/config/product_config.hpp"

namespace mirvak::app::companion::transport {
namespace {
// Checks a bridge URL and a host id when a plan is made, then joins them with two endpoint ids
// into the desktop's WebSocket address. The plan's constructor is private, so outside code builds
// one through make, and desktop_endpoint_url relies on those checks instead of repeating them. The
// frame length check shares no state with the plan.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }
}  // namespace

// Without the qualifier the call would resolve to this same function and recurse without end.
bool is_allowed_companion_bridge_url(std::string_view url) { return app::is_allowed_companion_bridge_url(url); }

std::expected<void, Error> validate_ciphertext(std::size_t length) {
  if (length == 0 || length > kMaxCiphertextFrame)
    return fail_with(ErrorCode::Failed, "companion ciphertext frame must be 1..=262144 bytes");
  return {};
}

std::expected<CompanionConnectionPlan, Error> CompanionConnectionPlan::make(std::string bridge_url,
                                                                            std::string host_id) {
  if (!is_allowed_companion_bridge_url(bridge_url) || is_blank(host_id))
    return fail_with(ErrorCode::Failed, "companion bridge requires wss and a host id");
  return CompanionConnectionPlan(std::move(bridge_url), std::move(host_id));
}

std::expected<std::string, Error> CompanionConnectionPlan::desktop_endpoint_url(
    std::string_view desktop_endpoint_id, std::string_view mobile_endpoint_id) const {
  if (is_blank(desktop_endpoint_id) || is_blank(mobile_endpoint_id))
    return fail_with(ErrorCode::Failed, "companion endpoint ids must not be empty");
  // Trimming a view leaves the stored URL as it was passed; a base ending in two slashes loses
  // both, so one slash precedes v1.
  std::string_view base = bridge_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/ws/desktop/" + host_id_ + "/" + std::string(desktop_endpoint_id) + "/" +
         std::string(mobile_endpoint_id);
}

}  // namespace mirvak::app::companion::transport
