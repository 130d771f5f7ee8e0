// Fuzz target: A line an MCP stdio server writes, read as the client reads it while a request waits
// for its response: the line's checks, the frame's kind, a server's question, the error's text.
#include "adapters/mcp/jsonrpc_frame.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = mirvak::adapters::mcp;
  auto line = mcp::checked_line(std::string(mirvak::fuzz::as_text(data, size)));
  if (!line) return 0;
  if (line->size() > mcp::kMaxFrameBytes) mirvak::fuzz::fail("a checked line is longer than a frame may be");
  // The request waiting is the second of the connection (after "initialize").
  auto frame = mcp::read_inbound_frame(*line, 1);
  if (!frame) return 0;
  if (frame->kind == mcp::InboundFrame::Kind::server_request) {
    if (!frame->value.contains("id")) mirvak::fuzz::fail("a server request without an id");
    (void)mcp::elicitation_request(frame->value, "fuzz");
  }
  if (const auto error = frame->value.find("error"); frame->value.is_object() && error != frame->value.end()) {
    (void)mcp::coarse_error(*error);
  }
  return 0;
}
