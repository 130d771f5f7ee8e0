// The allowed acceptance command and the marker screening.
#include "kernel/tools/acceptance/allowed_command.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/file_facts.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

// Recognises one fixed command line by its text and then checks on disk the folders it changes
// into. The text check evens out the spaces, cuts at "&&" and hands back the cd targets, which
// is_exact_acceptance_command follows from the workspace. The marker search is separate: it looks
// for substrings and does not parse the command.
constexpr std::string_view kRedirectTail = " 2>&1";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

/// The words of the text split at runs of ASCII spaces, joined by single spaces.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool is_plain_cd_target(std::string_view dir) {
  // To cd, a leading "-" would mean an option or, alone, the previous folder, and a leading "/"
  // would ignore the folder reached so far.
  if (dir.empty() || dir.front() == '/' || dir.front() == '-') return false;
  for (const char c : dir) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '/';
    if (!plain) return false;
  }
  for (const std::string_view part : path_components(dir)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> allowed_command_cd_targets(std::string_view command) {
  // A newline, tab or other control character would split or hide commands the shell then runs.
  for (const char c : command) {
    if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string text = collapse_spaces(command);
  std::string_view rest = text;
  // Spaces are already collapsed, so the tail matches however many stood before it. It goes before
  // the split because the last segment must equal the allowed command exactly.
  if (rest.ends_with(kRedirectTail)) rest.remove_suffix(kRedirectTail.size());

  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t at = rest.find("&&");
    segments.push_back(trim_spaces(rest.substr(0, at)));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  // The loop pushes at least one segment, so back() is valid; an empty command gives one empty
  // segment and is refused here.
  if (segments.back() != kAllowedAcceptanceCommand) return std::nullopt;
  std::vector<std::string> targets;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment == kAllowedPreparationSegment) continue;
    if (!segment.starts_with("cd ")) return std::nullopt;
    // "cd a && cd b" before the run yields a, then b. "cd a b" fails, because a space is not a
    // plain character.
    const std::string_view dir = segment.substr(3);
    if (!is_plain_cd_target(dir)) return std::nullopt;
    targets.emplace_back(dir);
  }
  return targets;
}

bool is_exact_acceptance_command(std::string_view command, std::string_view workspace) {
  auto targets = allowed_command_cd_targets(command);
  if (!targets) return false;
  // Without a cd the answer is yes before the workspace is resolved or looked at.
  if (targets->empty()) return true;
  const auto root = util::real_path(std::string(workspace));
  if (!root) return false;
  // A link named by a plain path can still lead out of the workspace, to a configuration the
  // command would then run unconfined.
  std::string cursor = *root;
  for (const std::string& dir : *targets) {
    // Each target is resolved from the folder the one before it reached, as the shell would: a,
    // then b checks a under the root and then b under a. Every stop must lie in the root, not just
    // the last.
    const auto next = util::real_path(join_path(cursor, dir));
    if (!next || !path_starts_with(*next, *root)) return false;
    struct stat info {};
    if (::stat(next->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    cursor = *next;
  }
  return true;
}

bool names_protected_asset(std::string_view command) {
  std::string lower(command);
  for (char& c : lower) {
    // Only A to Z change, whatever the locale, so the markers must be written in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view marker : kProtectedMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace mirvak::kernel::tools::acceptance
