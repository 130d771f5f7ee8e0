// read_file: a text file of the workspace with 1-based line numbers, previewed when large.
#include "kernel/tools/read.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/model/tool_args.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/tool_paths.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Turns a file into numbered lines for the model. Both dispatch functions parse the arguments,
// open the path, apply the protected-target guard to what was opened, and only then read through
// that same descriptor. The bytes are made valid UTF-8 and rendered as a window of lines, or as a
// head and tail preview when neither offset nor limit was given and the window came out too large.
// The two differ for a missing file: the plain call fails, the prepared one answers with a
// document.
constexpr std::uint64_t kDefaultWindow = 2000;
constexpr std::size_t kPreviewThreshold = 12000;
// The byte budget of each preview half. Two halves make 11680 bytes, leaving 320 below
// `kPreviewThreshold` for the note between them.
constexpr std::size_t kHalfBudget = 5840;
constexpr std::string_view kRemainderOmitted = "\xE2\x80\xA6 [line remainder omitted]\n";

std::string number_prefix(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6zu  ", n);
  return buf;
}

std::string numbered(std::size_t n, std::string_view line) {
  std::string out = number_prefix(n);
  out.append(line);
  out.push_back('\n');
  return out;
}

std::string head_clipped(std::size_t n, std::string_view line) {
  std::string out = number_prefix(n);
  const std::size_t used = out.size() + kRemainderOmitted.size();
  const std::size_t budget = kHalfBudget > used ? kHalfBudget - used : 0;
  out.append(text::truncate_bytes(line, budget));
  out.append(kRemainderOmitted);
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a boundary, so a
// forward search for one always finishes.
bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string tail_clipped(std::size_t n, std::string_view line) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6zu  [line prefix omitted] \xE2\x80\xA6", n);
  std::string out = buf;
  const std::size_t keep = kHalfBudget > out.size() + 1 ? kHalfBudget - out.size() - 1 : 0;
  // The cut moves forward to a character boundary, so the piece can only get shorter and stays
  // within the budget.
  std::size_t start = line.size() > keep ? line.size() - keep : 0;
  while (!is_char_boundary(line, start)) ++start;
  out.append(line.substr(start));
  out.push_back('\n');
  return out;
}

// Expects at least one line; `render_read` returns early for an empty text.
std::string default_preview(const std::vector<std::string_view>& lines) {
  const std::size_t n = lines.size();
  // A single line gets here only from 11974 bytes on, more than its two clipped ends hold
  // together, so the middle really is left out.
  if (n == 1) {
    return head_clipped(1, lines[0]) +
           "[default preview: line 1 middle omitted; use offset and limit for a contiguous window]\n" +
           tail_clipped(1, lines[0]);
  }
  std::string head;
  std::size_t h = 0;
  while (h < n) {
    std::string next = numbered(h + 1, lines[h]);
    if (head.size() + next.size() > kHalfBudget) break;
    head += next;
    ++h;
  }
  // Even the first line is too big for the budget; it is clipped so that the head is never empty.
  if (h == 0) {
    head = head_clipped(1, lines[0]);
    h = 1;
  }
  std::vector<std::string> tail;
  std::size_t tail_bytes = 0;
  std::size_t t = n + 1;
  // Runs backwards and stops above `h`, so no line appears in both halves.
  for (std::size_t line_no = n; line_no > h; --line_no) {
    std::string next = numbered(line_no, lines[line_no - 1]);
    if (tail_bytes + next.size() > kHalfBudget) {
      // Only an oversized last line is clipped. Once a whole line is in the tail, the first one
      // that does not fit just ends it.
      if (tail.empty()) {
        tail.push_back(tail_clipped(line_no, lines[line_no - 1]));
        t = line_no;
      }
      break;
    }
    // The size must be taken before `next` is moved into the tail.
    tail_bytes += next.size();
    tail.push_back(std::move(next));
    t = line_no;
  }
  const std::size_t last_hidden = t - 1;
  const std::string note = h + 1 > last_hidden
                               ? std::string("no whole lines omitted; oversized line content is marked inline")
                               : "lines " + std::to_string(h + 1) + "-" + std::to_string(last_hidden) + " omitted";
  std::string out = std::move(head);
  out += "\n[default preview: lines 1-" + std::to_string(h) + " and " + std::to_string(t) + "-" + std::to_string(n) +
         " of " + std::to_string(n) + "; " + note + "; use offset and limit for a contiguous window]\n\n";
  // The tail was gathered last line first, so it is written out in reverse.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += *it;
  return out;
}

