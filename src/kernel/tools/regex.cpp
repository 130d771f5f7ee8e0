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
  // A match within one line is a match within the whole text in multi-line mode, except through
  // the text anchors \A and \z or a flag group that could turn multi-line mode off again.
  const bool line_sensitive = pattern.find("\\A") != std::string_view::npos ||
                              pattern.find("\\z") != std::string_view::npos ||
                              pattern.find("(?") != std::string_view::npos;
  if (!line_sensitive) {
    std::string multi_line = "(?m:";
    multi_line.append(pattern);
    multi_line.push_back(')');
    auto whole = std::make_unique<re2::RE2>(multi_line, options);
    if (whole->ok()) out.any_line_ = std::move(whole);
  }
  return out;
}

bool Regex::may_match_a_line(std::string_view text) const {
  // "$" before "\r\n" ends a line but not a multi-line text position, so CR files go line by line.
  if (!any_line_ || text.find('\r') != std::string_view::npos) return true;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *any_line_);
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

}  // namespace mirvak::kernel::tools
