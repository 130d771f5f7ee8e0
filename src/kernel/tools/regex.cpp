// Regular expressions of the RE2 family: no back-references, no look-around, linear-time matching.
#include "kernel/tools/regex.hpp"

#include <algorithm>

#include <re2/filtered_re2.h>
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

/// Shorter strings turn up on so many lines that testing each of those costs more than one pass of the
/// engine over the whole text.
constexpr int kShortestRequiredString = 3;

/// Strings one of which every match of the pattern holds, ASCII letters in lower case, to be found in
/// either case: the atoms of RE2's prefilter. None when a match may hold none of them, or when they are
/// not few ASCII strings: the atoms are lowered by Unicode's rules, which only ASCII ones can be found by.
std::optional<std::vector<std::string>> required_strings(std::string_view pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter(kShortestRequiredString);
  int id = 0;
  if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != RE2::NoError) return std::nullopt;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  // A pattern that passes the filter with none of its atoms found may match anywhere.
  std::vector<int> passing;
  filter.AllPotentials({}, &passing);
  if (!passing.empty() || atoms.empty()) return std::nullopt;
  bool holds_s = false;
  bool holds_k = false;
  for (std::string& atom : atoms) {
    if (std::ranges::any_of(atom, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return std::nullopt;
    holds_s = holds_s || atom.find('s') != std::string::npos;
    holds_k = holds_k || atom.find('k') != std::string::npos;
    // The start of a string that every match holds is one too.
    if (atom.size() > text::LiteralFinder::kMaxLength) atom.resize(text::LiteralFinder::kMaxLength);
  }
  // The only letters besides ASCII ones that RE2 lowers to ASCII: the long s to "s" and the Kelvin sign to
  // "k". A line that holds one is tested whatever else it holds.
  if (holds_s) atoms.emplace_back("\xC5\xBF");
  if (holds_k) atoms.emplace_back("\xE2\x84\xAA");
  if (!text::LiteralFinder::suits(atoms)) return std::nullopt;
  return atoms;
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
  if (!out.strings_) {
    if (auto required = required_strings(pattern, options)) {
      out.required_ = std::make_unique<text::LiteralFinder>(*required, true);
    }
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
  if (required_) return LineScan(*this, text, LineScan::Way::required_strings);
  return LineScan(*this, text, LineScan::Way::engine);
}

std::size_t Regex::LineScan::next(std::size_t from) const {
  const std::string_view text = text_;
  switch (way_) {
    case Way::strings: {
      // The strings hold no line end, so where one is found its line matches.
      const std::size_t at = from < text.size() ? regex_->strings_->find(text, from) : std::string_view::npos;
      return at == std::string_view::npos ? at : line_start(text, from, at);
    }
    case Way::required_strings: {
      // Only a line holding one of the strings may match. Where they come on most lines, one pass of the
      // engine over the rest of the text costs less than testing each of those.
      std::size_t tested = 0;
      for (std::size_t pos = from; pos < text.size();) {
        const std::size_t at = regex_->required_->find(text, pos);
        if (at == std::string_view::npos) return at;
        const std::size_t start = line_start(text, pos, at);
        const text::LineAt line = text::line_at(text, start);
        if (regex_->search(line.line)) return start;
        pos = line.next;
        if (++tested >= 64 && pos - from < tested * 256) {
          return next_without_strings(pos);
        }
      }
      return std::string_view::npos;
    }
    case Way::engine:
      return next_without_strings(from);
  }
  return std::string_view::npos;
}

std::size_t Regex::LineScan::next_without_strings(std::size_t from) const {
  if (!regex_->any_line_) return next_by_each_line(from);
  // "$" before "\r\n" ends a line but not a multi-line text position, so CR texts go line by line.
  if (!holds_cr_) holds_cr_ = text_.find('\r') != std::string_view::npos;
  return *holds_cr_ ? next_by_each_line(from) : next_in_whole_text(from);
}

std::size_t Regex::LineScan::next_in_whole_text(std::size_t from) const {
  // A line's match is a match of the whole text at the same place, so no line before the whole text's
  // first match matches; the line holding that match is still tested on its own.
  const std::string_view text = text_;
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

std::size_t Regex::LineScan::next_by_each_line(std::size_t from) const {
  for (std::size_t pos = from; pos < text_.size();) {
    const text::LineAt line = text::line_at(text_, pos);
    if (regex_->search(line.line)) return pos;
    pos = line.next;
  }
  return std::string_view::npos;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

}  // namespace mirvak::kernel::tools
