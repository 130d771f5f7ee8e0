// Script files of the test model server: JSON to `Reply` values.
#include "support/model_server_script.hpp"

#include <stdexcept>

namespace mirvak::test_support {
namespace {

using Json = nlohmann::ordered_json;

// Thrown inside this file only; turned into an error value at the public functions.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Joins the place and the message as in "replies[2].events[0]: unknown event"; an empty place
// leaves the message alone, without a leading colon. Because it never returns, callers may use a
// pointer or a type right after their check, with no else branch.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScriptError(where.empty() ? what : where + ": " + what);
}

// Returns a pointer into `obj`, so it is valid only while `obj` lives unchanged. A key that holds
// JSON null still gives a pointer, which lets callers tell "absent" from "null".
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A key holding null counts as a wrong type here, not as a missing key. An empty text is accepted.
std::string text_of(const Json& obj, const char* key, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) fail(where, std::string("missing \"") + key + "\"");
  if (!v->is_string()) fail(where, std::string("\"") + key + "\" must be a text");
  return v->get<std::string>();
}

// Absent and null mean the same here, while an empty text is a value of its own. Any other type
// fails rather than being ignored.
std::optional<std::string> optional_text(const Json& obj, const char* key, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(where, std::string("\"") + key + "\" must be a text");
  return v->get<std::string>();
}

// Only absence gives the fallback; null, -1 and 2.0 all fail. The check is on how the library
// stores the number: 3 parsed from text is stored as unsigned and passes, while a value built in
// C++ from a plain int is stored as signed and is refused.
std::uint64_t count_of(const Json& obj, const char* key, std::uint64_t fallback, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number_unsigned()) fail(where, std::string("\"") + key + "\" must be an unsigned integer");
  return v->get<std::uint64_t>();
}

bool flag_of(const Json& obj, const char* key, bool fallback, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) fail(where, std::string("\"") + key + "\" must be true or false");
  return v->get<bool>();
}

// Has three outcomes: an absent key gives `fallback`, null gives no usage, and an object gives its
// counts with 0 for those left out. So with `kDefaultUsage` as the fallback, a script must write
// "usage": null to get a reply without usage.
std::optional<Usage> usage_of(const Json& obj, const char* key, std::optional<Usage> fallback,
                              const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_null()) return std::nullopt;
  if (!v->is_object()) fail(where, std::string("\"") + key + "\" must be an object or null");
  auto number = [&](const char* name) { return static_cast<std::uint32_t>(count_of(*v, name, 0, where + "." + key)); };
  Usage u{number("prompt_tokens"), number("completion_tokens"), number("total_tokens"), std::nullopt};
  // `cached_tokens` stays unset unless the script names it, so "not reported" remains distinct
  // from a reported 0. Details that are not an object are passed over without an error.
  if (const Json* details = member(*v, "prompt_tokens_details");
      details && details->is_object() && member(*details, "cached_tokens"))
    u.cached_tokens = static_cast<std::uint32_t>(count_of(*details, "cached_tokens", 0, where + "." + key));
  return u;
}

