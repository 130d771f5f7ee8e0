// Random bytes through libsodium, initialised once per process.
#include "kernel/util/random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace mirvak::kernel::util {

void random_bytes(std::span<std::uint8_t> out) {
  // sodium_init is idempotent and thread-safe; the static keeps the call to one.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no safe fallback for missing randomness
  randombytes_buf(out.data(), out.size());
}

}  // namespace mirvak::kernel::util
