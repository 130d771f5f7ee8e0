// Reads a session's event log from where it last stopped, so a tick costs what was appended since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kernel/model/envelope.hpp"

namespace mirvak::app::companion::session {

/// Not thread-safe: one reader task owns it.
class EventLogTail {
 public:
  /// Starts at the current end of "log.jsonl" in the folder; the last offset is that of the
  /// last envelope there (0 when there is none or it cannot be read).
  [[nodiscard]] static EventLogTail at_end(const std::filesystem::path& session_folder);

  /// The complete lines appended since the last call whose offset is above the last one returned.
  /// A line still being written waits for the next call; a line that does not read as an envelope
  /// is skipped. A file that shrank is read again from its start. Read failures give nothing.
  [[nodiscard]] std::vector<kernel::model::Envelope> read_new();

  [[nodiscard]] std::uint64_t last_offset() const { return last_offset_; }

 private:
  explicit EventLogTail(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::uint64_t position_ = 0;
  std::uint64_t last_offset_ = 0;
};

}  // namespace mirvak::app::companion::session
