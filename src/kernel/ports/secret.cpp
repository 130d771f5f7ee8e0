// Secret storage: a plain heap buffer (no small-string copies) wiped with sodium_memzero.
#include "kernel/ports/secret.hpp"

#include <cstring>

#include <sodium/utils.h>

namespace mirvak::kernel::ports {

Secret::Secret(std::string_view text) : size_(text.size()) {
  if (size_ > 0) {
    data_ = std::make_unique<char[]>(size_);
    std::memcpy(data_.get(), text.data(), size_);
  }
}

Secret::Secret(std::string&& text) : Secret(std::string_view(text)) {
  // Wipe the whole capacity: a string that shrank may hold older bytes past its size.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

Secret::~Secret() { wipe(); }

Secret::Secret(const Secret& other) : Secret(other.expose()) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Secret copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // The buffer itself moved, so nothing of the text is left behind in `other`.
  other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void Secret::wipe() noexcept {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace mirvak::kernel::ports
