// The SHA-256 of a value's canonical compact JSON, encoded into a buffer the thread keeps between
// calls: digests taken once per journal entry would otherwise grow a fresh string every time.
#pragma once

#include "kernel/json/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::kernel::json {

namespace detail {
/// The calling thread's encoding buffer, empty, with the capacity earlier digests gave it.
[[nodiscard]] std::string take_digest_buffer();
/// Hands the buffer back to the thread (a very large one is let go instead).
void return_digest_buffer(std::string buffer);
/// SHA-256 of `text` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string digest_hex(std::string_view text);
/// SHA-256 of `text`, raw.
[[nodiscard]] std::array<std::uint8_t, 32> digest_raw(std::string_view text);
}  // namespace detail

/// The same as `util::sha256_hex(*to_json(value))`; fails, as `to_json` does, only for a string that
/// is not valid UTF-8.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> canonical_sha256_hex(const T& value) {
  return canonical_sha256_hex(value, [](std::string_view) {});
}

/// As `canonical_sha256_hex(value)`, also showing the encoded text to `also(std::string_view)` when
/// the digest is taken, for digests of parts of it.
template <class T, class Also>
[[nodiscard]] std::expected<std::string, WriteError> canonical_sha256_hex(const T& value, Also&& also) {
  Writer w(detail::take_digest_buffer());
  Codec<T>::write(w, value);
  const bool invalid = w.saw_invalid_utf8();
  std::string text = w.take();
  std::expected<std::string, WriteError> digest = std::unexpected(invalid_utf8_error());
  if (!invalid) {
    digest = detail::digest_hex(text);
    also(std::string_view(text));
  }
  detail::return_digest_buffer(std::move(text));
  return digest;
}

/// As `canonical_sha256_hex(value, also)`, the digest raw: for digests that are only compared.
template <class T, class Also>
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, WriteError> canonical_sha256(const T& value, Also&& also) {
  Writer w(detail::take_digest_buffer());
  Codec<T>::write(w, value);
  const bool invalid = w.saw_invalid_utf8();
  std::string text = w.take();
  std::expected<std::array<std::uint8_t, 32>, WriteError> digest = std::unexpected(invalid_utf8_error());
  if (!invalid) {
    digest = detail::digest_raw(text);
    also(std::string_view(text));
  }
  detail::return_digest_buffer(std::move(text));
  return digest;
}

}  // namespace mirvak::kernel::json
