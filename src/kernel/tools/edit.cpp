// edit: replaces an exact unique text (or every occurrence, or appends once) in a workspace file,
// with an already-applied check, leading-indentation recovery and a closest-snippet hint.
#include "kernel/tools/edit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "kernel/json/writer.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/line_diff.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/tool_arguments.hpp"
#include "kernel/tools/tool_paths.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Changes one file by planning its complete new content in memory and then replacing it
// atomically. A request is decoded, its target opened and checked for protection, its bytes read
// under a size cap, and then either the append or the replace path takes over. Replacing tries an
// exact match, then a match that ignores leading indentation, then whether the new text is already
// there, and finally answers with the closest snippet. Planning works on views into the bytes read
// and into the arguments, so both must stay unchanged until the write is done.
constexpr std::size_t kSnippetCap = 600;

// Marks the error as a tool that was not executed, so it belongs only on paths where the file has
// not been touched. Failures during or after the write use other errors.
auto refuse(std::string text) { return std::unexpected(Error::tool_not_executed(text)); }

/// One line of a text: its bytes without "\n" (a "\r" stays), where it starts, where its text
/// ends and where it ends with its "\n".
struct LineRecord {
  std::string_view text;
  std::size_t start;
  std::size_t end;
  // Equal to `end` on a last line that has no "\n".
  std::size_t end_with_newline;
};

// "a\nb" gives {"a", 0, 1, 2} and {"b", 2, 3, 3}. A final "\n" adds no empty record, and an empty
// text gives none. The records view `s`, which must outlive them.
std::vector<LineRecord> line_records(std::string_view s) {
  std::vector<LineRecord> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({s.substr(start), start, s.size(), s.size()});
      break;
    }
    out.push_back({s.substr(start, nl - start), start, nl, nl + 1});
    start = nl + 1;
  }
  return out;
}

// Only spaces and tabs count; a "\r" ends the indentation, so it takes part in the comparison of
// the rest of the line.
std::string_view indentation(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(0, i);
}

std::string_view without_indentation(std::string_view line) { return line.substr(indentation(line).size()); }

