// grep: searches the files below a workspace folder for a regular expression, line by line.
#include "kernel/tools/grep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <limits>
#include <optional>

#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/glob_pattern.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/regex.hpp"
#include "kernel/tools/tool_paths.hpp"
#include "kernel/tools/walker.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

enum class GrepMode { lenient, strict };

/// The folder part of the path the model gave, with "/" separators; "." when there is none.
std::string parent_text(std::string target) {
  for (char& c : target) {
    if (c == '\\') c = '/';
  }
  std::string_view t = target;
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  const auto slash = t.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

model::ToolResult file_target_rejection(std::string_view target_text) {
  const std::string target(target_text);
  nlohmann::json doc = {
      {"primary_diagnostic",
       {{"cause", {{"status", "undetermined"}}},
        {"code", "grep_target_is_file"},
        {"confirmed_facts", {{"target", target}, {"target_kind", "file"}}},
        {"recovery",
         {{"directory_grep",
           {{"instruction", "Use grep on this containing directory with the same pattern."},
            {"path", parent_text(target)}}},
          {"read_file", {{"instruction", "Use read_file with this exact file path."}, {"path", target}}}}},
        {"summary", "grep searches directory trees; the supplied target is a file"}}},
      {"schema_version", 1},
      {"status", "rejected"}};
  auto text = json::value_text(doc);
  if (!text) return std::unexpected(Error::tool("serialize grep file boundary: " + text.error().message));
  return std::move(*text);
}

struct SearchCounts {
  std::size_t files_scanned = 0;
  std::size_t files_with_matches = 0;
  std::size_t matches = 0;
};

void append_line(std::string& out, std::string_view rel, std::size_t number, char sep, std::string_view line) {
  out.append(rel);
  out.push_back(sep);
  out.append(std::to_string(number));
  out.push_back(sep);
  out.append(line);
  out.push_back('\n');
}

struct LinesBack {
  std::size_t start;
  std::size_t count;
};

/// Where the line up to `most` lines before the one at `start` begins, and how many lines back that is
/// (fewer near the top).
LinesBack lines_back(std::string_view text, std::size_t start, std::size_t most) {
  std::size_t count = 0;
  for (; count < most && start > 0; ++count) {
    const std::size_t lf = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
    start = lf == std::string_view::npos ? 0 : lf + 1;
  }
  return {start, count};
}

/// Appends the lines of one file's text that the pattern matches, each with its context; `stop` when
/// a match comes once the cap is reached.
WalkStep append_matches(std::string_view text, const Regex& regex, std::string_view relative, std::size_t context,
                        GrepMode mode, SearchCounts& counts, std::string& out) {
  const Regex::LineScan scan = regex.lines_in(text);
  std::string rel;
  bool file_matched = false;
  std::size_t number = 0;  // of the line that begins at `counted`, from 0
  std::size_t counted = 0;
  for (std::size_t at = scan.next(0); at != std::string_view::npos;) {
    // The plain path skips a file that is not UTF-8 just as one without a match, so it checks only a
    // file with a match.
    if (!file_matched && mode == GrepMode::lenient && !text::is_valid_utf8(text)) return WalkStep::proceed;
    if (counts.matches >= kGrepMatchCap) return WalkStep::stop;
    if (!file_matched) {
      file_matched = true;
      ++counts.files_with_matches;
      rel = text::utf8_lossy(relative);
    }
    ++counts.matches;
    number += text::count_line_ends(text.substr(counted, at - counted));
    counted = at;
    const LinesBack before = lines_back(text, at, context);
    std::size_t pos = before.start;
    for (std::size_t n = number - before.count; pos < at; ++n) {
      const text::LineAt line = text::line_at(text, pos);
      append_line(out, rel, n + 1, '-', line.line);
      pos = line.next;
    }
    const text::LineAt matched = text::line_at(text, at);
    append_line(out, rel, number + 1, ':', matched.line);
    pos = matched.next;
    for (std::size_t n = number + 1; n <= number + context && pos < text.size(); ++n) {
      const text::LineAt line = text::line_at(text, pos);
      append_line(out, rel, n + 1, '-', line.line);
      pos = line.next;
    }
    at = scan.next(matched.next);
  }
  return WalkStep::proceed;
}

/// What the search of one file found, kept apart until the whole file is read: a file that is not
/// UTF-8 anywhere gives no match at all.
struct FileFindings {
  std::string out;
  std::size_t matches = 0;
  bool valid_utf8 = true;
  /// A match came once the cap was reached.
  bool capped = false;
};

/// Whether the file's first `length` bytes are UTF-8, read again into `room`.
std::expected<bool, BoundedReadFailure> starts_with_utf8(int fd, std::size_t length, std::string& room) {
  room.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
  for (std::size_t at = 0; at < room.size();) {
    const ssize_t n = ::pread(fd, room.data() + at, room.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(BoundedReadFailure{false, 0, std::strerror(errno)});
    // Shorter than it was: what is left is no longer the text that was searched.
    if (n == 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return text::is_valid_utf8(room);
}

/// The search of one file without context lines, read once, a block at a time. The strict path checks
/// that every block is UTF-8. The plain path skips a file that is not just as one without a match, so it
/// checks the first block only once a match comes, and the blocks after it as they come: a file that long
/// is likely to hold a match somewhere, and its first block is all that is read again then. What a failed
/// read leaves behind means nothing.
std::expected<FileFindings, BoundedReadFailure> stream_matches(int fd, const Regex& regex, std::string_view relative,
                                                               GrepMode mode, std::size_t matches_before,
                                                               std::string& block, std::string& room) {
  FileFindings found;
  std::string rel;
  std::size_t lines_before = 0;  // in the blocks before this one
  std::size_t runs = 0;
  // The plain path's first block, while it is not checked.
  std::optional<std::size_t> unchecked_first;
  std::optional<BoundedReadFailure> failure;
  const auto scan = [&](std::string_view lines) {
    const bool first = runs++ == 0;
    if (mode == GrepMode::lenient && first) {
      unchecked_first = lines.size();
    } else if (found.valid_utf8 && !text::is_valid_utf8(lines)) {
      found.valid_utf8 = false;
    }
    // A strict search reads the file to its end all the same: a failed read still decides the answer.
    if (!found.valid_utf8) return mode == GrepMode::strict;
    if (found.capped) return true;
    const Regex::LineScan matching = regex.lines_in(lines);
    std::size_t number = lines_before;  // of the line at `counted`, from 0
    std::size_t counted = 0;
    for (std::size_t at = matching.next(0); at != std::string_view::npos;) {
      if (unchecked_first) {
        if (first) {
          found.valid_utf8 = text::is_valid_utf8(lines);
        } else if (auto earlier = starts_with_utf8(fd, *unchecked_first, room); earlier) {
          found.valid_utf8 = *earlier;
        } else {
          failure = std::move(earlier.error());
          return false;
        }
        unchecked_first.reset();
        if (!found.valid_utf8) return false;
      }
      if (matches_before + found.matches >= kGrepMatchCap) {
        found.capped = true;
        break;
      }
      if (found.matches++ == 0) rel = text::utf8_lossy(relative);
      number += text::count_line_ends(lines.substr(counted, at - counted));
      counted = at;
      const text::LineAt line = text::line_at(lines, at);
      append_line(found.out, rel, number + 1, ':', line.line);
      at = matching.next(line.next);
    }
    lines_before = number + text::count_line_ends(lines.substr(counted));
    return true;
  };
  auto read = read_fd_bounded_lines(fd, kGrepFileCap, block, scan);
  if (failure) return std::unexpected(std::move(*failure));
  if (!read) return std::unexpected(std::move(read.error()));
  return found;
}

model::ToolResult search(const Reached& reached, const Regex& regex, const model::GrepArgs& args, GrepMode mode,
                         const acceptance::ProtectedWalk& guard) {
  const std::string& root = reached.path;
  if (!reached.is_folder()) return std::unexpected(Error::tool("not a directory: " + quote_path(root)));
  std::vector<GlobPattern> include;
  if (args.include) {
    for (const auto& pattern : expand_include_pattern(*args.include)) {
      if (auto compiled = GlobPattern::compile(pattern)) include.push_back(std::move(*compiled));
    }
  }
  const std::size_t context = static_cast<std::size_t>(
      std::min<std::uint64_t>(args.context_lines.value_or(0), std::numeric_limits<std::size_t>::max() / 4));

  SearchCounts counts;
  std::string out;
  // With context lines, a file is read whole, one at a time into the same room. Room for the largest
  // file from the start: a room that grew for one large file and then again for a larger one would
  // fault in fresh pages twice.
  std::string buffer;
  if (context > 0) buffer.reserve(kGrepFileCap + 1);
  // Without them files are read in blocks of this size (it grows for a longer line); `room` serves the
  // rare second read of a file's start.
  std::string block(std::size_t{128} << 10, '\0');
  std::string room;
  std::optional<Error> failure;

  auto visit = [&](const WalkEntry& entry) -> WalkStep {
    if (is_path_skipped(entry.relative) || guard.prunes(entry)) return WalkStep::prune;
    if (entry.kind != EntryKind::file) return WalkStep::proceed;
    if (args.include) {
      bool wanted = false;
      for (const auto& pattern : include) {
        if (pattern.matches(entry.name)) {
          wanted = true;
          break;
        }
      }
      if (!wanted) return WalkStep::proceed;
    }
    ++counts.files_scanned;
    const std::string path(entry.path);
    // The file the folder listed, never what a link of that name leads to by now, and never a protected
    // file under another name.
    const std::string name(entry.name);
    util::Fd opened(::openat(entry.folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.valid() && !guard.admits_file(opened.get())) return WalkStep::proceed;
    const auto unreadable = [] { return std::unexpected(BoundedReadFailure{false, 0, std::strerror(errno)}); };
    std::expected<FileFindings, BoundedReadFailure> streamed;
    std::expected<void, BoundedReadFailure> read;
    if (context == 0) {
      streamed = opened.valid() ? stream_matches(opened.get(), regex, entry.relative, mode, counts.matches, block, room)
                                : unreadable();
      if (!streamed) read = std::unexpected(std::move(streamed.error()));
    } else {
      read = opened.valid() ? read_fd_bounded_into(opened.get(), kGrepFileCap, buffer) : unreadable();
    }
    std::string cause;
    if (!read) {
      cause = read.error().too_large ? "file too large: " + std::to_string(read.error().size) + " bytes (max " +
                                           std::to_string(kGrepFileCap) + ")"
                                     : read.error().os_text;
    } else if (mode == GrepMode::strict && !(context == 0 ? streamed->valid_utf8 : text::is_valid_utf8(buffer))) {
      // The plain path checks only a file with a match.
      cause = "stream did not contain valid UTF-8";
    }
    if (!cause.empty()) {
      if (mode == GrepMode::lenient) return WalkStep::proceed;
      failure = Error::tool("read grep file " + quote_path(path) + ": " + cause);
      return WalkStep::stop;
    }
    if (context > 0) return append_matches(buffer, regex, entry.relative, context, mode, counts, out);
    FileFindings& found = *streamed;
    if (!found.valid_utf8) return WalkStep::proceed;
    if (found.matches > 0) ++counts.files_with_matches;
    counts.matches += found.matches;
    out += found.out;
    return found.capped ? WalkStep::stop : WalkStep::proceed;
  };
  auto on_error = [&](const WalkError& walk_error) -> WalkStep {
    if (mode == GrepMode::lenient) return WalkStep::proceed;
    failure = Error::tool("walk grep root " + quote_path(root) + ": " + walk_error.text());
    return WalkStep::stop;
  };
  walk_tree_at(reached.fd.get(), root, visit, on_error, guard.admission());
  if (failure) return std::unexpected(*failure);

  if (counts.matches == 0) {
    return "[no matches across " + std::to_string(counts.files_scanned) + " file(s); pattern: " + args.pattern + "]";
  }
  out += "\n[" + std::to_string(counts.matches) + " match(es) in " + std::to_string(counts.files_with_matches) +
         " of " + std::to_string(counts.files_scanned) + " file(s)]";
  if (counts.matches >= kGrepMatchCap) {
    out += "\n[truncated at " + std::to_string(kGrepMatchCap) + " matches; refine pattern or include]";
  }
  return out;
}

std::expected<Regex, Error> compile_pattern(const std::string& pattern) {
  if (pattern.empty()) return std::unexpected(Error::tool("pattern must be a non-empty regex"));
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(Error::tool("invalid regex: " + regex.error()));
  return std::move(*regex);
}

}  // namespace

std::vector<std::string> expand_include_pattern(std::string_view include) {
  const auto open = include.find('{');
  const auto close = open == std::string_view::npos ? open : include.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(include)};
  const std::string_view prefix = include.substr(0, open);
  const std::string_view inner = include.substr(open + 1, close - open - 1);
  const std::string_view suffix = include.substr(close + 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = inner.find(',', start);
    const std::string_view choice =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.push_back(std::string(prefix) + std::string(choice) + std::string(suffix));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search for a regex pattern in files under the workspace.\nReturns matches as "
         "`path:line:content` lines, with optional context.\nSkips common heavy directories (.git, "
         "target, node_modules, .mirvak).\nUse `include` to filter by file glob (e.g. \"*.rs\").\n"
         "Capped at 500 matches to avoid flooding the model.";
}

nlohmann::json GrepTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Regex pattern to search for."}}},
            {"path", {{"type", "string"}, {"description", "Directory to search (default: workspace root)."}}},
            {"include",
             {{"type", "string"}, {"description", "Glob filter for filenames (e.g. \"*.rs\", \"*.{ts,tsx}\")."}}},
            {"contextLines",
             {{"type", "integer"},
              {"minimum", 0},
              {"description", "Lines of context before/after each match. Default 0."}}}}},
          {"required", {"pattern"}},
          {"additionalProperties", false}};
}

