// Bytes from the operating system's random source (through libsodium).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirvak::kernel::util {

/// Fills the buffer with random bytes. Thread-safe; initialises libsodium on first use.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace mirvak::kernel::util