// Counts without overlap, as the search resumes after each hit: "aa" occurs twice in "aaaa". The
// needle must not be empty, or the position would never advance; both uses check that first.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Walks the hits in the same non-overlapping order as count_occurrences, so the count reported
// matches the replacements made. The search runs over the original text, so an `old_text` inside
// `new_text` is not replaced again.
std::string replace_occurrences(std::string_view text, std::string_view old_text, std::string_view new_text, bool all) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t pos = text.find(old_text); pos != std::string_view::npos; pos = text.find(old_text, from)) {
    out.append(text.substr(from, pos - from));
    out.append(new_text);
    from = pos + old_text.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

// A negative number brings its own sign, and zero is shown as "+0".
std::string signed_delta(long long delta) { return (delta >= 0 ? "+" : "") + std::to_string(delta); }

std::string two_decimals(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

/// The file being edited: the folder it was found in, its name there and its canonical path.
struct EditedFile {
  // Borrowed, not owned: the descriptor belongs to the opened path in edit_file, which must
  // outlive this.
  int folder;
  std::string name;
  std::string path;
};

struct Planned {
  std::string content;
  std::size_t replacements;
  std::optional<std::string_view> match_kind;  // none for an exact match
  // Bytes taken out and, below, bytes put in, both summed over all replacements; finish reports
  // their difference.
  std::size_t removed;
  std::size_t added;
};

model::ToolResult finish(const EditedFile& file, std::string_view text, const Planned& plan) {
  // The whole content is compared, so this also stops a recovered edit whose re-indented text
  // equals the block already in the file.
  if (plan.content == text) return refuse("old_text == new_text; nothing to do");
  if (auto written = atomic_write_at(file.folder, file.name, file.path, plan.content); !written) {
    return std::unexpected(written.error());
  }
  // Converted before subtracting, because 3 - 10 in an unsigned type would wrap to a huge number.
  const long long delta = static_cast<long long>(plan.added) - static_cast<long long>(plan.removed);
  const std::string plural = plan.replacements == 1 ? "" : "s";
  std::string out = "edited " + file.path + " (" + std::to_string(plan.replacements) + " replacement" + plural;
  if (plan.match_kind) out += ", " + std::string(*plan.match_kind) + " match";
  out += ", size delta " + signed_delta(delta) + ")";
  return out;
}

/// A retry text for an ambiguous indentation mapping: the shortest run of candidate lines, not
/// blank throughout, that occurs exactly once in the file; the byte-smallest among equals.
std::optional<std::string> unique_retry_text(const std::vector<LineRecord>& file, std::size_t first,
                                             std::size_t count) {
  // Counts the places where the `k` lines from `at` stand in the file, stopping at two because the
  // caller only asks whether there is exactly one. Lines are compared with their indentation.
  auto occurrences = [&](std::size_t at, std::size_t k) {
    std::size_t found = 0;
    for (std::size_t j = 0; j + k <= file.size() && found < 2; ++j) {
      bool same = true;
      for (std::size_t m = 0; m < k && same; ++m) same = file[j + m].text == file[at + m].text;
      if (same) ++found;
    }
    return found;
  };
  // Shorter runs come first, so in a block of "}" and "run();" where "}" recurs in the file,
  // "run();" alone is offered.
  for (std::size_t k = 1; k <= count; ++k) {
    std::vector<std::string> found;
    for (std::size_t at = first; at + k <= first + count; ++at) {
      bool all_blank = true;
      for (std::size_t m = 0; m < k && all_blank; ++m) all_blank = text::is_blank(file[at + m].text);
      if (all_blank || occurrences(at, k) != 1) continue;
      std::string joined;
      for (std::size_t m = 0; m < k; ++m) {
        if (m > 0) joined.push_back('\n');
        joined.append(file[at + m].text);
      }
      found.push_back(std::move(joined));
    }
    // Taking the smallest text makes the answer independent of where the runs stand in the block.
    if (!found.empty()) return *std::min_element(found.begin(), found.end());
  }
  return std::nullopt;
}

/// Indentation recovery; none when no block matches after removing leading indentation.
std::optional<model::ToolResult> recover_indentation(const EditedFile& edited, std::string_view text,
                                                     const model::EditArgs& args) {
  const auto file = line_records(text);
  const auto old_lines = line_records(args.old_text);
  const std::size_t n = old_lines.size();
  if (n == 0 || n > file.size()) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i + n <= file.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < n && same; ++k) {
      // Only leading whitespace is forgiven; trailing spaces, a "\r" and everything inside the
      // line must agree.
      same = without_indentation(file[i + k].text) == without_indentation(old_lines[k].text);
    }
    if (same) candidates.push_back(i);
  }
  if (candidates.empty()) return std::nullopt;
  // Several blocks are refused even with replace_all, since each could need its own indentation.
  if (candidates.size() > 1) {
    return refuse("old_text matches " + std::to_string(candidates.size()) +
                  " locations after leading-indentation normalization in " + edited.path +
                  ". Leading-indentation recovery requires one unique block; refine old_text to be "
                  "unique.");
  }
  const std::size_t i = candidates.front();
  // From an indentation in `old_text` to the one the file has in its place. The keys and values
  // are views into the arguments and the file's text.
  std::map<std::string_view, std::string_view> mapping;
  bool safe = true;
  for (std::size_t k = 0; k < n && safe; ++k) {
    const auto old_line = old_lines[k].text;
    const auto file_line = file[i + k].text;
    // Blank lines often carry stray whitespace, so a pair of them says nothing about how
    // indentation maps.
    if (text::is_blank(old_line) && text::is_blank(file_line)) continue;
    // emplace keeps an earlier entry. If two spaces stand for four on one line and for a tab on
    // another, the second pairing contradicts the first and `new_text` cannot be re-indented
    // reliably.
    const auto [it, inserted] = mapping.emplace(indentation(old_line), indentation(file_line));
    if (!inserted && it->second != indentation(file_line)) safe = false;
  }
  if (!safe) {
    // The block matched only here even without indentation, so as whole lines it occurs once, and
    // the search ends with the full block at the latest.
    const auto retry = unique_retry_text(file, i, n);
    if (!retry) return refuse("unique indentation match had no exact retry text");
    std::string quoted;
    // Written as a JSON string, so line breaks and quotes in the retry text stay inside one quoted
    // value of the message.
    json::append_string(quoted, *retry);
    return refuse("edit_indentation_mapping_unsafe matched_lines=" + std::to_string(i + 1) + "-" +
                  std::to_string(i + n) + " retry_old_text=" + quoted + " file_unchanged=true");
  }
  std::string retry;
  for (const auto& line : line_records(args.new_text)) {
    // Blank lines are kept as given rather than padded with the file's indentation.
    if (text::is_blank(line.text)) {
      retry.append(line.text);
    } else if (auto it = mapping.find(indentation(line.text)); it != mapping.end()) {
      retry.append(it->second);
      retry.append(without_indentation(line.text));
    } else {
      // An indentation that `old_text` never showed has no known counterpart and is kept. If two
      // spaces map to four, a new line with two gets four, but one with six stays at six.
      retry.append(line.text);
    }
    // Copies the line's own "\n", or nothing when the last line has none.
    retry.append(args.new_text.substr(line.end, line.end_with_newline - line.end));
  }
  const std::size_t begin = file[i].start;
  // The block's final "\n" is replaced only if `old_text` included it. In "x\n  a\n" the second
  // line starts at 2 and ends at 5, or 6 with its "\n": "\ta" replaces bytes 2 to 5, "\ta\n" bytes
  // 2 to 6.
  const std::size_t end = args.old_text.ends_with('\n') ? file[i + n - 1].end_with_newline : file[i + n - 1].end;
  std::string content;
  content.reserve(text.size() - (end - begin) + retry.size());
  content.append(text.substr(0, begin));
  content.append(retry);
  content.append(text.substr(end));
  return finish(edited, text,
                Planned{std::move(content), 1, "leading-indentation-normalized", end - begin, retry.size()});
}

