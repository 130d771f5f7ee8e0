// The zeroing byte buffer.
#include "frontends/repl/input/zeroing_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace mirvak::frontends::repl {

// Typed text sits in one heap block, and every spare byte from size_ to capacity_ stays zero
// between calls. The volatile writes here keep the compiler from dropping the clearing as dead
// stores.
void secure_zero(void* data, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *bytes++ = 0;
}

ZeroingBuffer::ZeroingBuffer(std::size_t capacity)
    : data_(new char[std::max<std::size_t>(capacity, 1)]()), capacity_(std::max<std::size_t>(capacity, 1)) {}

void ZeroingBuffer::insert(std::size_t pos, std::string_view bytes) {
  pos = std::min(pos, size_);
  // With capacity 8 and size 6, inserting 3 bytes grows to 16; inserting 20 grows to 26. `bytes`
  // must not view this buffer, since the old block is zeroed before the copy.
  if (size_ + bytes.size() > capacity_) {
    // Grow by hand: a reallocation would leave the old copy of the text behind.
    const std::size_t capacity = std::max(capacity_ * 2, size_ + bytes.size());
    std::unique_ptr<char[]> grown(new char[capacity]());
    std::memcpy(grown.get(), data_.get(), size_);
    secure_zero(data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  std::memmove(data_.get() + pos + bytes.size(), data_.get() + pos, size_ - pos);
  std::memcpy(data_.get() + pos, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ZeroingBuffer::erase(std::size_t pos, std::size_t count) {
  if (pos >= size_) return;
  count = std::min(count, size_ - pos);
  std::memmove(data_.get() + pos, data_.get() + pos + count, size_ - pos - count);
  size_ -= count;
  // Closing the gap leaves stale copies at the end: erase(1, 2) on "abcdef" gives "adefef", and
  // the last two bytes are cleared here.
  secure_zero(data_.get() + size_, count);
}

void ZeroingBuffer::truncate(std::size_t size) {
  if (size >= size_) return;
  secure_zero(data_.get() + size, size_ - size);
  size_ = size;
}

void ZeroingBuffer::wipe() {
  if (data_) secure_zero(data_.get(), capacity_);
  size_ = 0;
}

}  // namespace mirvak::frontends::repl
