// Fuzz target: One line of the companion's logs, through each of their readers: the gateway log
// ("gateway.jsonl"), the interaction log ("interactions.jsonl") and a session's receipts
// ("companion-receipts.jsonl"). What reads writes back to a line that reads again to the same line.
#include "app/companion/session/receipt_fact.hpp"
#include "app/companion/wire/gateway_fact.hpp"
#include "app/companion/wire/interaction_records.hpp"
#include "record_fuzz.hpp"

namespace {

// `write` gives std::expected<std::string, ...>: a fact it cannot write (over a size limit) is left.
template <class Read, class Write>
void line_round_trip(std::string_view line, Read read, Write write) {
  auto fact = read(line);
  if (!fact) return;
  auto first = write(*fact);
  if (!first) return;
  auto again = read(*first);
  if (!again) mirvak::fuzz::fail("a log line read from text does not read back from its own writing");
  auto second = write(*again);
  if (!second || *second != *first) mirvak::fuzz::fail("writing a log line read back from its writing changes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = mirvak::app::companion::wire;
  const std::string_view line = mirvak::fuzz::as_text(data, size);
  line_round_trip(line, wire::read_gateway_fact, wire::write_gateway_fact);
  line_round_trip(line, wire::read_interaction_fact, wire::write_interaction_fact);
  mirvak::fuzz::json_round_trip<mirvak::app::companion::session::CompanionReceiptFact>(line);
  return 0;
}
