// Normalising model-supplied scoped targets; every refusal is a code, never a partial path.
#include "app/sub_agent/scoped_target.hpp"

#include <vector>

#include "kernel/text/utf8.hpp"

namespace mirvak::app::sub_agent {
namespace {

constexpr std::string_view kScopedTargetSubtreeSuffix = "/**";

// The components of a relative value: empty components (repeated "/") and "." components after the
// first are dropped. The first component is kept as it is so that a leading "." can be refused.
std::vector<std::string_view> scoped_target_components(std::string_view value) {
  // "a//b/./c/" yields a, b, c, while "./a" yields "." and "a". The parts are views into `value`,
  // so they must not outlive the text behind it.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  // The bound includes `size()` so that an empty value and the empty piece after a trailing slash
  // pass through the loop once; `start` then becomes `size() + 1` and ends it.
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    if (first) {
      if (!part.empty()) parts.push_back(part);
      first = false;
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool scoped_target_is_plain_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

bool is_subtree_scope(std::string_view pattern) { return pattern.ends_with(kScopedTargetSubtreeSuffix); }

std::string_view subtree_root(std::string_view pattern) {
  if (is_subtree_scope(pattern)) pattern.remove_suffix(kScopedTargetSubtreeSuffix.size());
  return pattern;
}

bool has_glob_character(std::string_view text) { return text.find_first_of("*?[]{}") != std::string_view::npos; }

std::string truncate_detail(std::string_view text) {
  if (text.size() <= kDetailMaxBytes) return std::string(text);
  std::string out(kernel::text::truncate_bytes(text, kDetailKeepBytes));
  out += "...[truncated original_bytes=" + std::to_string(text.size()) + "]";
  return out;
}

std::string_view strip_repeated_scope_root(std::string_view root, std::string_view value) {
  if (value == root) return ".";
  // The slash test keeps sibling names apart: for root "src", "src/a" becomes "a" but "srcs/a" is
  // unchanged. The size test comes first so that the index is in range. One repetition is removed,
  // so "src/src/a" becomes "src/a".
  if (value.size() > root.size() && value.starts_with(root) && value[root.size()] == '/') {
    return value.substr(root.size() + 1);
  }
  return value;
}

std::expected<std::string, std::string> normalize_scoped_target(std::string_view scope,
                                                                const std::optional<std::string>& relative) {
  if (!is_subtree_scope(scope)) {
    // An exact scope already names its target, so the relative value may only be missing, empty,
    // "." or a repeat of the scope itself.
    if (!relative || relative->empty() || *relative == "." || *relative == scope) return std::string(scope);
    return std::unexpected(std::string("exact_scope_rejects_relative"));
  }
  const std::string_view root = subtree_root(scope);
  const std::string_view value = relative ? std::string_view(*relative) : std::string_view(".");
  if (value != ".") {
    if (value.starts_with('/')) {
      return std::unexpected(std::string("unsafe_relative_target"));
    }
    // The check runs on the value before the repeated root is stripped, so a ".." at any position
    // is refused, as in "src/../x". A "." can fail only as the first component, because later ones
    // have been dropped by then.
    for (std::string_view part : scoped_target_components(value)) {
      if (!scoped_target_is_plain_component(part)) return std::unexpected(std::string("unsafe_relative_target"));
    }
  }
  const std::string_view rest = strip_repeated_scope_root(root, value);
  const auto parts = scoped_target_components(rest);
  if (rest == "." || parts.empty()) return std::string(root);
  // Trailing slashes are removed because each component below brings its own: root "src" with
  // parts "a" and "b.cpp" gives "src/a/b.cpp".
  std::string target(root);
  while (target.ends_with('/')) target.pop_back();
  for (std::string_view part : parts) {
    target += '/';
    target += part;
  }
  return target;
}

std::expected<std::string, std::string> classify_scoped_target(std::string_view scope,
                                                               const std::optional<std::string>& relative) {
  if (is_subtree_scope(scope)) {
    // A file target needs something below the subtree root, so a missing or empty value, "." and
    // the root itself are refused here, although `normalize_scoped_target` would resolve them to
    // the root.
    if (!relative || relative->empty() || strip_repeated_scope_root(subtree_root(scope), *relative) == ".") {
      return std::unexpected(std::string("subtree_file_target_requires_relative"));
    }
  }
  if (relative && has_glob_character(*relative)) {
    return std::unexpected(std::string("concrete_target_rejects_glob_pattern"));
  }
  return normalize_scoped_target(scope, relative);
}

}  // namespace mirvak::app::sub_agent
