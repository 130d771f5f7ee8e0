// UUID values: parsing, the canonical text form and the three generators.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirvak::kernel::util {

__extension__ typedef unsigned __int128 Uint128;

/// A 128-bit identifier. The default value is the nil UUID.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  /// Accepts the hyphenated 8-4-4-4-12 form, the plain 32-digit form, the hyphenated form in
  /// braces and "urn:uuid:" followed by the hyphenated form; hex digits of either case.
  /// The error is a short description of what is wrong.
  [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);

  /// Random version 4 from the operating system's random source.
  [[nodiscard]] static Uuid random_v4();
  /// Version 7: the wall clock's Unix milliseconds in the first 48 bits, the rest random.
  [[nodiscard]] static Uuid now_v7();

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  /// The version nibble (4 for version 4, 7 for version 7, 0 for nil).
  [[nodiscard]] int version() const { return bytes_[6] >> 4; }
  [[nodiscard]] bool is_nil() const { return *this == Uuid(); }

  /// Canonical text: 36 characters, lower-case hex in groups of 8, 4, 4, 4 and 12 joined by "-".
  [[nodiscard]] std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

/// Whether `text` is canonical UUID text: 36 characters, lower-case hex digits, hyphens after the
/// 8th, 12th, 16th and 20th digit. Such text parses and prints back as itself.
[[nodiscard]] bool is_canonical_uuid_text(std::string_view text);

/// A fresh random version-4 UUID in canonical text.
[[nodiscard]] std::string random_uuid_v4();
/// A fresh version-7 UUID in canonical text.
[[nodiscard]] std::string uuid_v7();

/// The time-and-process identifier: shaped like a version-4 UUID, built from the wall clock in
/// nanoseconds and the process id, not from a random source. Two calls in the same nanosecond
/// give the same text; use `random_uuid_v4` or `uuid_v7` where a burst needs distinct ids.
[[nodiscard]] std::string uuid_v4();

/// The formatting step of `uuid_v4` for a given clock reading (nanoseconds since the Unix
/// epoch) and process id.
[[nodiscard]] std::string uuid_v4_from(Uint128 nanos, std::uint32_t pid);

}  // namespace mirvak::kernel::util
