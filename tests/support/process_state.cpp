// Reads the state letter from /proc/<pid>/stat.
#include "support/process_state.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace mirvak::test_support {

bool pid_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace mirvak::test_support
