// The input source port: where the next prompt of a session comes from.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::ports {

class InputSource {
 public:
  virtual ~InputSource() = default;
  /// The next prompt, or none when there is no more input.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> next_prompt() = 0;
};

/// A session without an input source: no prompt, at once.
class NullInput final : public InputSource {
 public:
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> next_prompt() override;
};

}  // namespace mirvak::kernel::ports
