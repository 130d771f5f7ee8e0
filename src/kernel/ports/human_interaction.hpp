// Questions to the user and MCP form requests, their checks, and the port that reaches a person.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::ports {

struct UserInputOption {
  std::string label;
  std::string description;
  friend bool operator==(const UserInputOption&, const UserInputOption&) = default;
};

struct UserInputQuestion {
  std::string id;
  std::optional<std::string> header;
  std::string question;
  std::vector<UserInputOption> options;
  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;
};

/// A question form. Every check returns a tool error "tool {message}" naming only a label.
struct StructuredUserInputRequest {
  std::optional<std::string> title;
  std::vector<UserInputQuestion> questions;

  [[nodiscard]] static std::expected<void, error::Error> validate(const StructuredUserInputRequest& request);
  /// Answers: one object, each question's id mapped to one to three texts.
  [[nodiscard]] static std::expected<void, error::Error> validate_answers(const StructuredUserInputRequest& request,
                                                                          const nlohmann::json& answers);

  friend bool operator==(const StructuredUserInputRequest&, const StructuredUserInputRequest&) = default;
};

/// A form request of an MCP server. JSON keys: serverName, mode, message, requestedSchema.
struct McpElicitationRequest {
  std::string server_name;
  std::string mode;
  std::string message;
  nlohmann::json requested_schema;

  /// Whether the request can be shown on the phone: a "form" of 1 to 16 string properties.
  [[nodiscard]] static std::expected<void, error::Error> validate(const McpElicitationRequest& request);
  /// Accepted content against the requested schema.
  [[nodiscard]] static std::expected<void, error::Error> validate_content(const McpElicitationRequest& request,
                                                                          const nlohmann::json& content);

  friend bool operator==(const McpElicitationRequest&, const McpElicitationRequest&) = default;
};

struct McpElicitationAccept {
  nlohmann::json content;
  friend bool operator==(const McpElicitationAccept&, const McpElicitationAccept&) = default;
};
struct McpElicitationDecline {
  friend bool operator==(const McpElicitationDecline&, const McpElicitationDecline&) = default;
};
struct McpElicitationCancel {
  friend bool operator==(const McpElicitationCancel&, const McpElicitationCancel&) = default;
};
using McpElicitationResponse = std::variant<McpElicitationAccept, McpElicitationDecline, McpElicitationCancel>;

MIRVAK_JSON_DECLARE(UserInputOption);
MIRVAK_JSON_DECLARE(UserInputQuestion);
MIRVAK_JSON_DECLARE(StructuredUserInputRequest);
MIRVAK_JSON_DECLARE(McpElicitationRequest);

/// Reaches the person behind a session. Implementations may be shared by sessions.
class HumanInteractionPort {
 public:
  virtual ~HumanInteractionPort() = default;
  /// The answers object, or an error passed up unchanged.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, error::Error>> request_user_input(
      std::string session_id, StructuredUserInputRequest request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<McpElicitationResponse, error::Error>>
  request_mcp_elicitation(std::string session_id, McpElicitationRequest request) = 0;
};

}  // namespace mirvak::kernel::ports
