// The SHA-256 of a record's canonical JSON, for identities that are compared but never stored as
// text: replaying a long journal digests every entry, and a fresh buffer for each one made the
// allocator the largest cost.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

/// sha256_hex of `json::to_json(value)`; fails as `to_json` does (a string that is not UTF-8).
/// Thread safety: the encoding buffer is the calling thread's own.
template <class T>
[[nodiscard]] std::expected<std::string, json::WriteError> record_digest(const T& value) {
  thread_local std::string buffer;
  buffer.clear();
  json::Writer writer(std::move(buffer));
  json::write(writer, value);
  const bool invalid = writer.saw_invalid_utf8();
  buffer = writer.take();
  if (invalid) return std::unexpected(json::invalid_utf8_error());
  // A rare huge record does not keep its room for the rest of the thread's life.
  std::string digest = util::sha256_hex(buffer);
  if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
  return digest;
}

}  // namespace mirvak::kernel::engine
