// JSON forms of model-exchange frames and the context of a request made outside a turn.
#include "kernel/model/model_exchange.hpp"

#include <utility>

#include "kernel/json/record.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::model {

// Leaves `parent_session_id`, `logical_request_id`, `attempt_id` and `attempt_index` without a
// value, since no turn exists to supply them. Each call draws a new request id, so two contexts
// built for the same session and model still compare unequal. Build one per request and keep it
// rather than calling again to get the same context back.
ExchangeContext ExchangeContext::standalone(std::string_view session_id, std::string model) {
  ExchangeContext context;
  context.schema_version = 1;
  context.session_id = std::string(session_id);
  context.turn = 0;
  context.request_id = util::random_uuid_v4();
  context.model = std::move(model);
  return context;
}

// Keeps no table of its own: the text comes from the JSON layer, so a spelling is changed in the
// enumeration declared below and not here.
std::string_view exchange_outcome_name(ExchangeOutcome outcome) { return json::enum_name(outcome); }

MIRVAK_JSON_DECLARE(ExchangeOutcome) {
  // The names carry no enumerator beside them, so position is the only link: `parse_error` is
  // fourth here and fourth in the enum. A new enumerator needs its name at the same position.
  static const auto schema = json::enumeration<ExchangeOutcome>(
      "ExchangeOutcome", {"completed", "http_error", "transport_error", "parse_error", "cancelled"});
  return schema;
}

MIRVAK_JSON_DECLARE(ContextLineage) {
  using L = ContextLineage;
  // The two lists are not optionals, so they need `json::defaulted` to be allowed to be missing;
  // the other four fields express absence through their type.
  static const auto schema = json::record<L>(
      "ContextLineage",
      {json::field<&L::strategy_digest>("strategy_digest"), json::field<&L::projection_digest>("projection_digest"),
       json::field<&L::dropped_group_ids>("dropped_group_ids", json::defaulted),
       json::field<&L::dropped_unit_ids>("dropped_unit_ids", json::defaulted),
       json::field<&L::context_tokens>("context_tokens"), json::field<&L::context_window>("context_window")});
  return schema;
}

MIRVAK_JSON_DECLARE(ExchangeContext) {
  using C = ExchangeContext;
  // `context` is defaulted, so a record without lineage reads as an empty `ContextLineage`. The
  // version is only carried as a field; nothing here compares it with 1.
  static const auto schema = json::record<C>(
      "ExchangeContext",
      {json::field<&C::schema_version>("schema_version"), json::field<&C::session_id>("session_id"),
       json::field<&C::parent_session_id>("parent_session_id"), json::field<&C::turn>("turn"),
       json::field<&C::request_id>("request_id"), json::field<&C::logical_request_id>("logical_request_id"),
       json::field<&C::attempt_id>("attempt_id"), json::field<&C::attempt_index>("attempt_index"),
       json::field<&C::model>("model"), json::field<&C::context>("context", json::defaulted)});
  return schema;
}

MIRVAK_JSON_DECLARE(ModelExchangeFrame) {
  // All four kinds repeat `schema_version` and `exchange_id`, which is what ties a chunk or an
  // ending back to its request. Only the request frame carries the session context, so a reader
  // must join on `exchange_id` to learn the session of the others. `status` is flagged so that a
  // completed frame without one still shows the key, as null.
  static const auto schema = json::tagged_union<ModelExchangeFrame>(
      "ModelExchangeFrame", "kind",
      {json::variant<RequestFrame>(
           "request", "Request",
           {json::field<&RequestFrame::schema_version>("schema_version"),
            json::field<&RequestFrame::exchange_id>("exchange_id"), json::field<&RequestFrame::context>("context"),
            json::field<&RequestFrame::adapter>("adapter"), json::field<&RequestFrame::method>("method"),
            json::field<&RequestFrame::endpoint_class>("endpoint_class"),
            json::field<&RequestFrame::content_type>("content_type"),
            json::field<&RequestFrame::body_sha256>("body_sha256"), json::field<&RequestFrame::body_hex>("body_hex")}),
       json::variant<ResponseChunkFrame>("response_chunk", "ResponseChunk",
                                         {json::field<&ResponseChunkFrame::schema_version>("schema_version"),
                                          json::field<&ResponseChunkFrame::exchange_id>("exchange_id"),
                                          json::field<&ResponseChunkFrame::sequence>("sequence"),
                                          json::field<&ResponseChunkFrame::bytes_sha256>("bytes_sha256"),
                                          json::field<&ResponseChunkFrame::bytes_hex>("bytes_hex")}),
       json::variant<CompletedFrame>("completed", "Completed",
                                     {json::field<&CompletedFrame::schema_version>("schema_version"),
                                      json::field<&CompletedFrame::exchange_id>("exchange_id"),
                                      json::field<&CompletedFrame::status>("status", json::null_when_absent),
                                      json::field<&CompletedFrame::outcome>("outcome")}),
       json::variant<FailedFrame>("failed", "Failed",
                                  {json::field<&FailedFrame::schema_version>("schema_version"),
                                   json::field<&FailedFrame::exchange_id>("exchange_id"),
                                   json::field<&FailedFrame::failure_class>("failure_class"),
                                   json::field<&FailedFrame::outcome>("outcome")})});
  return schema;
}

}  // namespace mirvak::kernel::model
