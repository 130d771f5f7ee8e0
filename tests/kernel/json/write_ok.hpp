// Writes a record, failing the test when writing fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::kernel::json::samples {

template <class T>
std::string write_ok(const T& v) {
  auto text = to_json(v);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

}  // namespace mirvak::kernel::json::samples
