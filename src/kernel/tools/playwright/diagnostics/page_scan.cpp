// The page a failed run showed last, and whether failed actions' selectors name what it held.
#include <array>
#include <utility>
#include <vector>

#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/trace_archive.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Only these type values may enter a descriptor, so arbitrary attribute text from the page does
// not reach the diagnostics.
constexpr std::array<std::string_view, 15> kPageInputTypes{"button", "checkbox", "date",     "email", "file",
                                                           "hidden", "number",   "password", "radio", "search",
                                                           "submit", "tel",      "text",     "time",  "url"};
// Matched as lower-case substrings, so "token" also refuses "Tokens" and "phone" refuses
// "Telephone". New entries must be in lower case or they will never match.
constexpr std::array<std::string_view, 16> kPageExcerptWords{
    "account", "address",  "api key",  "apikey", "authorization", "bearer", "cookie",  "credential",
    "email",   "passcode", "password", "phone",  "private",       "secret", "session", "token"};

bool page_input_type(std::string_view type) {
  for (const auto known : kPageInputTypes) {
    if (type == known) return true;
  }
  return false;
}

// An element is an array that starts with its tag name. Text nodes, empty arrays and arrays
// starting with something else give null, and the walkers then skip the whole node.
const std::string* page_node_tag(const Json& node) {
  if (!node.is_array() || node.empty() || !node.front().is_string()) return nullptr;
  return &node.front().get_ref<const std::string&>();
}

// Attributes are optional: in ["A", {...}, "x"] the second item holds them, while in ["P", "x"] it
// is already the first child. That is why children start at index 2 or 1.
const Json* page_node_attributes(const Json& node) {
  return node.size() > 1 && node[1].is_object() ? &node[1] : nullptr;
}

/// Index of the first child item of an element.
std::size_t page_children_start(const Json& node) { return page_node_attributes(node) != nullptr ? 2 : 1; }

// An INPUT with id "q" and type "Email" becomes "input#q[type=email]". correlate_action_selectors
// splits this form again at '[' and '#', so both must change together.
std::string page_descriptor(const std::string& tag, const Json* attributes) {
  std::string out = ascii_lowered(tag);
  if (attributes != nullptr) {
    if (const auto* id = json_string(*attributes, "id"); id != nullptr && is_valid_element_id(*id)) out += "#" + *id;
    if (const auto* type = json_string(*attributes, "type")) {
      const std::string lower = ascii_lowered(*type);
      if (page_input_type(lower)) out += "[type=" + lower + "]";
    }
  }
  return out;
}

/// A visible text short and plain enough to show without risk of leaking a credential.
bool page_excerpt_is_safe(const std::string& text) {
  if (text.size() > 120) return false;
  std::size_t digits = 0;
  // Read as unsigned char because with a signed char the bytes from 0x80 up would be negative and
  // the non-ASCII test below would never hit.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
    if (c >= '0' && c <= '9') ++digits;
  }
  // Digits are counted over the whole text, not per run: "Room 12, floor 34" has four and is
  // refused.
  if (digits >= 4) return false;
  if (text.find('@') != std::string::npos || text.find("://") != std::string::npos ||
      text.find('=') != std::string::npos) {
    return false;
  }
  // Looks for long key-like words. It splits at spaces only, which is enough because the caller
  // has already collapsed other blanks. A word of 40 letters is refused, a row of 40 dashes is
  // not, as it has no letters or digits.
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view word(text.data() + start, end - start);
    std::size_t alnum = 0;
    for (char c : word) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ++alnum;
    }
    if (word.size() >= 33 && alnum >= 25) return false;
    start = end + 1;
  }
  const std::string lower = ascii_lowered(text);
  for (const auto word : kPageExcerptWords) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

