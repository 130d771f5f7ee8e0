// The checked bridge URL and Host id, and the desktop's WebSocket address built from them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error/error.hpp"

namespace mirvak::app::companion::transport {

inline constexpr std::size_t kMaxCiphertextFrame = 262144;

/// True exactly when the text starts with "wss://" (case-sensitive).
[[nodiscard]] bool is_allowed_companion_bridge_url(std::string_view url);

/// Success for 1 to 262144 bytes, else "companion ciphertext frame must be 1..=262144 bytes".
[[nodiscard]] std::expected<void, Error> validate_ciphertext(std::size_t length);

class CompanionConnectionPlan {
 public:
  /// "companion bridge requires wss and a host id" when the URL is not allowed or the host id is
  /// blank; both are kept exactly as passed.
  [[nodiscard]] static std::expected<CompanionConnectionPlan, Error> make(std::string bridge_url, std::string host_id);

  /// "{bridge without trailing slashes}/v1/ws/desktop/{host}/{desktop}/{mobile}"; both ids must be
  /// non-blank ("companion endpoint ids must not be empty") and are inserted untrimmed.
  [[nodiscard]] std::expected<std::string, Error> desktop_endpoint_url(std::string_view desktop_endpoint_id,
                                                                       std::string_view mobile_endpoint_id) const;

  [[nodiscard]] const std::string& bridge_url() const { return bridge_url_; }
  [[nodiscard]] const std::string& host_id() const { return host_id_; }

 private:
  CompanionConnectionPlan(std::string bridge_url, std::string host_id)
      : bridge_url_(std::move(bridge_url)), host_id_(std::move(host_id)) {}
  std::string bridge_url_;
  std::string host_id_;
};

}  // namespace mirvak::app::companion::transport
