// Runtime descriptor of the companion runtimes.
#include "app/companion/transport/runtime_descriptor.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kernel/util/fd.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::transport {

// The names are written in byte order and not sorted at run time, so a new one has to be inserted
// at its place. The single-session list ignores mcp_elicitation.
std::vector<std::string> runtime_capabilities(RuntimeProtocol protocol, bool mcp_elicitation) {
  switch (protocol) {
    case RuntimeProtocol::SingleSession:
      return {"acknowledgement", "cacheRebuild", "commandApproval", "diagnostics", "fileApproval",
              "input",           "replay",       "sessionList",     "toolActivity"};
    case RuntimeProtocol::MultiSession: {
      std::vector<std::string> out = {
          "acknowledgement", "assistantStreaming", "cacheRebuild", "commandApproval", "controllerLease", "diagnostics",
          "fileApproval",    "fileChanges",        "goalControl",  "input",           "interrupt"};
      // Added between "interrupt" and "plan" to keep the byte order; that is why the list is built
      // in two parts.
      if (mcp_elicitation) out.push_back("mcpElicitation");
      for (const char* name : {"plan", "replay", "retry", "sessionList", "sessionRead", "sessionResume", "sessionStart",
                               "sideChat", "steer", "structuredUserInput", "toolActivity", "usage"}) {
        out.emplace_back(name);
      }
      return out;
    }
  }
  // Reached only with a value outside the enumerators, since both cases return.
  return {};
}

std::expected<std::string, Error> current_executable_sha256() {
  // /proc/self/exe opens the running image even when its path was replaced since the start.
  kernel::util::Fd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_with(ErrorCode::Io, std::string("open /proc/self/exe: ") + std::strerror(errno));
  kernel::util::Sha256 hasher;
  // The executable is hashed in pieces of up to 1 << 16 = 65536 bytes, so memory use does not grow
  // with its size.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no failure; nothing was consumed, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return fail_with(ErrorCode::Io, std::string("read /proc/self/exe: ") + std::strerror(errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

// The path text is hashed as given, without normalising it: "/home/a" and "/home/a/" give
// different epochs. Callers must spell the home folder the same way to get a stable value.
std::string projection_epoch(const std::filesystem::path& home, std::string_view desktop_endpoint_id) {
  return kernel::util::sha256_hex(home.string() + ":" + std::string(desktop_endpoint_id));
}

std::expected<CodingAgentRuntimeDescriptor, Error> make_runtime_descriptor(RuntimeProtocol protocol,
                                                                           const std::filesystem::path& home,
                                                                           std::string_view desktop_endpoint_id,
                                                                           bool mcp_elicitation) {
  // Hashing the executable is the only step that returns an error, so it runs before the
  // descriptor is filled.
  auto source = current_executable_sha256();
  if (!source) return std::unexpected(std::move(source.error()));
  CodingAgentRuntimeDescriptor d;
  d.endpointIdentity = std::string(desktop_endpoint_id);
  // The protocol choice sets driverId and protocolVersion together: "mirvakAgentV1" goes with "1"
  // and "mirvakAgentV2" with "2".
  const bool single = protocol == RuntimeProtocol::SingleSession;
  d.driverId = single ? "mirvakAgentV1" : "mirvakAgentV2";
  d.protocolVersion = single ? "1" : "2";
  d.sourceIdentity = std::move(*source);
  d.projectionEpoch = projection_epoch(home, desktop_endpoint_id);
  d.capabilities = runtime_capabilities(protocol, mcp_elicitation && !single);
  return d;
}

// ordered_json keeps keys in the order they are assigned, so moving a line here changes the bytes
// sent; plain nlohmann::json would sort them by name. dump() throws on text that is not valid
// UTF-8, so the descriptor's strings must be valid.
std::string encode_runtime_descriptor(const CodingAgentRuntimeDescriptor& d) {
  nlohmann::ordered_json body;
  body["schemaVersion"] = d.schemaVersion;
  body["endpointIdentity"] = d.endpointIdentity;
  body["agentIdentity"] = d.agentIdentity;
  body["driverId"] = d.driverId;
  body["protocolIdentity"] = d.protocolIdentity;
  body["protocolVersion"] = d.protocolVersion;
  body["runtimeVersion"] = d.runtimeVersion;
  body["sourceIdentity"] = d.sourceIdentity;
  body["projectionEpoch"] = d.projectionEpoch;
  body["capabilities"] = d.capabilities;
  nlohmann::ordered_json envelope;
  envelope["kind"] = "runtimeDescriptor";
  envelope["descriptor"] = std::move(body);
  return envelope.dump();
}

}  // namespace mirvak::app::companion::transport
