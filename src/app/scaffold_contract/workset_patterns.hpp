// Workset path patterns: an exact project-relative path, or a folder followed by "/**".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::app::scaffold_contract {

/// Whether `pattern` covers the file or folder named `path`, which loses trailing "/"; an exact
/// pattern must equal it, a "/**" pattern must be its base or an ancestor of it. A wildcard character
/// in the path is part of a name like any other ("src[1].sh" at the root is not below "src"). Texts
/// are compared as they are: "./a" is not "a".
[[nodiscard]] bool pattern_covers_path(std::string_view pattern, std::string_view path);

/// Whether `pattern` covers everything the glob `glob` can match: without a wildcard character it is
/// a path; with one, the folders written before the name that holds the first wildcard must be
/// covered ("src/*.c" by "src/**", not "src*", which matches at the root).
[[nodiscard]] bool pattern_covers_glob(std::string_view pattern, std::string_view glob);

/// Orders patterns for listing: exact before subtree, longer (without trailing "/**") first, then
/// byte order.
void sort_patterns_for_listing(std::vector<std::string>& patterns);

/// Drops every pattern already covered by a "/**" pattern of the same set.
[[nodiscard]] std::vector<std::string> minimal_pattern_set(const std::vector<std::string>& patterns);

/// Replaces "{req_id}" and then "{workflow_id}" everywhere in `pattern`.
[[nodiscard]] std::string replace_placeholders(std::string pattern, std::string_view req_id,
                                               std::string_view workflow_id);

/// The project-relative file paths that `source_text` names (words stripped of surrounding
/// punctuation) and that the subtree pattern covers, in the order they appear.
[[nodiscard]] std::vector<std::string> source_named_files(std::string_view source_text,
                                                          std::string_view subtree_pattern);

}  // namespace mirvak::app::scaffold_contract
