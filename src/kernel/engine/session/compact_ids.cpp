// Journal ids and digests in their bytes.
#include "kernel/engine/session/compact_ids.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mirvak::kernel::engine {

namespace {

// Turns id and digest text into bytes and digests back into text, and resizes the memory blocks
// behind the packed tables. Both parsers read digits through one helper that knows lower case
// only, and its -1 rejects the whole text, so a value has just one accepted spelling. Blocks move
// between the heap and mapped pages by size alone.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace detail {

namespace {

std::size_t pages_of(std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  // Rounds up to whole pages: 4097 bytes take 8192.
  return (bytes + kPage - 1) / kPage * kPage;
}

void* mapped(std::size_t bytes) {
  void* block = ::mmap(nullptr, pages_of(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Large pages where the system offers them: first touches of small ones are costly faults.
  (void)::madvise(block, pages_of(bytes), MADV_HUGEPAGE);
  return block;
}

}  // namespace

// Where a block came from is worked out from `bytes`, so the caller must pass the size it last
// asked for, or the wrong release call gets the block. When this throws, the old block is
// untouched and still the caller's.
void* resize_block(void* block, std::size_t bytes, std::size_t new_bytes) {
  const bool was_mapped = block != nullptr && bytes >= kMappedBytes;
  const bool maps = new_bytes >= kMappedBytes;
  if (new_bytes == 0) {
    if (was_mapped) {
      (void)::munmap(block, pages_of(bytes));
    } else {
      std::free(block);
    }
    return nullptr;
  }
  if (was_mapped && maps) {
    void* moved = ::mremap(block, pages_of(bytes), pages_of(new_bytes), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    return moved;
  }
  if (!was_mapped && !maps) {
    void* grown = std::realloc(block, new_bytes);
    if (grown == nullptr) throw std::bad_alloc();
    return grown;
  }
  // Reached when the size crosses kMappedBytes or a first block is mapped; the old block is
  // released only after its contents are copied.
  void* fresh = maps ? mapped(new_bytes) : std::malloc(new_bytes);
  if (fresh == nullptr) throw std::bad_alloc();
  if (block != nullptr) std::memcpy(fresh, block, std::min(bytes, new_bytes));
  (void)resize_block(block, bytes, 0);
  return fresh;
}

}  // namespace detail

std::optional<IdKey> IdKey::of(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int n = nibble(text[i]);
    if (n < 0) return std::nullopt;
    // Digits 0 to 15 fill the first half, 16 to 31 the second.
    auto& half = halves[digits / 16];
    half = (half << 4) | static_cast<std::uint64_t>(n);
    ++digits;
  }
  return IdKey{halves[0], halves[1]};
}

std::optional<Digest32> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    // Tested before the digits are joined, as -1 is no digit; "a3" gives 10 << 4 | 3 = 163.
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string hex_of(const Digest32& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace mirvak::kernel::engine
