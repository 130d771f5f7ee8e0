// Key material held so that it is never printed and is wiped when no longer held.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace mirvak::kernel::ports {

/// An owned text of key material. It has no display or stream form: the only way to the text is
/// `expose`. The bytes are wiped when the secret is destroyed, assigned over or moved from
/// (a moved-from secret is empty). Copies are separate buffers, each wiped on its own.
///
/// Thread safety: like a std::string; concurrent reads are safe, writes need exclusion.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  explicit Secret(const char* text) : Secret(std::string_view(text)) {}
  /// Takes the text and wipes the source string's buffer.
  explicit Secret(std::string&& text);
  ~Secret();

  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;

  /// The held text, borrowed; valid while this secret lives unchanged.
  [[nodiscard]] std::string_view expose() const { return {data_.get(), size_}; }
  [[nodiscard]] bool is_empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace mirvak::kernel::ports
