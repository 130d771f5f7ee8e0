// Fuzz target: the glob matcher. The input is a pattern, a line feed and a text to match.
#include "kernel/tools/glob_pattern.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = mirvak::fuzz::as_text(data, size);
  const auto newline = input.find('\n');
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto glob = mirvak::kernel::tools::GlobPattern::compile(pattern);
  if (!glob) return 0;
  (void)glob->matches(text);
  // A pattern without wildcards or classes names exactly itself.
  if (pattern.find_first_of("*?[") == std::string_view::npos && !glob->matches(pattern)) {
    mirvak::fuzz::fail("a plain pattern does not match itself");
  }
  return 0;
}
