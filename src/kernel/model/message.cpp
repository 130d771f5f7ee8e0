// Constructors and JSON forms of chat messages and the chat-completions wire records.
#include "kernel/model/message.hpp"

#include <utility>

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {

Message Message::system(std::string text) {
  Message m;
  m.role = "system";
  m.content = std::move(text);
  return m;
}

Message Message::user(std::string text) {
  Message m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

Message Message::assistant(std::string text, std::vector<ToolCall> calls) {
  Message m;
  m.role = "assistant";
  // Reasoning text is not a parameter, so a caller that wants it kept must set reasoning_content
  // on the returned message.
  m.content = std::move(text);
  // An engaged but empty vector would count as present and put a tool_calls key in the JSON;
  // leaving the optional empty keeps the key out.
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

// All three parameters are strings, and their order differs from that of the struct's members, so
// swapped arguments compile without complaint.
Message Message::tool(std::string tool_call_id, std::string name, std::string content) {
  Message m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(name);
  return m;
}

MIRVAK_JSON_DECLARE(ToolCallFunction) {
  // The function-local static is built on the first call and reused by later ones; the language
  // makes that first construction thread-safe. The other schemas in this file follow the same
  // pattern.
  static const auto schema = json::record<ToolCallFunction>(
      "ToolCallFunction",
      {json::field<&ToolCallFunction::name>("name"), json::field<&ToolCallFunction::arguments>("arguments")});
  return schema;
}

MIRVAK_JSON_DECLARE(ToolCall) {
  static const auto schema =
      json::record<ToolCall>("ToolCall", {json::field<&ToolCall::id>("id"), json::field<&ToolCall::type>("type"),
                                          json::field<&ToolCall::function>("function")});
  return schema;
}

// The order of this list is the order in which keys are written, so moving an entry changes the
// encoded bytes even though the data is the same. A member added to Message stays out of the JSON
// until it is listed here too.
MIRVAK_JSON_DECLARE(Message) {
  static const auto schema = json::record<Message>(
      "Message", {json::field<&Message::role>("role"), json::field<&Message::content>("content"),
                  json::field<&Message::reasoning_content>("reasoning_content"),
                  json::field<&Message::tool_call_id>("tool_call_id"), json::field<&Message::name>("name"),
                  json::field<&Message::tool_calls>("tool_calls")});
  return schema;
}

MIRVAK_JSON_DECLARE(ToolFunction) {
  static const auto schema = json::record<ToolFunction>(
      "ToolFunction", {json::field<&ToolFunction::name>("name"), json::field<&ToolFunction::description>("description"),
                       json::field<&ToolFunction::parameters>("parameters")});
  return schema;
}

// Held as (function, type) but written type first.
MIRVAK_JSON_DECLARE(ToolDef) {
  // The list order, not the member order, decides the output, which is why type can come first
  // although the struct declares function first.
  static const auto schema = json::record<ToolDef>(
      "ToolDef", {json::field<&ToolDef::type>("type"), json::field<&ToolDef::function>("function")});
  return schema;
}

MIRVAK_JSON_DECLARE(ChatRequest) {
  // The tools member is a plain vector with no absent state, so it needs omit_empty to drop its
  // key; the optional members need no such flag. Because replay_reasoning is not listed, it never
  // reaches the request body.
  static const auto schema = json::record<ChatRequest>(
      "ChatRequest",
      {json::field<&ChatRequest::model>("model"), json::field<&ChatRequest::messages>("messages"),
       json::field<&ChatRequest::tools>("tools", json::omit_empty),
       json::field<&ChatRequest::tool_choice>("tool_choice"), json::field<&ChatRequest::temperature>("temperature"),
       json::field<&ChatRequest::stream>("stream"), json::field<&ChatRequest::max_tokens>("max_tokens")});
  return schema;
}

MIRVAK_JSON_DECLARE(PromptTokenDetails) {
  static const auto schema = json::record<PromptTokenDetails>(
      "PromptTokenDetails", {json::field<&PromptTokenDetails::cached_tokens>("cached_tokens")});
  return schema;
}

MIRVAK_JSON_DECLARE(TokenUsage) {
  // The cached count sits one level down, and both the details object and the number inside it are
  // optional, so a reader has to test twice before using it. The meta record of the same name is a
  // separate, flat type.
  static const auto schema = json::record<TokenUsage>(
      "TokenUsage", {json::field<&TokenUsage::prompt_tokens>("prompt_tokens"),
                     json::field<&TokenUsage::completion_tokens>("completion_tokens"),
                     json::field<&TokenUsage::total_tokens>("total_tokens"),
                     json::field<&TokenUsage::prompt_tokens_details>("prompt_tokens_details")});
  return schema;
}

MIRVAK_JSON_DECLARE(ResponseMessage) {
  // Has no tool_call_id or name and is not a Message, so a reply must be converted before it can
  // join the messages of a later request.
  static const auto schema = json::record<ResponseMessage>(
      "ResponseMessage",
      {json::field<&ResponseMessage::role>("role"), json::field<&ResponseMessage::content>("content"),
       json::field<&ResponseMessage::reasoning_content>("reasoning_content"),
       json::field<&ResponseMessage::tool_calls>("tool_calls")});
  return schema;
}

MIRVAK_JSON_DECLARE(Choice) {
  // The finish reason belongs to the choice and not to its message, so copying only the message
  // into the history loses it.
  static const auto schema =
      json::record<Choice>("Choice", {json::field<&Choice::index>("index"), json::field<&Choice::message>("message"),
                                      json::field<&Choice::finish_reason>("finish_reason")});
  return schema;
}

MIRVAK_JSON_DECLARE(ChatResponse) {
  static const auto schema = json::record<ChatResponse>(
      "ChatResponse", {json::field<&ChatResponse::id>("id"), json::field<&ChatResponse::model>("model"),
                       json::field<&ChatResponse::choices>("choices")});
  return schema;
}

}  // namespace mirvak::kernel::model
