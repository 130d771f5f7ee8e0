#include "app/scaffold_contract/workset_patterns.hpp"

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

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a path may carry at its ends; everything else is quoting or punctuation around it.
// Bytes of non-ASCII characters are kept, as letters of other scripts are.
bool keeps_at_edge(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view strip_edges(std::string_view word) {
  while (!word.empty() && !keeps_at_edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keeps_at_edge(word.back())) word.remove_suffix(1);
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool pattern_covers_path(std::string_view pattern, std::string_view path) {
  std::string_view prefix = path.substr(0, std::min(path.find_first_of("*?[]{}"), path.size()));
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!is_subtree(pattern)) return prefix == pattern;
  return is_base_or_below(prefix, pattern.substr(0, pattern.size() - kSubtree.size()));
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
    while (pos < source_text.size() && is_space(source_text[pos])) ++pos;
    std::size_t end = pos;
    while (end < source_text.size() && !is_space(source_text[end])) ++end;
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
