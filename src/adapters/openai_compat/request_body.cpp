// Sorted-key chat-completions bodies, written from the request with the text of unchanged messages reused.
#include "adapters/openai_compat/request_body.hpp"

#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kernel/engine/context/tool_environment_memo.hpp"
#include "kernel/json/document.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/json/writer.hpp"

namespace mirvak::adapters::openai_compat {

namespace json = kernel::json;
namespace model = kernel::model;

namespace {

constexpr std::string_view kInvalidUtf8 = "string is not valid UTF-8";

// An absent value leaves the key out altogether, while a present but empty string is still
// written.
void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

// One message as an object with its keys in byte order.
void write_message(json::Writer& w, const model::Message& m) {
  w.begin_object();
  write_optional(w, "content", m.content);
  write_optional(w, "name", m.name);
  write_optional(w, "reasoning_content", m.reasoning_content);
  w.key("role");
  w.string(m.role);
  write_optional(w, "tool_call_id", m.tool_call_id);
  if (m.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const model::ToolCall& call : *m.tool_calls) {
      // Arguments travel as a string that should itself hold JSON. One that does not parse, such
      // as a cut off `{"path":`, is sent as "{}". Only the written text changes; the message keeps
      // its original arguments, so it still compares equal next time.
      const bool replayable = json::parse(call.function.arguments).has_value();
      w.begin_object();
      w.key("function");
      w.begin_object();
      w.key("arguments");
      w.string(replayable ? std::string_view(call.function.arguments) : std::string_view("{}"));
      w.key("name");
      w.string(call.function.name);
      w.end_object();
      w.key("id");
      w.string(call.id);
      w.key("type");
      w.string(call.type);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_tools(json::Writer& w, const std::vector<model::ToolDef>& tools) {
  w.begin_array();
  for (const model::ToolDef& tool : tools) {
    w.begin_object();
    w.key("function");
    w.begin_object();
    w.key("description");
    w.string(tool.function.description);
    w.key("name");
    w.string(tool.function.name);
    w.key("parameters");
    json::write_value(w, tool.function.parameters);
    w.end_object();
    w.key("type");
    w.string(tool.type);
    w.end_object();
  }
  w.end_array();
}

// Order counts: the same tools in another order are not the same, because the stored text is
// reused whole.
bool same_tools(const std::vector<model::ToolDef>& a, const std::vector<model::ToolDef>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compared as they are written: 1 and 1.0 are one value to the library, two texts on the wire.
    if (a[i].type != b[i].type || a[i].function.name != b[i].function.name ||
        a[i].function.description != b[i].function.description ||
        !kernel::engine::written_alike(a[i].function.parameters, b[i].function.parameters)) {
      return false;
    }
  }
  return true;
}

// A cheap key for finding a message again: its shape and the ends of its text. Equality decides.
std::size_t message_key(const model::Message& m) {
  const std::hash<std::string_view> hash;
  std::size_t key = hash(m.role);
  auto mix = [&key](std::size_t value) { key ^= value + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2); };
  auto mix_text = [&](const std::optional<std::string>& text) {
    if (!text) {
      mix(0);
      return;
    }
    const std::string_view view(*text);
    constexpr std::size_t kEnds = 32;
    // The added one keeps an empty text (1) apart from an absent one (0).
    mix(view.size() + 1);
    mix(hash(view.substr(0, kEnds)));
    // The tail never overlaps the head: 40 bytes hash the first 32 and the last 8, while 100 bytes
    // hash the first 32 and the last 32.
    if (view.size() > kEnds) mix(hash(view.substr(view.size() - std::min(view.size() - kEnds, kEnds))));
  };
  mix_text(m.content);
  mix_text(m.tool_call_id);
  mix_text(m.reasoning_content);
  if (m.tool_calls) {
    mix(m.tool_calls->size() + 1);
    for (const model::ToolCall& call : *m.tool_calls) mix(hash(call.id));
  }
  return key;
}

}  // namespace

std::expected<std::string, std::string> RequestBodyWriter::write(const model::ChatRequest& request,
                                                                 const BodyExtras& extras) {
  // Held for the whole call, because the remembered messages and tools are moved out, replaced and
  // read again while the body is built.
  std::lock_guard lock(mutex_);

  // The previous body's messages by key; an entry moves to the new list the first time it is used.
  std::unordered_map<std::size_t, std::size_t> previous;
  previous.reserve(messages_.size());
  // When two old messages share a key, `emplace` keeps the first; the other is not found and its
  // text is written anew if needed.
  for (std::size_t i = 0; i < messages_.size(); ++i) previous.emplace(message_key(messages_[i].message), i);
  constexpr std::size_t kUnused = static_cast<std::size_t>(-1);
  // Maps an old index to its place in `written`. With [A, B] remembered and [A, B, B, C]
  // requested, A and B are moved, the second B is copied from place 1, and C is written.
  std::vector<std::size_t> moved_to(messages_.size(), kUnused);

  std::vector<WrittenMessage> written;
  written.reserve(request.messages.size());
  std::size_t message_bytes = 0;
  for (const model::Message& m : request.messages) {
    const auto found = previous.find(message_key(m));
    if (found != previous.end()) {
      const std::size_t at = found->second;
      // The `moved_to` test must come first, since an entry that was moved out no longer holds a
      // message to compare with.
      if (moved_to[at] == kUnused && messages_[at].message == m) {
        moved_to[at] = written.size();
        written.push_back(std::move(messages_[at]));
        message_bytes += written.back().text.size();
        continue;
      }
      if (moved_to[at] != kUnused && written[moved_to[at]].message == m) {
        written.push_back(written[moved_to[at]]);
        message_bytes += written.back().text.size();
        continue;
      }
    }
    json::Writer w;
    write_message(w, m);
    if (w.saw_invalid_utf8()) {
      // The entries already in `written` are lost on return, so the next call starts empty and
      // writes every message again.
      messages_.clear();  // some were moved out already
      return std::unexpected(std::string(kInvalidUtf8));
    }
    written.push_back(WrittenMessage{m, w.take()});
    message_bytes += written.back().text.size();
  }
  // Only the latest request's messages are remembered, so the memory does not grow from call to
  // call. This happens before the tools are handled, so a failure there keeps the new messages.
  messages_ = std::move(written);

  // A request without tools leaves `tools_` as it was, so its text can still serve a later request
  // that has the same list.
  if (!request.tools.empty() && !(tools_ && same_tools(tools_->tools, request.tools))) {
    json::Writer w;
    write_tools(w, request.tools);
    if (w.saw_invalid_utf8()) {
      tools_.reset();
      return std::unexpected(std::string(kInvalidUtf8));
    }
    tools_ = WrittenTools{request.tools, w.take()};
  }

  std::string out;
  // An estimate to avoid regrowing the string while large texts are copied in; a low guess costs
  // only a reallocation.
  out.reserve(message_bytes + messages_.size() + (request.tools.empty() ? 0 : tools_->text.size()) + 256);
  json::Writer w(std::move(out));
  w.begin_object();
  if (extras.drop_thinking) {
    w.key("drop_thinking");
    w.boolean(*extras.drop_thinking);
  }
  if (request.max_tokens) {
    w.key("max_tokens");
    w.uint(*request.max_tokens);
  }
  w.key("messages");
  w.begin_array();
  for (const WrittenMessage& m : messages_) w.raw(m.text);
  w.end_array();
  w.key("model");
  w.string(request.model);
  write_optional(w, "reasoning_effort", extras.reasoning_effort);
  // `request.stream` is tested for presence, not truth, so an explicit false is written as false.
  // It is dereferenced only when `extras.stream` is false, and then this condition guarantees it
  // is set.
  if (extras.stream || request.stream) {
    w.key("stream");
    w.boolean(extras.stream || *request.stream);
  }
  // Depends on `extras.stream` alone; a request that sets its own stream flag does not get usage
  // asked for here.
  if (extras.stream) {
    w.key("stream_options");
    w.begin_object();
    w.key("include_usage");
    w.boolean(true);
    w.end_object();
  }
  if (request.temperature) {
    w.key("temperature");
    // Widened as a value tree holds it; a non-finite value is null.
    w.f64(static_cast<double>(*request.temperature));
  }
  write_optional(w, "tool_choice", request.tool_choice);
  if (!request.tools.empty()) {
    w.key("tools");
    w.raw(tools_->text);
  }
  w.end_object();
  // Covers the strings written directly here, such as the model and the tool choice; message and
  // tool texts were checked when they were written. The remembered texts stay valid after this
  // failure.
  if (w.saw_invalid_utf8()) return std::unexpected(std::string(kInvalidUtf8));
  return w.take();
}

}  // namespace mirvak::adapters::openai_compat
