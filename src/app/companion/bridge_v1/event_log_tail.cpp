#include "app/companion/bridge_v1/event_log_tail.hpp"

#include <fstream>
#include <string>

namespace mirvak::app::companion::session {

EventLogTail EventLogTail::at_end(const std::filesystem::path& session_folder) {
  EventLogTail tail(session_folder / "log.jsonl");
  (void)tail.read_new();
  return tail;
}

std::vector<kernel::model::Envelope> EventLogTail::read_new() {
  std::vector<kernel::model::Envelope> out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) return out;
  if (size < position_) position_ = 0;  // replaced or cut back: read it again
  if (size == position_) return out;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(position_));
  std::string chunk(static_cast<std::size_t>(size - position_), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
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
  position_ += start;
  return out;
}

}  // namespace mirvak::app::companion::session
