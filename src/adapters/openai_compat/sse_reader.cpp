// Line splitting of an event stream, keeping only the unfinished line in memory.
#include "adapters/openai_compat/sse_reader.hpp"

#include <cstring>

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::adapters::openai_compat {

namespace text = kernel::text;

namespace {

// Length of a trailing sequence that is a valid start of a multi-byte character but not complete
// yet; 0 when the piece ends on a character boundary or with bytes that can never complete.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = 0;
    if ((lead & 0xE0) == 0xC0)
      need = 2;
    else if ((lead & 0xF0) == 0xE0)
      need = 3;
    else if ((lead & 0xF8) == 0xF0)
      need = 4;
    if (need <= back) return 0;
    // Only hold it back if what is there so far can still become a valid character.
    const text::DecodedScalar d = text::decode_utf8(bytes.substr(n - back), 0);
    return d.length == back ? back : 0;
  }
  return 0;
}

std::optional<SsePayload> read_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty() || line.starts_with(':') || !line.starts_with("data: ")) return std::nullopt;
  return parse_sse_data(line.substr(6));
}

}  // namespace

void SseEventReader::feed(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t tail = incomplete_tail(bytes);
  const std::string_view whole = bytes.substr(0, bytes.size() - tail);
  if (text::is_valid_utf8(whole))
    buffer_.append(whole);
  else
    buffer_.append(text::utf8_lossy(whole));
  pending_.assign(bytes.substr(bytes.size() - tail));
}

std::optional<SsePayload> SseEventReader::next() {
  if (mode_ == Mode::kUnknown) {
    const std::string_view held = text::trim_start(std::string_view(buffer_).substr(start_));
    if (held.empty()) return std::nullopt;
    mode_ = held.front() == '{' ? Mode::kDocument : Mode::kEvents;
  }
  if (mode_ == Mode::kDocument) {
    if (buffered() > max_line_) {
      buffer_.clear();
      start_ = scan_ = 0;
      return SsePayload{LlmError::schema("SSE line exceeds " + std::to_string(max_line_) + " bytes")};
    }
    return std::nullopt;
  }
  for (;;) {
    const char* base = buffer_.data();
    const void* found = std::memchr(base + scan_, '\n', buffer_.size() - scan_);
    if (found == nullptr) {
      scan_ = buffer_.size();
      compact();
      if (buffered() > max_line_) {
        buffer_.clear();
        start_ = scan_ = 0;
        return SsePayload{LlmError::schema("SSE line exceeds " + std::to_string(max_line_) + " bytes")};
      }
      return std::nullopt;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    const std::string_view line(base + start_, end - start_);
    start_ = scan_ = end + 1;
    if (line.size() > max_line_) {
      return SsePayload{LlmError::schema("SSE line exceeds " + std::to_string(max_line_) + " bytes")};
    }
    if (auto payload = read_line(line)) return payload;
  }
}

std::optional<SsePayload> SseEventReader::finish() {
  std::string rest = buffer_.substr(start_);
  if (!pending_.empty()) rest.append(text::utf8_lossy(pending_));
  buffer_.clear();
  pending_.clear();
  start_ = scan_ = 0;
  const std::string_view line = text::trim(rest);
  if (mode_ == Mode::kDocument || (mode_ == Mode::kUnknown && line.starts_with('{'))) {
    return parse_sse_data(line);
  }
  if (!line.starts_with("data: ")) return std::nullopt;
  return parse_sse_data(line.substr(6));
}

void SseEventReader::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
    return;
  }
  // Move the unfinished line to the front only once it is a small part of the buffer.
  if (start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
}

}  // namespace mirvak::adapters::openai_compat
