// Decoding a call's argument record for a tool that changes things.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::tools {

/// The tool's argument record, or the refusal "invalid {tool} arguments: {decoder's text}" as a
/// not-executed error: arguments that do not decode never start the call.
template <class Args>
[[nodiscard]] std::expected<Args, error::Error> decode_arguments(std::string_view tool,
                                                                 const nlohmann::json& arguments) {
  auto args = Args::read(arguments);
  if (!args) {
    return std::unexpected(
        error::Error::tool_not_executed("invalid " + std::string(tool) + " arguments: " + args.error().message));
  }
  return std::move(*args);
}

}  // namespace mirvak::kernel::tools
