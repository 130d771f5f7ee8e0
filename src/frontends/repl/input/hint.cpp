// The placeholder of the prompt row.
#include "frontends/repl/input/hint.hpp"

#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl::hint {

std::string render_placeholder(std::size_t width) {
  if (width == 0) return std::string(kPlaceholder);
  return std::string(kernel::text::truncate_scalars(kPlaceholder, width));
}

}  // namespace mirvak::frontends::repl::hint