model::EffectClass GrepTool::effect_class() const { return model::EffectClass::observation; }

boost::asio::awaitable<model::ToolResult> GrepTool::dispatch_json(nlohmann::json arguments,
                                                                  model::ToolContext context) const {
  auto args = model::GrepArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  auto regex = compile_pattern(args->pattern);
  if (!regex) co_return std::unexpected(regex.error());
  auto root = open_tool_root(context, args->path);
  if (!root) co_return std::unexpected(root.error());
  if (auto guard = acceptance::reject_protected_reached(context, root->enclosing_fd(), root->path); !guard) {
    co_return std::unexpected(guard.error());
  }
  if (root->is_regular()) co_return file_target_rejection(args->path.value_or("."));
  co_return search(*root, *regex, *args, GrepMode::lenient, acceptance::ProtectedWalk(context));
}

boost::asio::awaitable<model::ToolResult> GrepTool::dispatch_prepared_json(nlohmann::json arguments,
                                                                           model::ToolContext context,
                                                                           model::PreparedToolAction action) const {
  auto args = model::GrepArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  auto regex = compile_pattern(args->pattern);
  if (!regex) co_return std::unexpected(regex.error());
  auto state = open_tool_root_allow_missing(context, args->path);
  if (!state) co_return std::unexpected(state.error());
  if (!std::holds_alternative<Reached>(*state)) {
    co_return missing_target_document(MissingTargetTool::grep, action.normalized_target, args->pattern);
  }
  const Reached& root = std::get<Reached>(*state);
  if (auto guard = acceptance::reject_protected_reached(context, root.enclosing_fd(), root.path); !guard) {
    co_return std::unexpected(guard.error());
  }
  if (root.is_regular()) co_return file_target_rejection(args->path.value_or("."));
  co_return search(root, *regex, *args, GrepMode::strict, acceptance::ProtectedWalk(context));
}

}  // namespace mirvak::kernel::tools
