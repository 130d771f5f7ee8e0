// The bridge link's state changes, each said once.
#include "app/companion/transport/link_status.hpp"

namespace mirvak::app::companion::transport {

// Remembers the last state and detail of the link and passes a line to the sink only when one of
// them differs from the new report. A detail is the fingerprint or the failure reason, so another
// phone or another reason is printed even in the same state.
void LinkStatus::change(State state, std::string detail, std::string line) {
  if (state == state_ && detail == detail_) return;
  state_ = state;
  detail_ = std::move(detail);
  if (sink_) sink_("[mirvak] companion " + line + "\n");
}

void LinkStatus::connecting() {
  if (state_ == State::Unreachable) return;  // its line already says that it retries
  change(State::Connecting, {}, "connecting to the bridge");
}

void LinkStatus::connected() { change(State::Connected, {}, "connected to the bridge"); }

void LinkStatus::paired(std::string_view fingerprint) {
  change(State::Paired, std::string(fingerprint),
         fingerprint.empty() ? std::string("paired") : "paired with " + std::string(fingerprint));
}

void LinkStatus::unreachable(std::string_view reason, std::chrono::milliseconds retry) {
  // The delay is not part of the detail, so a changed retry time alone prints nothing.
  change(State::Unreachable, std::string(reason),
         "bridge unreachable: " + std::string(reason) + "; retrying in " + std::to_string(retry.count()) + " ms");
}

}  // namespace mirvak::app::companion::transport
