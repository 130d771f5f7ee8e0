/*
 * Hands out the envelopes added to a session's log since the last call. Each call reads the bytes
 * past the saved position, parses the complete lines and moves the position just behind the last
 * of them. The highest offset seen keeps a line from being given twice when the log is read again
 * from its start.
 */
#include "app/companion/bridge_v1/event_log_tail.hpp"

#include "adapters/detail/posix_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace mirvak::app::companion::session {

EventLogTail EventLogTail::at_end(const std::filesystem::path& session_folder) {
  EventLogTail tail(session_folder / "log.jsonl");
  (void)tail.read_new();
  return tail;
}

std::vector<kernel::model::Envelope> EventLogTail::read_new() {
  std::vector<kernel::model::Envelope> out;
  auto file = adapters::detail::open_read(path_);
  if (!file) return out;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < position_) position_ = 0;  // replaced or cut back: read it again
  if (size == position_) return out;
  std::string chunk(static_cast<std::size_t>(size - position_), '\0');
  const ssize_t got = ::pread(file->get(), chunk.data(), chunk.size(), static_cast<off_t>(position_));
  chunk.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::size_t start = 0;
  for (;;) {
    const auto end = chunk.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line waits
    const std::string_view line(chunk.data() + start, end - start);
    start = end + 1;
    auto envelope = kernel::model::envelope_from_json(line);
    if (!envelope || envelope->offset <= last_offset_) continue;
    last_offset_ = envelope->offset;
    out.push_back(std::move(*envelope));
  }
  // start counts complete lines only: after "a\nbc" the position moves by 2, and "bc" is read
  // again with its rest.
  position_ += start;
  return out;
}

}  // namespace mirvak::app::companion::session
