// Quoting a word of a printed command.
#include "kernel/text/shell_word.hpp"

namespace mirvak::kernel::text {

// Checks the text against a list of literal characters and puts the whole word in quotes as soon
// as one falls outside.
std::string shell_word(std::string_view text) {
  // Empty text is not plain: unquoted, it would vanish from the command.
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._-+,:@%=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace mirvak::kernel::text