model::ToolResult replace(const EditedFile& file, const std::string& bytes, const model::EditArgs& args) {
  // An empty text would match at every position, and count_occurrences would not end on it.
  if (args.old_text.empty()) return refuse("old_text must be non-empty");
  // Writing back a lossily decoded file would silently replace its undecodable bytes.
  if (const auto bad = text::first_invalid_utf8(bytes); bad != bytes.size()) {
    return refuse("file is not valid UTF-8 (first invalid byte at offset " + std::to_string(bad) +
                  "); edit does not rewrite it: " + file.path);
  }
  const std::string_view text = bytes;
  const std::size_t count = count_occurrences(text, args.old_text);
  // Ambiguity is settled before anything is planned, so a refused edit leaves the file as it was.
  if (count > 1 && !args.replace_all) {
    return refuse("old_text matches " + std::to_string(count) + " locations in " + file.path +
                  ". Pass replace_all=true to replace every occurrence, or refine old_text to be "
                  "unique.");
  }
  if (count >= 1) {
    // The totals scale with the hits: two replacements of 5 bytes by 8 remove 10 and add 16,
    // reported as "+6".
    const std::size_t n = args.replace_all ? count : 1;
    return finish(file, text,
                  Planned{replace_occurrences(text, args.old_text, args.new_text, args.replace_all), n, std::nullopt,
                          n * args.old_text.size(), n * args.new_text.size()});
  }
  // A refusal from the recovery is final too. Only an empty optional, meaning no block matched,
  // lets the checks below run.
  if (auto recovered = recover_indentation(file, text, args)) return std::move(*recovered);
  // Makes a repeated edit succeed without writing. The new text must occur exactly once; with none
  // or several there is no telling that this edit put it there, and the answer is "not found".
  if (!args.new_text.empty() && count_occurrences(text, args.new_text) == 1) {
    return "edit already applied to " + file.path + " (new_text already present; file_unchanged=true)";
  }
  return refuse("old_text not found in " + file.path + ". Closest match snippet:\n" +
                closest_snippet(text, args.old_text));
}

