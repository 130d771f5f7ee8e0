// The identity rule shared by the MCP client and the MCP tools.
#include "kernel/ports/mcp_client.hpp"

#include <algorithm>

namespace mirvak::kernel::ports {

bool is_mcp_identity(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace mirvak::kernel::ports
