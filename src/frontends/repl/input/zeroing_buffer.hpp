// A byte buffer for typed text that overwrites with zeros every byte it lets go of: removed
// bytes, the old storage when it grows, and all of it when destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace mirvak::frontends::repl {

/// Thread safety: a plain value, used by one thread at a time.
class ZeroingBuffer {
 public:
  explicit ZeroingBuffer(std::size_t capacity);
  ~ZeroingBuffer() { wipe(); }
  ZeroingBuffer(const ZeroingBuffer&) = delete;
  ZeroingBuffer& operator=(const ZeroingBuffer&) = delete;

  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  /// Inserts `bytes` at `pos` (at most `size()`).
  void insert(std::size_t pos, std::string_view bytes);
  /// Removes `count` bytes at `pos`; the bytes that fall out of use are zeroed.
  void erase(std::size_t pos, std::size_t count);
  /// Keeps the first `size` bytes, zeroing the rest.
  void truncate(std::size_t size);
  /// Zeroes the whole storage and empties the buffer.
  void wipe();

  /// The whole storage, used bytes and spare ones, for checking that nothing was left behind.
  [[nodiscard]] std::span<const char> storage() const { return {data_.get(), capacity_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Overwrites `size` bytes at `data` with zeros in a way the compiler does not drop.
void secure_zero(void* data, std::size_t size);

}  // namespace mirvak::frontends::repl
