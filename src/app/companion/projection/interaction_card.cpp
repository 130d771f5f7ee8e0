/*
 * Turns interaction items into durable projections. An opened item passes through two visits,
 * first for the item and then for its request type, and ends in a shared builder that validates
 * and serializes the request. An abandoned item becomes a resolution notice directly. Both use the
 * request id as item id, so a notice can be matched to its card.
 */
#include "app/companion/projection/interaction_card.hpp"

#include "kernel/json/value_tree.hpp"
#include "kernel/util/overloaded.hpp"

namespace mirvak::app::companion::projection {

using nlohmann::json;

namespace {

// Works for any request type with a static validate that the JSON layer can serialize; only the
// kind string distinguishes the cards.
template <class Request>
std::expected<PlannedProjection, Error> opened_card(const char* kind, const std::string& request_id,
                                                    const Request& request) {
  // Validation comes before serialization, so an invalid request yields an error and no partial
  // card. Both failures are reported as ErrorCode::Failed with the underlying text.
  if (auto valid = Request::validate(request); !valid) return fail_with(ErrorCode::Failed, valid.error().to_string());
  auto body = kernel::json::to_value(request);
  if (!body) return fail_with(ErrorCode::Failed, std::move(body.error().message));
  return PlannedProjection{kind,
                           std::nullopt,
                           request_id,
                           {{"requestId", request_id}, {"mobileActionable", true}, {"request", std::move(*body)}},
                           true};
}

}  // namespace

std::expected<PlannedProjection, Error> interaction_card(const interaction::InteractionProjectionItem& item) {
  return std::visit(
      kernel::util::Overloaded{
          [](const interaction::InteractionOpenedItem& opened) -> std::expected<PlannedProjection, Error> {
            // The outer handlers spell out their return type because std::visit needs the same
            // type from each, and the abandoned branch would otherwise deduce a plain
            // PlannedProjection.
            return std::visit(kernel::util::Overloaded{
                                  [&](const wire::StructuredUserInputInteraction& r) {
                                    return opened_card("userInputCard", opened.request_id, r.request);
                                  },
                                  [&](const wire::McpElicitationInteraction& r) {
                                    return opened_card("mcpElicitationCard", opened.request_id, r.request);
                                  },
                              },
                              opened.request);
          },
          [](const interaction::InteractionAbandonedItem& abandoned) -> std::expected<PlannedProjection, Error> {
            return PlannedProjection{"serverRequestResolved",
                                     std::nullopt,
                                     abandoned.request_id,
                                     {{"requestId", abandoned.request_id},
                                      {"responseKind", abandoned.response_kind},
                                      {"state", "abandoned"},
                                      {"reason", abandoned.reason}},
                                     true};
          },
      },
      item);
}

// Returns a reference into the item, so the item must outlive its use. The explicit return type
// prevents a copy, and every item type must have a session_id.
const std::string& interaction_item_session(const interaction::InteractionProjectionItem& item) {
  return std::visit([](const auto& i) -> const std::string& { return i.session_id; }, item);
}

}  // namespace mirvak::app::companion::projection