// A run of blanks only sets a flag, and one space is written when the next character arrives:
// "Sign \n  in" becomes "Sign in".
std::string page_collapse_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : trim_ascii(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

/// The BODY element of a snapshot tree, searched depth-first in document order.
const Json* page_find_body(const Json& html) {
  std::vector<const Json*> stack{&html};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    const std::string* tag = page_node_tag(*node);
    if (tag == nullptr) continue;
    if (*tag == "BODY") return node;
    // Children are pushed last to first so that the first child is popped first, which gives
    // document order. The index counts down to the start and uses i - 1, so the unsigned value
    // never goes below zero.
    for (std::size_t i = node->size(); i > page_children_start(*node); --i) stack.push_back(&(*node)[i - 1]);
  }
  return nullptr;
}

// Walks everything below the body with an explicit stack, so deep pages do not deepen the call
// stack. It collects element descriptors up to a limit, whether there is any text, and at most one
// excerpt. The body itself is not listed.
Json page_of_snapshot(const Json& snapshot, const Json& body) {
  Json elements = Json::array();
  bool visible = false;
  bool truncated = false;
  std::optional<std::string> excerpt;
  std::vector<const Json*> stack;
  for (std::size_t i = page_children_start(body); i < body.size(); ++i) stack.push_back(&body[i]);
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_string()) {
      const auto& text = node->get_ref<const std::string&>();
      if (trim_ascii(text).empty()) continue;
      // Set before the excerpt check, so a page whose texts are all refused still reports visible
      // text, only without an excerpt.
      visible = true;
      if (!excerpt) {
        std::string candidate = page_collapse_blanks(text);
        if (page_excerpt_is_safe(candidate)) excerpt = std::move(candidate);
      }
      continue;
    }
    const std::string* tag = page_node_tag(*node);
    if (tag == nullptr) continue;
    // Skipping before the children are pushed drops the whole subtree, so script and style source
    // is not taken for page text.
    if (*tag == "SCRIPT" || *tag == "STYLE" || *tag == "NOSCRIPT" || *tag == "TEMPLATE") continue;
    if (is_valid_tag_name(*tag)) {
      if (elements.size() < kPageElementLimit) {
        elements.push_back(page_descriptor(*tag, page_node_attributes(*node)));
      } else {
        // The walk goes on past the limit because text may still follow. The flag tells
        // correlate_action_selectors that a missing element proves nothing.
        truncated = true;
      }
    }
    for (std::size_t i = page_children_start(*node); i < node->size(); ++i) stack.push_back(&(*node)[i]);
  }
  const std::string* url = json_string(snapshot, "frameUrl");
  Json out{{"url", url != nullptr ? Json(sanitize_url(*url)) : Json(nullptr)},
           {"body_elements", std::move(elements)},
           {"visible_text", visible},
           {"scan_truncated", truncated}};
  // The key is left out, not set to null, when no text passed the check.
  if (excerpt) out["visible_text_excerpt"] = std::move(*excerpt);
  return out;
}

// Both views point into the selector string given to page_selector_parts and must not outlive it.
// An empty optional means the selector does not restrict that part.
struct PageSelectorParts {
  std::optional<std::string_view> tag;
  std::optional<std::string_view> id;
};

// Understands three forms: "button" gives a tag, "#save" an id, "button#save" both. Anything the
// validators refuse gives nullopt, so the caller makes no claim about it.
std::optional<PageSelectorParts> page_selector_parts(std::string_view selector) {
  const auto hash = selector.find('#');
  if (hash == std::string_view::npos) {
    if (!is_valid_tag_name(selector)) return std::nullopt;
    return PageSelectorParts{selector, std::nullopt};
  }
  const std::string_view tag = selector.substr(0, hash);
  const std::string_view id = selector.substr(hash + 1);
  if (!is_valid_element_id(id)) return std::nullopt;
  if (tag.empty()) return PageSelectorParts{std::nullopt, id};
  if (!is_valid_tag_name(tag)) return std::nullopt;
  return PageSelectorParts{tag, id};
}

}  // namespace

