// The stored-record fuzz targets: any bytes through a record family's reader; what reads, writes back
// as text that reads again and writes back to the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"

namespace mirvak::fuzz {

[[noreturn]] inline void fail(const char* what) {
  __builtin_printf("fuzz property broken: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `read(text)` gives std::expected<T, ...>; `write(value)` gives the text it is stored as.
template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value) return;
  const std::string first = write(*value);
  auto again = read(first);
  if (!again) fail("a record read from text does not read back from its own writing");
  if (write(*again) != first) fail("writing a record read back from its writing changes the text");
}

template <class T>
void json_round_trip(std::string_view text) {
  round_trip(
      text, [](std::string_view t) { return kernel::json::from_json<T>(t); },
      [](const T& v) { return kernel::json::to_json_lossy(v); });
}

// Reading straight from the text gives what reading through the node tree gives: the same value, or
// the same error.
template <class T>
void direct_read_agrees(std::string_view text) {
  auto tree = kernel::json::from_json<T>(text);
  auto direct = kernel::json::from_json_direct<T>(text);
  if (tree.has_value() != direct.has_value()) fail("the direct reader and the tree reader disagree on reading");
  if (!tree) {
    if (tree.error().message != direct.error().message) fail("the direct reader gives another error");
    return;
  }
  if (!(*tree == *direct)) fail("the direct reader reads another value");
}

}  // namespace mirvak::fuzz
