#include "adapters/mcp/jsonrpc_frame.hpp"

#include <nlohmann/json.hpp>

#include "kernel/text/utf8.hpp"

namespace mirvak::adapters::mcp {

std::string coarse_error(const nlohmann::json& value) {
  constexpr std::size_t kMaxScalars = 240;
  const std::string* text = nullptr;
  if (value.is_object()) {
    auto it = value.find("message");
    if (it != value.end() && it->is_string()) text = &it->get_ref<const std::string&>();
  } else if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  }
  if (text == nullptr) return "request failed";
  return std::string(kernel::text::truncate_scalars(*text, kMaxScalars));
}

bool is_response_id(const nlohmann::json& frame_id, std::uint64_t id) {
  if (frame_id.is_number_unsigned()) return frame_id.get<std::uint64_t>() == id;
  if (frame_id.is_number_integer()) {
    auto value = frame_id.get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == id;
  }
  return false;
}

}  // namespace mirvak::adapters::mcp
