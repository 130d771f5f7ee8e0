#include "app/scaffold_contract/workset_patterns.hpp"

#include "kernel/text/alphanumeric.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

#include <algorithm>
#include <tuple>

namespace mirvak::app::scaffold_contract {

namespace {

constexpr std::string_view kSubtree = "/**";
constexpr std::size_t kMaxNamedPathBytes = 256;

bool is_subtree(std::string_view pattern) { return pattern.ends_with(kSubtree); }

std::string_view strip_all_subtree(std::string_view pattern) {
  while (pattern.ends_with(kSubtree)) pattern.remove_suffix(kSubtree.size());
  return pattern;
}

bool is_base_or_below(std::string_view path, std::string_view base) {
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// Characters a path may carry at its ends: letters and digits of any script and "-./_"; everything
// else (quotes, brackets, a full stop of another script) is punctuation around it. A byte that is not
// well-formed UTF-8 is never part of a name.
bool keeps_at_edge(const kernel::text::DecodedScalar& c) {
  if (!c.valid) return false;
  return kernel::text::is_unicode_alphanumeric(c.code_point) || c.code_point == U'-' || c.code_point == U'.' ||
         c.code_point == U'/' || c.code_point == U'_';
}

// The start of the last character of `text` (not empty): at most 3 continuation bytes back.
std::size_t last_char_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

std::string_view strip_edges(std::string_view word) {
  while (!word.empty()) {
    const auto first = kernel::text::decode_utf8(word, 0);
    if (keeps_at_edge(first)) break;
    word.remove_prefix(first.length);
  }
  while (!word.empty()) {
    const std::size_t start = last_char_start(word);
    auto last = kernel::text::decode_utf8(word, start);
    // A lead byte whose sequence ends early is a broken character, not the last one.
    if (start + last.length != word.size()) {
      last.valid = false;
      last.length = word.size() - start;
    }
    if (keeps_at_edge(last)) break;
    word.remove_suffix(last.length);
  }
  return word;
}

bool has_only_normal_components(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// Unicode white space separates words, an ideographic space as much as a blank. Returns its length
// at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const auto c = kernel::text::decode_utf8(text, pos);
  return c.valid && kernel::text::is_unicode_whitespace(c.code_point) ? c.length : 0;
}

}  // namespace

namespace {

bool pattern_covers_prefix(std::string_view pattern, std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!is_subtree(pattern)) return prefix == pattern;
  return is_base_or_below(prefix, pattern.substr(0, pattern.size() - kSubtree.size()));
}

}  // namespace

bool pattern_covers_path(std::string_view pattern, std::string_view path) {
  // A name is a name: "src[1].sh" at the root is a file there, not something below "src".
  return pattern_covers_prefix(pattern, path);
}

bool pattern_covers_glob(std::string_view pattern, std::string_view glob) {
  const std::size_t wildcard = glob.find_first_of("*?[]{}");
  if (wildcard == std::string_view::npos) return pattern_covers_prefix(pattern, glob);
  // What a glob can match lies below the folders written before its first wildcard's name: "src*"
  // matches names at the root, "src/*.c" only below "src".
  const std::size_t slash = glob.substr(0, wildcard).rfind('/');
  return pattern_covers_prefix(pattern, slash == std::string_view::npos ? std::string_view() : glob.substr(0, slash));
}

void sort_patterns_for_listing(std::vector<std::string>& patterns) {
  std::sort(patterns.begin(), patterns.end(), [](const std::string& a, const std::string& b) {
    auto key = [](const std::string& p) {
      return std::tuple(is_subtree(p), -static_cast<long long>(strip_all_subtree(p).size()), std::string_view(p));
    };
    return key(a) < key(b);
  });
}

std::vector<std::string> minimal_pattern_set(const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < patterns.size() && !covered; ++j) {
      if (i == j || !is_subtree(patterns[j])) continue;
      std::string_view base = strip_all_subtree(patterns[j]);
      while (base.ends_with('/')) base.remove_suffix(1);
      covered = is_base_or_below(patterns[i], base);
    }
    if (!covered) kept.push_back(patterns[i]);
  }
  return kept;
}

std::string replace_placeholders(std::string pattern, std::string_view req_id, std::string_view workflow_id) {
  auto replace_all = [&pattern](std::string_view from, std::string_view to) {
    for (auto pos = pattern.find(from); pos != std::string::npos; pos = pattern.find(from, pos + to.size())) {
      pattern.replace(pos, from.size(), to);
    }
  };
  replace_all("{req_id}", req_id);
  replace_all("{workflow_id}", workflow_id);
  return pattern;
}

std::vector<std::string> source_named_files(std::string_view source_text, std::string_view subtree_pattern) {
  std::vector<std::string> named;
  std::size_t pos = 0;
  while (pos < source_text.size()) {
    while (pos < source_text.size()) {
      const std::size_t blank = space_at(source_text, pos);
      if (blank == 0) break;
      pos += blank;
    }
    std::size_t end = pos;
    while (end < source_text.size() && space_at(source_text, end) == 0) {
      end += kernel::text::decode_utf8(source_text, end).length;
    }
    std::string_view word = strip_edges(source_text.substr(pos, end - pos));
    pos = end;
    while (word.ends_with('.')) word.remove_suffix(1);
    word = strip_edges(word);
    if (word.empty() || word.size() > kMaxNamedPathBytes || word.front() == '/' || word.back() == '/') continue;
    if (!has_only_normal_components(word)) continue;
    if (pattern_covers_path(subtree_pattern, word)) named.emplace_back(word);
  }
  return named;
}

}  // namespace mirvak::app::scaffold_contract
