// Chat messages and the chat-completions wire records shared by the engine and the model client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::model {

struct ToolCallFunction {
  std::string name;
  /// The argument object as the model wrote it; parsed only when the call runs.
  std::string arguments;
  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

/// One call the model asked for.
struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolCallFunction function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

/// One turn of the conversation. Absent optional fields are left out of the JSON, never null.
struct Message {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;

  [[nodiscard]] static Message system(std::string text);
  [[nodiscard]] static Message user(std::string text);
  /// Content is present even when empty; tool_calls only when the list is not empty.
  [[nodiscard]] static Message assistant(std::string text, std::vector<ToolCall> calls);
  [[nodiscard]] static Message tool(std::string tool_call_id, std::string name, std::string content);

  friend bool operator==(const Message&, const Message&) = default;
};

/// The function part of a tool offered to the model.
struct ToolFunction {
  std::string name;
  std::string description;
  /// A JSON Schema object (a value tree: its keys are written sorted).
  nlohmann::json parameters;
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

/// One tool offered to the model; written "type" first, then "function". Never read back.
struct ToolDef {
  ToolFunction function;
  std::string type = "function";
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

/// The body of one chat-completions call. Only written.
struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  /// Written only when not empty.
  std::vector<ToolDef> tools;
  std::optional<std::string> tool_choice;
  /// A non-finite value is written as null.
  std::optional<float> temperature;
  std::optional<bool> stream;
  std::optional<std::uint32_t> max_tokens;
  /// Never part of the JSON: tells the model client the model keeps reasoning history.
  bool replay_reasoning = false;
};

struct PromptTokenDetails {
  std::optional<std::uint32_t> cached_tokens;
  friend bool operator==(const PromptTokenDetails&, const PromptTokenDetails&) = default;
};

/// The "usage" object of a reply.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<PromptTokenDetails> prompt_tokens_details;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ResponseMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

struct Choice {
  std::uint32_t index = 0;
  ResponseMessage message;
  std::optional<std::string> finish_reason;
  friend bool operator==(const Choice&, const Choice&) = default;
};

/// A non-streamed reply.
struct ChatResponse {
  std::string id;
  std::string model;
  std::vector<Choice> choices;
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

MIRVAK_JSON_DECLARE(ToolCallFunction);
MIRVAK_JSON_DECLARE(ToolCall);
MIRVAK_JSON_DECLARE(Message);
MIRVAK_JSON_DECLARE(ToolFunction);
MIRVAK_JSON_DECLARE(ToolDef);
MIRVAK_JSON_DECLARE(ChatRequest);
MIRVAK_JSON_DECLARE(PromptTokenDetails);
MIRVAK_JSON_DECLARE(TokenUsage);
MIRVAK_JSON_DECLARE(ResponseMessage);
MIRVAK_JSON_DECLARE(Choice);
MIRVAK_JSON_DECLARE(ChatResponse);

}  // namespace mirvak::kernel::model
