// Regular expressions of the RE2 family: no back-references, no look-around, linear-time matching.
#include "kernel/tools/regex.hpp"

#include <re2/re2.h>

namespace mirvak::kernel::tools {

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  // Lines of large files; the default 8 MiB budget falls back to slower matching too early.
  options.set_max_mem(64 << 20);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  Regex out;
  out.re_ = std::move(re);
  return out;
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

}  // namespace mirvak::kernel::tools