model::ToolResult append(const EditedFile& file, const std::string& bytes, const model::EditArgs& args) {
  if (!args.old_text.empty()) return refuse("append requires old_text to be empty");
  if (args.replace_all) return refuse("append cannot be combined with replace_all");
  if (args.new_text.empty()) return refuse("append requires non-empty new_text");
  // Stops a repeated call from appending twice. Unlike the replace path, this answers with a
  // refusal, not a success.
  if (std::string_view(bytes).ends_with(args.new_text)) {
    return refuse("requested append is already present at the file tail; file_unchanged=true");
  }
  const std::size_t size = bytes.size() + args.new_text.size();
  // The same cap edit_file reads with, so an append cannot grow a file beyond what a later edit
  // accepts.
  if (size > kEditFileCap) {
    return refuse("appended file would be too large: " + std::to_string(size) + " bytes (max " +
                  std::to_string(kEditFileCap) + ")");
  }
  const std::string before = util::sha256_hex(bytes);
  const std::string expected = bytes + args.new_text;
  const std::string after = util::sha256_hex(expected);
  // Read back through the file just put in place, not through its name, which another process may
  // already have given to something else.
  util::Fd placed;
  if (auto written =
          atomic_write_at(file.folder, file.name, file.path, expected, TempForm::unnamed_when_possible, &placed);
      !written) {
    return std::unexpected(written.error());
  }
  // Writing left the offset at the end, and the read must begin at the start. The limit is the
  // expected size, so a longer file shows up as too large instead of being read whole.
  auto reread = ::lseek(placed.get(), 0, SEEK_SET) == 0
                    ? read_fd_bounded(placed.get(), expected.size())
                    : std::unexpected(BoundedReadFailure{false, 0, std::strerror(errno)});
  // Only a real read error ends here; a file that is too large is a mismatch and falls to the
  // check below.
  if (!reread && !reread.error().too_large) {
    return std::unexpected(Error::tool("verify append " + quote_path(file.path) + ": " + reread.error().os_text));
  }
  // The file has already been replaced at this point, so the error must not claim that the tool
  // was not executed. The test on `reread` has to come first, since a failed read holds no text to
  // compare.
  if (!reread || *reread != expected) {
    return std::unexpected(Error::tool("append verification failed for " + file.path + "; expected_sha256=" + after));
  }
  return "append_verified " + file.path + " (appended_bytes=" + std::to_string(args.new_text.size()) +
         " before_sha256=" + before + " after_sha256=" + after + " verified_tail=true)";
}

model::ToolResult edit_file(const nlohmann::json& arguments, const model::ToolContext& context) {
  auto args = decode_arguments<model::EditArgs>("edit", arguments);
  if (!args) return std::unexpected(args.error());
  auto reached = open_tool_path(context, args->path, OpenAs::file);
  if (!reached) return refuse(reached.error().to_string());
  // Checked on the target as opened, before its content is read or any match is reported in a
  // message.
  if (auto guard = acceptance::reject_protected_target(context, *reached); !guard) {
    return std::unexpected(guard.error());
  }
  // Reaching the path can succeed while opening the file did not; the saved open error then takes
  // the place of a read error.
  auto bytes = reached->fd.valid() ? read_fd_bounded(reached->fd.get(), kEditFileCap)
                                   : std::unexpected(BoundedReadFailure{false, 0, std::strerror(reached->open_error)});
  if (!bytes) {
    if (bytes.error().too_large) {
      return refuse("file too large for edit: " + std::to_string(bytes.error().size) + " bytes (max " +
                    std::to_string(kEditFileCap) + ")");
    }
    return refuse("read " + quote_path(reached->path) + ": " + bytes.error().os_text);
  }
  // The file is written back in the folder it was read from, under the name it has there.
  const EditedFile file{reached->folder.get(), reached->name, reached->path};
  // `file` uses the folder descriptor inside `reached`, and the planning views `*bytes`, so both
  // must live until this returns.
  return args->append ? append(file, *bytes, *args) : replace(file, *bytes, *args);
}

}  // namespace