model::ToolResult read_reached(const Reached& reached, const model::ReadArgs& args) {
  // A failed open is turned into a read failure carrying its system error text, so both kinds are
  // reported by the code below.
  auto bytes = reached.fd.valid() ? read_fd_bounded(reached.fd.get(), kReadFileCap)
                                  : std::unexpected(BoundedReadFailure{false, 0, std::strerror(reached.open_error)});
  if (!bytes) {
    if (bytes.error().too_large) {
      return std::unexpected(Error::tool("file too large: " + std::to_string(bytes.error().size) + " bytes (max " +
                                         std::to_string(kReadFileCap) + ")"));
    }
    return std::unexpected(Error::tool("read " + quote_path(reached.path) + ": " + bytes.error().os_text));
  }
  return render_read(text::utf8_lossy(*bytes), args.offset, args.limit);
}

model::ToolResult read_plain(const model::ReadArgs& args, const model::ToolContext& context) {
  auto reached = open_tool_path(context, args.path, OpenAs::file);
  if (!reached) return std::unexpected(reached.error());
  // The guard runs on the opened target before any of its content is read.
  if (auto guard = acceptance::reject_protected_target(context, *reached); !guard) {
    return std::unexpected(guard.error());
  }
  return read_reached(*reached, args);
}

}  // namespace

std::string render_read(std::string_view text, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> limit) {
  const auto lines = text::split_lines(text);
  const std::uint64_t total = lines.size();
  // Offsets 0 and 1 both mean the first line.
  const std::uint64_t start = offset ? (*offset == 0 ? 0 : *offset - 1) : 0;
  const std::uint64_t window = limit.value_or(kDefaultWindow);
  // Must come before the subtraction below, which would wrap around for a start past the end.
  if (start >= total) return "[empty or past EOF; total " + std::to_string(total) + " lines]";
  // Taking the smaller of the window and the remaining lines also keeps a huge limit from
  // overflowing the sum.
  const std::uint64_t end = start + std::min(window, total - start);
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) out += numbered(static_cast<std::size_t>(i + 1), lines[i]);
  out += "\n[lines " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " + std::to_string(total) + "]\n";
  // An explicit offset or limit is honoured at any size. Without them the cut at 2000 lines never
  // shows: that many lines take at least 9 bytes each, 18000 in all, and go to the preview.
  if (offset || limit || out.size() <= kPreviewThreshold) return out;
  // Gets all lines, not just the window, so the tail shows the real end of the file.
  return default_preview(lines);
}

std::string ReadTool::name() const { return "read_file"; }

std::string ReadTool::description() const {
  return "Read a file up to 5 MB. Returns text content with 1-based line numbers. Large default "
         "reads return a bounded head/tail preview; use offset and limit for a contiguous window. "
         "Path is relative to the workspace unless absolute.";
}

nlohmann::json ReadTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}}},
            {"offset", {{"type", "integer"}, {"minimum", 1}, {"description", "1-based start line"}}},
            {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
          {"required", {"path"}},
          {"additionalProperties", false}};
}

model::EffectClass ReadTool::effect_class() const { return model::EffectClass::observation; }

boost::asio::awaitable<model::ToolResult> ReadTool::dispatch_json(nlohmann::json arguments,
                                                                  model::ToolContext context) const {
  auto args = model::ReadArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  co_return read_plain(*args, context);
}

boost::asio::awaitable<model::ToolResult> ReadTool::dispatch_prepared_json(nlohmann::json arguments,
                                                                           model::ToolContext context,
                                                                           model::PreparedToolAction action) const {
  auto args = model::ReadArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  auto state = open_tool_path_allow_missing(context, args->path, OpenAs::file);
  if (!state) co_return std::unexpected(state.error());
  if (const auto* reached = std::get_if<Reached>(&*state)) {
    if (auto guard = acceptance::reject_protected_target(context, *reached); !guard) {
      co_return std::unexpected(guard.error());
    }
    co_return read_reached(*reached, *args);
  }
  const auto& missing = std::get<Unreached>(*state);
  // The guard also covers a path that does not exist, judged by the folder that was reached, so a
  // protected target is refused before its absence is reported.
  if (auto guard = acceptance::reject_protected_reached(context, missing.folder.get(), missing.path); !guard) {
    co_return std::unexpected(guard.error());
  }
  co_return missing_target_document(MissingTargetTool::read_file, action.normalized_target);
}

}  // namespace mirvak::kernel::tools