// Appends one event to `s`. The order of the tests below picks the event, not the order of keys in
// the script: {"text": "a", "role": "b"} adds only the role, and the text is ignored. A new event
// key therefore needs a place in this chain that fits the keys it may stand beside.
void parse_event(SseStream& s, const Json& ev, const std::string& where) {
  if (!ev.is_object()) fail(where, "an event must be an object");
  if (member(ev, "role")) {
    s.role(text_of(ev, "role", where));
  } else if (member(ev, "text")) {
    s.text(text_of(ev, "text", where));
  } else if (member(ev, "reasoning")) {
    s.reasoning(text_of(ev, "reasoning", where));
  } else if (const Json* delta = member(ev, "delta")) {
    // This is the one event that reads a second key beside its own; "finish_reason" next to any
    // other event key has no effect.
    s.delta(*delta, optional_text(ev, "finish_reason", where));
  } else if (const Json* call = member(ev, "tool_call")) {
    if (!call->is_object()) fail(where, "\"tool_call\" must be an object");
    std::string call_where = where + ".tool_call";
    std::vector<std::string> fragments;
    // A text becomes a single fragment, and a list keeps its boundaries, so ["{\"a\"", ":1}"] is
    // passed on as two fragments. Without "arguments" the list stays empty.
    const Json* args = member(*call, "arguments");
    if (args && args->is_string()) {
      fragments.push_back(args->get<std::string>());
    } else if (args && args->is_array()) {
      for (const auto& f : *args) {
        if (!f.is_string()) fail(call_where, "\"arguments\" fragments must be texts");
        fragments.push_back(f.get<std::string>());
      }
    } else if (args) {
      fail(call_where, "\"arguments\" must be a text or a list of texts");
    }
    s.tool_call(static_cast<std::uint32_t>(count_of(*call, "index", 0, call_where)), text_of(*call, "id", call_where),
                text_of(*call, "name", call_where), std::move(fragments));
  } else if (member(ev, "finish")) {
    s.finish(text_of(ev, "finish", where));
  } else if (member(ev, "usage")) {
    // The key is known to be present, so the empty fallback cannot be the result; an empty `u`
    // here means the script wrote null.
    auto u = usage_of(ev, "usage", std::nullopt, where);
    if (!u) fail(where, "\"usage\" event needs an object");
    s.usage(*u);
  } else if (const Json* chunk = member(ev, "chunk")) {
    if (!chunk->is_object()) fail(where, "\"chunk\" must be an object");
    s.chunk(*chunk);
  } else if (member(ev, "data")) {
    s.data(text_of(ev, "data", where));
  } else if (const Json* error = member(ev, "error")) {
    if (!error->is_object()) fail(where, "\"error\" must be an object");
    const Json* code = member(*error, "code");
    // The code is passed on with whatever JSON type the script gave it, number or text; an absent
    // one becomes JSON null. An absent type becomes an empty text.
    s.error_event(text_of(*error, "message", where + ".error"), code ? *code : Json(nullptr),
                  optional_text(*error, "type", where + ".error").value_or(""));
  } else if (member(ev, "comment")) {
    s.comment(text_of(ev, "comment", where));
  } else if (member(ev, "event")) {
    s.event(text_of(ev, "event", where));
  } else if (member(ev, "raw")) {
    s.raw(text_of(ev, "raw", where));
  } else if (member(ev, "done")) {
    // For "done", as for "hang" and "drop", the presence of the key is enough; its value is not
    // read.
    s.done();
  } else if (member(ev, "pause_ms")) {
    s.pause(std::chrono::milliseconds(count_of(ev, "pause_ms", 0, where)));
  } else if (member(ev, "hang")) {
    s.hang();
  } else if (member(ev, "drop")) {
    s.drop();
  } else {
    fail(where, "unknown event");
  }
  // Handled after the chain because `split_last` needs the event to be in the stream already. An
  // unknown event has failed by then, so the offsets can't attach to an earlier one.
  if (const Json* split = member(ev, "split_at")) {
    if (!split->is_array()) fail(where, "\"split_at\" must be a list of byte offsets");
    std::vector<std::size_t> offsets;
    for (const auto& o : *split) {
      if (!o.is_number_unsigned()) fail(where, "\"split_at\" must be a list of byte offsets");
      offsets.push_back(o.get<std::size_t>());
    }
    s.split_last(std::move(offsets));
  }
}

