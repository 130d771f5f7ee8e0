// Incremental reading of a server-sent event body into payload results, line by line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/openai_compat/wire.hpp"

namespace mirvak::adapters::openai_compat {

/// Longest unfinished line the reader keeps; a longer one ends the stream with an error.
inline constexpr std::size_t kMaxSseLineBytes = 8u << 20;

/// Splits body bytes into lines and reads each "data: " line as a payload. Lines end at a line
/// feed (a carriage return before it is trimmed away); comments, "event:" and other fields, and
/// "data:" without the blank are skipped. Body pieces are decoded as UTF-8 with U+FFFD for
/// invalid bytes; a character split between two pieces is kept whole. A body whose first
/// non-blank byte is "{" is no event stream but one JSON document (servers send an error object
/// that way even when a stream was asked for); it is read whole at the end as one payload.
///
/// Not thread-safe; one reader per stream.
class SseEventReader {
 public:
  explicit SseEventReader(std::size_t max_line_bytes = kMaxSseLineBytes) : max_line_(max_line_bytes) {}

  /// Adds one piece of the body.
  void feed(std::string_view bytes);
  /// The payload of the next complete data line, or none when more bytes are needed. Reports a
  /// schema error when the unfinished line grew past the bound.
  [[nodiscard]] std::optional<SsePayload> next();
  /// At the end of the body: the payload of a last "data: " line without a line feed, if any.
  [[nodiscard]] std::optional<SsePayload> finish();

  /// Bytes held for the unfinished line.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact();

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet consumed
  std::size_t scan_ = 0;   // bytes before this offset hold no line feed
  std::string pending_;    // an incomplete UTF-8 sequence at the end of the last piece
  enum class Mode { kUnknown, kEvents, kDocument } mode_ = Mode::kUnknown;
};

}  // namespace mirvak::adapters::openai_compat
