// Regular expressions of the RE2 family: no back-references, no look-around, linear-time matching.
#include "kernel/tools/regex.hpp"

#include <re2/re2.h>

#include "kernel/text/lines.hpp"
#include "kernel/text/literal_finder.hpp"

namespace mirvak::kernel::tools {
namespace {

constexpr std::string_view kSpecialCharacters = "\\.+*?()[]{}^$|";

/// True when a match within one line might not be a match within the whole text in multi-line mode
/// without line ends: through the text anchors \A and \z, a flag group that could turn multi-line
/// mode off again ("(?-m)", "(?i-m:"), or \C, which matches a line end all the same. Read from the
/// pattern's characters, so an escaped look-alike counts too.
bool may_tell_a_line_from_the_text(std::string_view pattern) {
  for (const std::string_view escape : {"\\A", "\\z", "\\C"}) {
    if (pattern.find(escape) != std::string_view::npos) return true;
  }
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 1)) {
    const std::size_t flags_end = pattern.find_first_not_of("imsU", at + 2);
    if (flags_end != std::string_view::npos && pattern[flags_end] == '-') return true;
  }
  return false;
}

/// Where the line holding position `at` begins, `from` being where a line begins at or before it.
std::size_t line_start(std::string_view text, std::size_t from, std::size_t at) {
  const std::size_t lf = text.substr(from, at - from).rfind('\n');
  return lf == std::string_view::npos ? from : from + lf + 1;
}

}  // namespace

std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern) {
  std::vector<std::string> strings(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '|') {
      strings.emplace_back();
    } else if (c == '\\' && i + 1 < pattern.size() &&
               kSpecialCharacters.find(pattern[i + 1]) != std::string_view::npos) {
      strings.back().push_back(pattern[++i]);
    } else if (kSpecialCharacters.find(c) != std::string_view::npos || c == '\n' || c == '\r') {
      return std::nullopt;
    } else {
      strings.back().push_back(c);
    }
  }
  for (const std::string& s : strings) {
    // An empty choice matches every line.
    if (s.empty()) return std::nullopt;
  }
  return strings;
}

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
  if (auto strings = literal_alternatives(pattern); strings && text::LiteralFinder::suits(*strings)) {
    out.strings_ = std::make_unique<text::LiteralFinder>(*strings);
  }
  if (!may_tell_a_line_from_the_text(pattern)) {
    // No match of this one spans lines, so a search of the whole text never runs past the line where
    // it found one, and every match it finds lies within a line.
    RE2::Options within_lines = options;
    within_lines.set_never_nl(true);
    std::string multi_line = "(?m:";
    multi_line.append(pattern);
    multi_line.push_back(')');
    auto whole = std::make_unique<re2::RE2>(multi_line, within_lines);
    if (whole->ok()) out.any_line_ = std::move(whole);
  }
  return out;
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

Regex::LineScan Regex::lines_in(std::string_view text) const {
  if (strings_) return LineScan(*this, text, LineScan::Way::strings);
  // "$" before "\r\n" ends a line but not a multi-line text position, so CR files go line by line.
  if (any_line_ && text.find('\r') == std::string_view::npos) return LineScan(*this, text, LineScan::Way::whole_text);
  return LineScan(*this, text, LineScan::Way::each_line);
}

std::size_t Regex::LineScan::next(std::size_t from) const {
  const std::string_view text = text_;
  switch (way_) {
    case Way::strings: {
      // The strings hold no line end, so where one is found its line matches.
      const std::size_t at = from < text.size() ? regex_->strings_->find(text, from) : std::string_view::npos;
      return at == std::string_view::npos ? at : line_start(text, from, at);
    }
    case Way::whole_text: {
      // A line's match is a match of the whole text at the same place, so no line before the whole
      // text's first match matches; the line holding that match is still tested on its own.
      const re2::StringPiece whole(text.data(), text.size());
      for (std::size_t pos = from; pos < text.size();) {
        re2::StringPiece match;
        if (!regex_->any_line_->Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
        const std::size_t start = line_start(text, pos, static_cast<std::size_t>(match.data() - text.data()));
        // The place after a final "\n" begins no line.
        if (start == text.size()) break;
        const text::LineAt line = text::line_at(text, start);
        if (regex_->search(line.line)) return start;
        pos = line.next;
      }
      return std::string_view::npos;
    }
    case Way::each_line:
      for (std::size_t pos = from; pos < text.size();) {
        const text::LineAt line = text::line_at(text, pos);
        if (regex_->search(line.line)) return pos;
        pos = line.next;
      }
      return std::string_view::npos;
  }
  return std::string_view::npos;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

}  // namespace mirvak::kernel::tools