// Reduces all main-frame snapshots of all attached traces to the one with the highest timestamp.
// Gives nullopt when no usable snapshot is found.
std::optional<Json> page_diagnostics_from_attachments(std::string_view workspace, std::string_view working_directory,
                                                      const std::set<std::string>& attachment_paths) {
  std::optional<Json> best;
  double best_time = 0;
  TraceWalkVisitor visitor;
  visitor.on_line = [&](std::string_view line) {
    const auto event = parse_trace_event(line);
    if (!event) return TraceLineStep::proceed;
    const std::string* type = json_string(*event, "type");
    if (type == nullptr || *type != "frame-snapshot") return TraceLineStep::proceed;
    const Json* snapshot = json_object(*event, "snapshot");
    if (snapshot == nullptr) return TraceLineStep::proceed;
    const Json* main = json_member(*snapshot, "isMainFrame");
    const Json* html = json_member(*snapshot, "html");
    // The flag is compared as a JSON value, so a missing or non-boolean isMainFrame is rejected
    // like false.
    if (main == nullptr || *main != true || html == nullptr) return TraceLineStep::proceed;
    const Json* stamp = json_member(*snapshot, "timestamp");
    // A snapshot without a numeric timestamp counts as time 0: it can be chosen when nothing else
    // exists, but gives way to any later positive time.
    const double time = stamp != nullptr && stamp->is_number() ? stamp->get<double>() : 0.0;
    // Later snapshots win, and of equal times the one met last.
    if (best && time < best_time) return TraceLineStep::proceed;
    // Searched only after the time test, which spares a tree walk for older snapshots. A newer
    // snapshot without a body leaves both the earlier page and its time in place.
    const Json* body = page_find_body(*html);
    if (body == nullptr) return TraceLineStep::proceed;
    best = page_of_snapshot(*snapshot, *body);
    best_time = time;
    return TraceLineStep::proceed;
  };
  walk_trace_lines(workspace, working_directory, attachment_paths, ".trace", visitor);
  return best;
}

// Sets "selector_observed_in_page" to true or false only where the page allows an answer. With no
// page, no selector or an unsupported one, the key stays absent, which means unknown.
void correlate_action_selectors(Json& actions, const std::optional<Json>& page) {
  if (!page || !actions.is_array()) return;
  const Json* elements = json_array(*page, "body_elements");
  if (elements == nullptr) return;
  const Json* truncated = json_member(*page, "scan_truncated");
  const bool scan_truncated = truncated != nullptr && *truncated == true;
  for (auto& action : actions) {
    const std::string* selector = json_string(action, "selector");
    if (selector == nullptr) continue;
    const auto parts = page_selector_parts(*selector);
    if (!parts) continue;
    bool matched = false;
    for (const auto& element : *elements) {
      if (!element.is_string()) continue;
      const std::string_view descriptor = element.get_ref<const std::string&>();
      // From "input#q[type=email]" the head is "input#q", giving tag "input" and id "q". Without
      // '[' or '#', find returns npos and substr keeps the whole text.
      const std::string_view head = descriptor.substr(0, descriptor.find('['));
      const auto hash = head.find('#');
      const std::string_view tag = head.substr(0, hash);
      const std::string_view id = hash == std::string_view::npos ? std::string_view{} : head.substr(hash + 1);
      // Tags match regardless of case, since descriptors are lower-cased; ids must match exactly.
      // "#save" has no tag part and so matches any element with that id.
      if (parts->tag && !ascii_iequals(*parts->tag, tag)) continue;
      if (parts->id && (hash == std::string_view::npos || *parts->id != id)) continue;
      matched = true;
      break;
    }
    if (matched) {
      action["selector_observed_in_page"] = true;
    } else if (!scan_truncated) {
      // False is written only when the element list is complete. If it was cut off, the element
      // may be among those left out, so no key is set.
      action["selector_observed_in_page"] = false;
    }
  }
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