// Slides a window as tall as `old_text` over the file and reports the one sharing the most lines
// with it, relative to the distinct lines of both. A file shorter than that is scored once, as a
// whole.
std::string closest_snippet(std::string_view text, std::string_view old_text) {
  const auto lines = text::split_lines(text);
  if (lines.empty()) return "<empty file>";
  const auto old_lines = text::split_lines(old_text);
  // At least one line, so that an `old_text` without lines still yields a window.
  const std::size_t width = std::max<std::size_t>(1, old_lines.size());
  // The lines of a window joined with "\n" and split again: a "\r" ending an inner line goes,
  // and an empty last line does not count.
  auto score = [&](std::size_t start, std::size_t count) {
    std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                         lines.begin() + static_cast<std::ptrdiff_t>(start + count));
    for (std::size_t k = 0; k + 1 < window.size(); ++k) {
      if (window[k].ends_with('\r')) window[k].remove_suffix(1);
    }
    if (!window.empty() && window.back().empty()) window.pop_back();
    // Two empty sides would otherwise divide zero by zero.
    if (window.empty() && old_lines.empty()) return 1.0;
    const std::size_t common = common_line_count(window, old_lines);
    // Shared lines over all lines with the shared ones counted once: 3 in common between windows
    // of 4 and 4 give 3 / (4 + 4 - 3) = 0.60.
    return static_cast<double>(common) / static_cast<double>(window.size() + old_lines.size() - common);
  };
  std::size_t best_start = 0;
  std::size_t count = std::min(width, lines.size());
  double best = score(0, count);
  if (lines.size() > width) {
    for (std::size_t start = 1; start + width <= lines.size(); ++start) {
      const double s = score(start, width);
      // Strictly greater, so the earliest of equally good windows wins.
      if (s > best) {
        best = s;
        best_start = start;
      }
    }
  }
  std::string snippet;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) snippet.push_back('\n');
    // Takes the lines as the file has them, not as trimmed for scoring, so they can be copied into
    // a new `old_text`.
    snippet.append(lines[best_start + k]);
  }
  const std::string range = "lines " + std::to_string(best_start + 1) + "-" + std::to_string(best_start + count) +
                            " (similarity=" + two_decimals(best);
  if (snippet.size() > kSnippetCap) {
    return range + ", truncated):\n" + std::string(text::truncate_bytes(snippet, kSnippetCap)) + "...";
  }
  return range + "):\n" + snippet;
}

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Replace `old_text` with `new_text` inside a file. `old_text` must be unique unless "
         "`replace_all: true` is passed. Pass `append: true` with empty `old_text` and non-empty "
         "`new_text` to append exactly once at the file tail. If `old_text` is absent but the exact "
         "non-empty `new_text` is already present, the edit succeeds idempotently without changing "
         "the file. The file is written atomically. Use this for in-place edits rather than "
         "rewriting the whole file with `write_file`. Exact text is preferred; when only leading "
         "indentation differs, one unique contiguous line block is matched safely, while ambiguous "
         "or internally different text is rejected.";
}

nlohmann::json EditTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Path to file, relative to workspace."}}},
            {"old_text", {{"type", "string"}, {"description", "Existing text to match."}}},
            {"new_text", {{"type", "string"}, {"description", "Replacement text."}}},
            {"replace_all",
             {{"type", "boolean"},
              {"default", false},
              {"description", "Replace every occurrence. Default false (require unique match)."}}},
            {"append",
             {{"type", "boolean"},
              {"default", false},
              {"description",
               "Append new_text once at the existing file tail. Requires empty old_text and "
               "replace_all=false."}}}}},
          {"required", {"path", "old_text", "new_text"}},
          {"additionalProperties", false}};
}

model::EffectClass EditTool::effect_class() const { return model::EffectClass::non_observation; }

std::string EditTool::effect_evidence_contract() const { return std::string(model::kWorkspaceArtifactEvidence); }

boost::asio::awaitable<model::ToolResult> EditTool::dispatch_json(nlohmann::json arguments,
                                                                  model::ToolContext context) const {
  // Runs to the end without suspending. The arguments and context are held by value in the
  // coroutine frame, so the references passed on stay valid.
  co_return edit_file(arguments, context);
}

}  // namespace mirvak::kernel::tools
