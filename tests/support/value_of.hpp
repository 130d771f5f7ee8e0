// Reading the value of a std::expected or std::optional in a test. Dereferencing an empty one is
// undefined behaviour, which a test reads as garbage or a crash instead of a failure; value_of throws,
// naming the error, and GoogleTest reports the case as failed with that text.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace mirvak::test_support {

template <class E>
std::string error_text(const E& error) {
  if constexpr (requires {
                  { error.to_string() } -> std::convertible_to<std::string>;
                }) {
    return error.to_string();
  } else if constexpr (requires {
                         { error.message() } -> std::convertible_to<std::string>;
                       }) {
    return std::string(error.message());
  } else if constexpr (std::convertible_to<const E&, std::string>) {
    return std::string(error);
  } else {
    return "an error without text";
  }
}

template <class T, class E>
T value_of(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("expected a value, got " + error_text(result.error()));
  return std::move(*result);
}

template <class T>
T value_of(std::optional<T> value) {
  if (!value) throw std::runtime_error("expected a value, got none");
  return std::move(*value);
}

}  // namespace mirvak::test_support
