// The SHA-256 of a value's canonical compact JSON, encoded into a buffer the thread keeps between
// calls: digests taken once per journal entry would otherwise grow a fresh string every time.
#pragma once

#include "kernel/json/json.hpp"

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
}  // namespace detail

/// The same as `util::sha256_hex(*to_json(value))`; fails, as `to_json` does, only for a string that
/// is not valid UTF-8.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> canonical_sha256_hex(const T& value) {
  Writer w(detail::take_digest_buffer());
  Codec<T>::write(w, value);
  const bool invalid = w.saw_invalid_utf8();
  std::string text = w.take();
  std::expected<std::string, WriteError> digest =
      invalid ? std::expected<std::string, WriteError>(std::unexpected(invalid_utf8_error()))
              : std::expected<std::string, WriteError>(detail::digest_hex(text));
  detail::return_digest_buffer(std::move(text));
  return digest;
}

}  // namespace mirvak::kernel::json
