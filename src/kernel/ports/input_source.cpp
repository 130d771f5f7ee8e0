// The null input source.
#include "kernel/ports/input_source.hpp"

namespace mirvak::kernel::ports {

boost::asio::awaitable<std::optional<std::string>> NullInput::next_prompt() { co_return std::nullopt; }

}  // namespace mirvak::kernel::ports
