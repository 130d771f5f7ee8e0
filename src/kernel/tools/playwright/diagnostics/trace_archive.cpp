// Bounded, in-memory reading of trace archives.
#include "kernel/tools/playwright/diagnostics/trace_archive.hpp"

#include <zip.h>

#include <memory>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/report.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

// Walks ZIP archives held in memory and hands the text lines of matching entries to a visitor.
// walk_trace_lines loads each archive file, open_trace_zip puts a libzip handle over those bytes,
// and read_trace_entry inflates one entry under a byte cap before it is split into lines. The two
// closers tie the libzip handles to their scopes, so the early exits in the walk release them too.
// The byte buffer has to be declared before the archive that reads from it, because locals are
// destroyed in reverse order.
struct TraceZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct TraceZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using TraceZip = std::unique_ptr<zip_t, TraceZipCloser>;
using TraceZipFile = std::unique_ptr<zip_file_t, TraceZipFileCloser>;

/// The archive opened over `bytes`, which must outlive it.
TraceZip open_trace_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the string keeps ownership and must not change
  // while the archive is open.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // A successful open takes over the source; after a failed one it still belongs to this function
  // and has to be freed here.
  if (archive == nullptr) zip_source_free(source);
  zip_error_fini(&error);
  return TraceZip(archive);
}

/// The entry inflated to at most `limit` bytes; a longer stream is cut there. Nothing when the
/// entry cannot be inflated.
std::optional<std::string> read_trace_entry(zip_t* archive, zip_uint64_t index, std::uint64_t limit) {
  TraceZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    // The last request shrinks to what is left, so the result cannot pass the limit: 4 MiB takes
    // at most 64 full chunks.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - out.size()));
    const std::size_t old = out.size();
    out.resize(old + want);
    const zip_int64_t got = zip_fread(file.get(), out.data() + old, want);
    if (got < 0) return std::nullopt;
    // Trims the part of the chunk that was not filled; at the end of the stream this restores the
    // old size.
    out.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return out;
}

}  // namespace

std::size_t walk_trace_lines(std::string_view workspace, std::string_view working_directory,
                             const std::set<std::string>& attachment_paths, std::string_view suffix,
                             const TraceWalkVisitor& visitor, std::size_t max_archives) {
  std::size_t opened = 0;
  for (const auto& attachment : attachment_paths) {
    if (opened >= max_archives) break;
    const std::string path = attachment.starts_with('/') ? attachment : join_path(working_directory, attachment);
    const auto ext = file_extension(path);
    if (!ext || ascii_lowered(*ext) != "zip") continue;
    // Read once into memory, from the one file the containment check opened; a file that grew since
    // is cut at the same bound.
    auto bytes = read_contained_file(workspace, path, kContainedFileLimit);
    if (!bytes) continue;
    TraceZip archive = open_trace_zip(*bytes);
    if (!archive) continue;
    // Skipped attachments do not use up the limit, only archives that really opened.
    ++opened;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
          stat.name == nullptr) {
        continue;
      }
      const std::string_view name(stat.name);
      if (!name.ends_with(suffix)) continue;
      if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > kTraceEntryLimit) continue;
      auto text = read_trace_entry(archive.get(), index, kTraceEntryLimit);
      if (!text) continue;
      // A stream cut at the bound may end inside a character; the cut line is dropped as JSON anyway.
      if (!text::is_valid_utf8(*text)) {
        const std::size_t valid = text::first_invalid_utf8(*text);
        // A UTF-8 character has at most 4 bytes, so a cut leaves at most 3 bytes of an unfinished
        // one. A longer bad tail, or bad bytes in an entry below the limit, means the entry is not
        // text.
        if (text->size() - valid > 3 || text->size() < kTraceEntryLimit) continue;
        text->resize(valid);
      }
      if (visitor.on_entry) visitor.on_entry();
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line end; without this case npos + 1 would wrap to 0 and the
        // same text would be walked forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_ascii(line).empty()) continue;
        // Stopping ends the whole walk, including the remaining entries and archives.
        if (visitor.on_line(line) == TraceLineStep::stop) return opened;
      }
    }
  }
  return opened;
}

std::optional<nlohmann::json> parse_trace_event(std::string_view line) {
  auto value = kernel::json::parse_value(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
