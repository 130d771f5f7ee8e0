// Stage headings, bodies, authored sections and runtime tokens of a workflow source.
#include "workflow_compiler/stage_candidates.hpp"

#include "kernel/text/lines.hpp"
#include "kernel/text/lowercase.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

#include <charconv>
#include <limits>

namespace mirvak::workflow_compiler {
namespace {

namespace text = kernel::text;

// Cuts a workflow source into stages at its headings and answers questions about a stage from its
// stored body alone. The authored sections come from one search for a heading line, while the two
// runtime flags go through the boundary text and its tokens. Nothing is cached, so each question
// scans the body again, and a changed body shows in the next answer.
constexpr std::string_view kHeading = "### ";
constexpr std::string_view kBoundaryLabel = "Runtime boundary:";
constexpr std::string_view kGateFirstToken = "gate_first=true";
constexpr std::string_view kRestartPrefix = "restart_after_unchanged_gate_failures=";

// Splits at Unicode white space and at the extra ASCII separators given.
std::vector<std::string> split_words(std::string_view s, std::string_view extra_separators) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_utf8(s, pos);
    // Bytes that are not valid UTF-8 are never taken as white space; they stay in the word as they
    // are.
    const bool sep = (d.valid && text::is_unicode_whitespace(d.code_point)) ||
                     (d.length == 1 && extra_separators.find(s[pos]) != std::string_view::npos);
    if (sep) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has no set content, so it is cleared before the next word is gathered.
      current.clear();
    } else {
      current.append(s.substr(pos, d.length));
    }
    pos += d.length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<std::string> section(const StageCandidate& candidate, std::string_view heading) {
  const auto lines = text::split_lines(candidate.body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An indented heading matches, but "#### prompt" or "#### Prompt:" does not.
    if (text::trim(lines[i]) != heading) continue;
    std::string stretch;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (text::trim(lines[j]).starts_with("#### ")) break;
      stretch.append(lines[j]);
      stretch += '\n';
    }
    // A heading with nothing under it gives an empty string, not nullopt, so callers still see the
    // section as present.
    return std::string(text::trim(stretch));
  }
  return std::nullopt;
}

// Rust-style unsigned parse: an optional "+", then at least one decimal digit, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Too large a number is refused, not cut down: 4294967295 is read, 4294967296 gives nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string stage_id_of_heading(std::string_view heading_text) {
  const std::string lowered = text::to_lower(text::trim(heading_text));
  std::string id;
  for (const auto& word : split_words(lowered, "")) {
    if (!id.empty()) id += '-';
    id += word;
  }
  return id;
}

SourceStages extract_stage_candidates(std::string_view source) {
  SourceStages out;
  std::string preamble;
  bool in_stage = false;
  for (auto line : text::split_lines(source)) {
    // The heading must start in the first column. "#### Prompt" does not match, as its fourth
    // character is "#" and not a space, so it stays in the body.
    if (line.starts_with(kHeading)) {
      out.candidates.push_back(StageCandidate{stage_id_of_heading(line.substr(kHeading.size())), {}});
      in_stage = true;
      continue;
    }
    // Taken anew for each line, since push_back may move the candidates and leave an older
    // reference dangling.
    std::string& target = in_stage ? out.candidates.back().body : preamble;
    target.append(line);
    target += '\n';
  }
  out.preamble = std::string(text::trim(preamble));
  return out;
}

std::optional<std::string> explicit_prompt(const StageCandidate& candidate) {
  return section(candidate, "#### Prompt");
}
std::optional<std::string> explicit_gates(const StageCandidate& candidate) { return section(candidate, "#### Gates"); }
std::optional<std::string> explicit_contract(const StageCandidate& candidate) {
  return section(candidate, "#### Contract");
}

std::string runtime_boundary(const StageCandidate& candidate) {
  const auto lines = text::split_lines(candidate.body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!text::trim_start(lines[i]).starts_with(kBoundaryLabel)) continue;
    std::string value(text::trim(lines[i]));
    // The value is tested again after each joined line: "Runtime boundary: a," followed by "b,"
    // and "c" gives "Runtime boundary: a, b, c". A blank line or one starting with "#" ends it
    // even after a comma.
    for (std::size_t j = i + 1; j < lines.size() && text::trim_end(value).ends_with(','); ++j) {
      const auto next = text::trim(lines[j]);
      if (next.empty() || next.starts_with('#')) break;
      value += ' ';
      value.append(next);
    }
    return value;
  }
  return {};
}

std::vector<std::string> runtime_tokens(const StageCandidate& candidate) {
  // Splitting at the backtick and the full stop lets "`gate_first=true`." in running text give the
  // bare token that gate_first compares whole.
  return split_words(runtime_boundary(candidate), ",.`");
}

bool gate_first(const StageCandidate& candidate) {
  for (const auto& token : runtime_tokens(candidate)) {
    if (token == kGateFirstToken) return true;
  }
  return false;
}

std::optional<std::uint32_t> restart_after_unchanged_gate_failures(const StageCandidate& candidate) {
  for (const auto& token : runtime_tokens(candidate)) {
    if (!std::string_view(token).starts_with(kRestartPrefix)) continue;
    // A token whose number does not parse is passed over: "=x" followed by "=3" gives 3.
    if (auto n = parse_u32(std::string_view(token).substr(kRestartPrefix.size()))) return n;
  }
  return std::nullopt;
}

// The pointer goes into the caller's vector and must not outlive it or a change of its size.
const StageCandidate* find_candidate(const std::vector<StageCandidate>& candidates, std::string_view id) {
  for (const auto& c : candidates) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace mirvak::workflow_compiler
