// The desktop's binding to the endpoint: it owns one handle reference and goes through the ten
// exported C functions only, so the desktop uses the component exactly as the phone does. Every
// failure reads "MLS cryptographic operation failed"; the kind is not passed on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mobile_protocol/bytes.hpp"

namespace mirvak::mobile_protocol::platform {

inline constexpr std::string_view kOperationFailed = "MLS cryptographic operation failed";
inline constexpr std::string_view kInputTooLarge = "MLS input is too large";
inline constexpr std::string_view kOutputInvalid = "MLS output is invalid";

template <class T>
using Result = std::expected<T, std::string>;

/// Thread safety: the handle may be used from several threads; the endpoint serialises its calls.
class MlsEndpoint {
 public:
  [[nodiscard]] static Result<MlsEndpoint> create(std::string_view identity);
  [[nodiscard]] static Result<MlsEndpoint> restore(ByteView snapshot);

  MlsEndpoint(MlsEndpoint&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  MlsEndpoint& operator=(MlsEndpoint&& other) noexcept;
  MlsEndpoint(const MlsEndpoint&) = delete;
  MlsEndpoint& operator=(const MlsEndpoint&) = delete;
  /// Frees its reference; a failure there is ignored once its error buffer is released.
  ~MlsEndpoint();

  [[nodiscard]] Result<Bytes> create_group(ByteView member_key_package) const;
  [[nodiscard]] Result<Bytes> export_state() const;
  [[nodiscard]] Result<Bytes> open(ByteView ciphertext) const;
  [[nodiscard]] Result<Bytes> seal(ByteView plaintext) const;

 private:
  explicit MlsEndpoint(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace mirvak::mobile_protocol::platform
