// Fuzz target: a v2 phone command, as it arrives from the network, through the size bound, the
// reader and the per-kind checks. What decodes writes a canonical form that decodes to the same command.
#include "app/companion/wire/wire_command.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mirvak::app::companion::wire::MirvakAgentWireCommand;
  auto command = MirvakAgentWireCommand::decode(mirvak::fuzz::as_text(data, size));
  if (!command) return 0;
  auto canonical = command->canonical_json();
  if (!canonical) mirvak::fuzz::fail("a decoded command has no canonical form");
  auto again = MirvakAgentWireCommand::decode(*canonical);
  if (!again) mirvak::fuzz::fail("the canonical form of a decoded command does not decode");
  if (!(*again == *command)) mirvak::fuzz::fail("the canonical form decodes to another command");
  if (again->canonical_json() != canonical) mirvak::fuzz::fail("the canonical form is not stable");
  return 0;
}
