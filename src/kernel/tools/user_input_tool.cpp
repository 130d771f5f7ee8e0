// request_user_input: the form is checked before anyone sees it and the answers are checked
// before the model does, so neither side gets a malformed exchange.
#include "kernel/tools/user_input_tool.hpp"

#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/value_text.hpp"
#include "kernel/ports/human_interaction.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;
using Json = nlohmann::json;

// Lets the model put a short question form to a person and get the answers back as JSON text. The
// call's JSON is decoded into a request and validated, the port is asked, and the answers are
// validated against that same request before they are rendered. A failed step ends the call with
// its error, so each step works on data the previous one accepted. The default timeout of 1800
// seconds gives the whole exchange 30 minutes.
constexpr std::chrono::seconds kInputToolTimeout{1800};

// "additionalProperties" governs only the object it stands in, so the option, the question and the
// form each have to be built through this helper to be closed. Names in required should also be
// keys of properties, or no call could satisfy the schema.
Json closed_input_object(Json properties, Json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

Json text_property() { return {{"type", "string"}}; }

}  // namespace

std::string RequestUserInputTool::name() const { return "request_user_input"; }

std::string RequestUserInputTool::description() const {
  return "Ask the user one to three concise structured questions and wait for their answers.";
}

Json RequestUserInputTool::parameters_schema() const {
  const Json option = closed_input_object({{"label", text_property()}, {"description", text_property()}},
                                          Json::array({"label", "description"}));
  // "header" is optional but "options" is not: a question may carry an empty array, yet may not
  // leave the key out.
  const Json question = closed_input_object({{"id", text_property()},
                                             {"header", text_property()},
                                             {"question", text_property()},
                                             {"options", {{"type", "array"}, {"maxItems", 3}, {"items", option}}}},
                                            Json::array({"id", "question", "options"}));
  return closed_input_object(
      {{"title", text_property()},
       {"questions", {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", question}}}},
      Json::array({"questions"}));
}

model::EffectClass RequestUserInputTool::effect_class() const { return model::EffectClass::observation; }

// Seconds convert to nanoseconds implicitly because nothing is lost; 1800 s is 1.8e12 ns, well
// within 64 bits.
std::chrono::nanoseconds RequestUserInputTool::default_tool_timeout() const { return kInputToolTimeout; }

boost::asio::awaitable<model::ToolResult> RequestUserInputTool::dispatch_json(Json arguments,
                                                                              model::ToolContext context) const {
  auto request = kernel::json::from_value<ports::StructuredUserInputRequest>(arguments);
  if (!request) co_return std::unexpected(Error::json(request.error().message));
  // The schema only tells the model what to send; this check holds the decoded form to the rules
  // before the port is called.
  if (auto valid = ports::StructuredUserInputRequest::validate(*request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // The local copy keeps the port alive in the coroutine frame while the call is suspended, even
  // if the tool itself is released meanwhile.
  auto port = port_;
  // The session id may be moved out because context is not used again. The request is passed
  // without a move, since validate_answers needs it intact after the wait.
  auto asking = port->request_user_input(std::move(context.session_id), *request);
  auto answers = co_await std::move(asking);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (auto valid = ports::StructuredUserInputRequest::validate_answers(*request, *answers); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Value trees keep keys sorted, which is also the order the result wants.
  Json result = Json::object();
  result["answers"] = std::move(*answers);
  result["status"] = "answered";
  co_return model::value_tree_text(result);
}

void register_user_input_tool(model::ToolRegistry& registry, std::shared_ptr<ports::HumanInteractionPort> port) {
  // Keeps the constructor's rule that the port is not null; dispatch_json calls through it without
  // a test of its own.
  if (!port) return;
  registry.register_tool(std::make_shared<RequestUserInputTool>(std::move(port)));
}

}  // namespace mirvak::kernel::tools
