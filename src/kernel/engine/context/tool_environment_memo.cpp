// Comparing two values as they are written.
#include "kernel/engine/context/tool_environment_memo.hpp"

#include <cstring>

namespace mirvak::kernel::engine {

// Walks two JSON values together and stops at the first difference in type, size, key or content,
// so that a remembered result is reused only for input that serialises the same.
bool written_alike(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their keys sorted, so equal objects line up pair by pair.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !written_alike(*i, *j)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!written_alike(a[k], b[k])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Comparing bits tells 0.0 from -0.0, which `==` would not.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace mirvak::kernel::engine
