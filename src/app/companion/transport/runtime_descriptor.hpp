// The runtime descriptor the desktop sends to the phone after pairing or reconnecting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::companion::transport {

/// Which companion protocol the runtime speaks.
enum class RuntimeProtocol { SingleSession, MultiSession };

struct CodingAgentRuntimeDescriptor {
  std::uint64_t schemaVersion = 1;
  std::string endpointIdentity;
  std::string agentIdentity = "mirvak-agent";
  std::string driverId;
  std::string protocolIdentity = "mirvak-mobile";
  std::string protocolVersion;
  std::string runtimeVersion = "0.3.1";
  std::string sourceIdentity;
  std::string projectionEpoch;
  std::vector<std::string> capabilities;
};

/// The capability names in byte order; "mcpElicitation" only for the multi-session runtime whose
/// MCP client relays elicitation requests to the phone.
[[nodiscard]] std::vector<std::string> runtime_capabilities(RuntimeProtocol protocol, bool mcp_elicitation);

/// Lower-case hex SHA-256 of the running executable's bytes; an operating-system error is returned.
[[nodiscard]] std::expected<std::string, Error> current_executable_sha256();

/// Lower-case hex SHA-256 of "{home}:{desktop endpoint id}".
[[nodiscard]] std::string projection_epoch(const std::filesystem::path& home, std::string_view desktop_endpoint_id);

/// The descriptor for this process. Errors are those of `current_executable_sha256`.
[[nodiscard]] std::expected<CodingAgentRuntimeDescriptor, Error> make_runtime_descriptor(
    RuntimeProtocol protocol, const std::filesystem::path& home, std::string_view desktop_endpoint_id,
    bool mcp_elicitation);

/// The envelope {"kind":"runtimeDescriptor","descriptor":{...}} as compact JSON, keys in order.
[[nodiscard]] std::string encode_runtime_descriptor(const CodingAgentRuntimeDescriptor& descriptor);

}  // namespace mirvak::app::companion::transport
