// The thread's encoding buffer for canonical digests.
#include "kernel/json/canonical_digest.hpp"

#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::json::detail {

namespace {
thread_local std::string digest_buffer;
// A record of several megabytes is rare: its buffer is not kept for the thread's lifetime.
constexpr std::size_t kKeptDigestBuffer = 1 << 20;
}  // namespace

std::string take_digest_buffer() {
  std::string buffer = std::move(digest_buffer);
  buffer.clear();
  return buffer;
}

void return_digest_buffer(std::string buffer) {
  if (buffer.capacity() <= kKeptDigestBuffer) digest_buffer = std::move(buffer);
}

std::string digest_hex(std::string_view text) { return util::sha256_hex(text); }

std::array<std::uint8_t, 32> digest_raw(std::string_view text) { return util::sha256(text); }

}  // namespace mirvak::kernel::json::detail
