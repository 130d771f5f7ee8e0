// Fuzz target: the model client's server-sent-event reader. The body is read twice, whole and in
// pieces whose sizes come from the input; both readings must give the same payloads.
#include "adapters/openai_compat/sse_reader.hpp"
#include "kernel/text/utf8.hpp"
#include "record_fuzz.hpp"

#include <vector>

namespace {

using mirvak::adapters::openai_compat::SseEventReader;
using mirvak::adapters::openai_compat::SsePayload;
using mirvak::adapters::openai_compat::StreamEnd;

// Small enough that a long line is refused now and then.
constexpr std::size_t kMaxLine = 1024;

bool same(const SsePayload& a, const SsePayload& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<StreamEnd>(a)) return true;
  if (const auto* e = std::get_if<mirvak::kernel::ports::LlmError>(&a)) {
    return *e == std::get<mirvak::kernel::ports::LlmError>(b);
  }
  return std::get<mirvak::kernel::ports::StreamChunk>(a) == std::get<mirvak::kernel::ports::StreamChunk>(b);
}

void drain(SseEventReader& reader, std::vector<SsePayload>& out) {
  while (auto payload = reader.next()) out.push_back(std::move(*payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view body = mirvak::fuzz::as_text(data + 1, size - 1);

  SseEventReader whole(kMaxLine);
  std::vector<SsePayload> at_once;
  whole.feed(body);
  drain(whole, at_once);
  if (auto last = whole.finish()) at_once.push_back(std::move(*last));

  SseEventReader pieces(kMaxLine);
  std::vector<SsePayload> piecewise;
  for (std::size_t at = 0; at < body.size(); at += step) {
    pieces.feed(body.substr(at, step));
    drain(pieces, piecewise);
  }
  if (auto last = pieces.finish()) piecewise.push_back(std::move(*last));

  // What is held past the bound (an unfinished line, or a whole-document body) is refused, and when
  // that happens depends on the pieces: only bodies shorter than the bound, as decoded, must read the
  // same both ways.
  if (mirvak::kernel::text::utf8_lossy(body).size() >= kMaxLine) return 0;
  if (at_once.size() != piecewise.size()) mirvak::fuzz::fail("the number of payloads depends on how the body is cut");
  for (std::size_t i = 0; i < at_once.size(); ++i) {
    if (!same(at_once[i], piecewise[i])) mirvak::fuzz::fail("the payloads depend on how the body is cut");
  }
  return 0;
}