// Builds a reply in two steps: "kind" selects the branch that makes it, then the delay and headers
// common to all kinds are added. `where` is the prefix for error messages and grows with each
// nested level.
Reply parse_reply_at(const Json& v, const std::string& where) {
  if (!v.is_object()) fail(where, "a reply must be an object");
  std::string kind = text_of(v, "kind", where);
  // Each kind supplies its own fallback. Only branches that call this read "status"; in the others
  // the key is ignored.
  auto status = [&](std::uint64_t fallback) { return static_cast<int>(count_of(v, "status", fallback, where)); };
  // Just a starting value: each branch below either replaces it or fails.
  Reply reply = Reply::disconnect();
  if (kind == "text") {
    reply = text_answer(text_of(v, "text", where), usage_of(v, "usage", kDefaultUsage, where));
  } else if (kind == "completion") {
    Completion c;
    c.content = optional_text(v, "content", where);
    c.reasoning_content = optional_text(v, "reasoning_content", where);
    // The test for the key keeps the default that `Completion` sets when the script says nothing.
    // Without it, an absent key would overwrite that default with no value, which is what an
    // explicit null asks for.
    if (member(v, "finish_reason")) c.finish_reason = optional_text(v, "finish_reason", where);
    c.usage = usage_of(v, "usage", kDefaultUsage, where);
    c.model = optional_text(v, "model", where);
    if (const Json* calls = member(v, "tool_calls")) {
      if (!calls->is_array()) fail(where, "\"tool_calls\" must be a list");
      for (std::size_t i = 0; i < calls->size(); ++i) {
        std::string call_where = where + ".tool_calls[" + std::to_string(i) + "]";
        const Json& call = (*calls)[i];
        if (!call.is_object()) fail(call_where, "a tool call must be an object");
        // Here the arguments must be one text, since a completion is not sent in fragments; the
        // list form belongs to the stream event "tool_call".
        c.tool_calls.push_back({text_of(call, "id", call_where), text_of(call, "name", call_where),
                                text_of(call, "arguments", call_where)});
      }
    }
    reply = Reply::completion(std::move(c));
  } else if (kind == "streamed_text") {
    reply = streamed_text_answer(text_of(v, "text", where), count_of(v, "pieces", 3, where),
                                 usage_of(v, "usage", kDefaultUsage, where));
  } else if (kind == "streamed_tool_call") {
    reply = streamed_tool_call(text_of(v, "name", where), text_of(v, "arguments", where),
                               optional_text(v, "id", where).value_or("call_1"), count_of(v, "fragments", 3, where));
  } else if (kind == "stream") {
    SseStream s;
    const Json* events = member(v, "events");
    if (!events || !events->is_array()) fail(where, "\"events\" must be a list");
    // Events are added in list order, which "split_at" relies on. The index goes into the place,
    // so a bad third event is reported under ".events[2]".
    for (std::size_t i = 0; i < events->size(); ++i)
      parse_event(s, (*events)[i], where + ".events[" + std::to_string(i) + "]");
    // "lf", null and an absent key all leave the stream's own line end untouched; any other text
    // but "crlf" fails.
    if (auto le = optional_text(v, "line_end", where)) {
      if (*le == "crlf") {
        s.line_end("\r\n");
      } else if (*le != "lf") {
        fail(where, "\"line_end\" must be \"lf\" or \"crlf\"");
      }
    }
    s.delay_between(std::chrono::milliseconds(count_of(v, "delay_ms_between", 0, where)));
    s.chunked(flag_of(v, "chunked", true, where));
    if (auto model = optional_text(v, "model", where)) s.model(*model);
    reply = Reply::stream(std::move(s), status(200));
  } else if (kind == "json") {
    const Json* body = member(v, "body");
    // Only an absent key fails: "body": null is a valid body and is sent as JSON null.
    if (!body) fail(where, "missing \"body\"");
    reply = Reply::json(*body, status(200));
  } else if (kind == "error") {
    // The status is required for this kind, so the fallback of 500 below is never used.
    if (!member(v, "status")) fail(where, "missing \"status\"");
    const Json* body = member(v, "body");
    // A text body is used as it is, without JSON quotes, which allows bodies that are not JSON.
    // Any other value is serialized, so {"a": 1} becomes {"a":1}; an absent body becomes an empty
    // text.
    std::string text = !body ? "" : body->is_string() ? body->get<std::string>() : body->dump();
    reply = Reply::error(status(500), std::move(text), optional_text(v, "retry_after", where));
  } else if (kind == "hang") {
    std::optional<std::chrono::milliseconds> duration;
    // `duration` stays empty when "ms" is absent, which is not the same as a hang of 0 ms.
    if (member(v, "ms")) duration = std::chrono::milliseconds(count_of(v, "ms", 0, where));
    reply = Reply::hang(duration);
  } else if (kind == "disconnect") {
    reply = Reply::disconnect();
  } else {
    fail(where, "unknown kind \"" + kind + "\"");
  }
  reply.after(std::chrono::milliseconds(count_of(v, "delay_ms", 0, where)));
  if (const Json* headers = member(v, "headers")) {
    if (!headers->is_object()) fail(where, "\"headers\" must be an object");
    // `ordered_json` keeps keys in the order of the script, so headers are added in that order.
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) fail(where, "header \"" + name + "\" must be a text");
      reply.with_header(name, value.get<std::string>());
    }
  }
  return reply;
}

}  // namespace

// Catches every standard exception, not just `ScriptError`, so an error thrown by the JSON library
// also comes back as a text.
std::expected<Reply, std::string> parse_reply(const nlohmann::ordered_json& value) {
  try {
    return parse_reply_at(value, "");
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

// The first failure ends the parse, so a caller gets either the whole script or one message, never
// a partial script.
std::expected<ServerScript, std::string> parse_server_script(const nlohmann::ordered_json& doc) {
  try {
    ServerScript script;
    // Points at the list without copying it. When the document is a bare array, this stays as it
    // is and the script keeps its defaults.
    const Json* replies = &doc;
    if (doc.is_object()) {
      if (auto base = optional_text(doc, "base_path", "")) script.base_path = *base;
      script.loop = flag_of(doc, "loop", false, "");
      if (const Json* models = member(doc, "models")) script.models = Reply::json(*models);
      // Comes after "models" on purpose: when a script has both keys, this full reply replaces the
      // plain listing.
      if (const Json* models = member(doc, "models_reply")) script.models = parse_reply_at(*models, "models_reply");
      replies = member(doc, "replies");
      if (!replies) fail("", "missing \"replies\"");
    }
    // Also catches a document that is neither an object nor an array, such as a number. An empty
    // list passes and gives a script with no replies.
    if (!replies->is_array()) fail("", "\"replies\" must be a list");
    for (std::size_t i = 0; i < replies->size(); ++i)
      script.replies.push_back(parse_reply_at((*replies)[i], "replies[" + std::to_string(i) + "]"));
    return script;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace mirvak::test_support
