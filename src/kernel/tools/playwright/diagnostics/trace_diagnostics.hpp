// Evidence condensed from the trace archives of a failed Playwright run: the last page snapshot,
// the failed browser actions, the browser's errors and the network requests. Every value is
// bounded, and texts that could carry credentials are redacted or left out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::tools::playwright::diagnostics {

inline constexpr std::size_t kPageElementLimit = 32;
inline constexpr std::size_t kFailedActionLimit = 4;
inline constexpr std::size_t kBrowserRecordLimit = 8;
inline constexpr std::size_t kNetworkEventLimit = 2000;
inline constexpr std::size_t kRequestRecordLimit = 8;
inline constexpr std::size_t kDocumentResponseLimit = 4;

/// The display form of a URL: without fragment, query and user information; any scheme other than
/// http and https, "data:" included, becomes "{scheme}:[redacted]". Cut to 300 characters.
[[nodiscard]] std::string sanitize_url(std::string_view text);

/// The first string of "/message", "/error/message", "/params/message", "/params/error/message",
/// "/params/error/error/message".
[[nodiscard]] std::optional<std::string> trace_message(const nlohmann::json& event);

/// "{path}:{line}:{column}" of the event's first stack frame when that file is a regular file
/// inside the workspace (the path shown relative to it).
[[nodiscard]] std::optional<std::string> trace_stack_location(const nlohmann::json& event, std::string_view workspace,
                                                              std::string_view working_directory);

/// The "value" of the first request header named `name` (ASCII case ignored).
[[nodiscard]] std::optional<std::string> request_header(const nlohmann::json& request, std::string_view name);

/// The last main-frame snapshot's body: element descriptors, whether text was visible, and a safe
/// excerpt; nothing when no archive holds one.
[[nodiscard]] std::optional<nlohmann::json> page_diagnostics_from_attachments(
    std::string_view workspace, std::string_view working_directory, const std::set<std::string>& attachment_paths);

/// At most 4 failed actions (with the last successful one before each), else at most 4 terminal
/// error frontiers; an array.
[[nodiscard]] nlohmann::json action_diagnostics_from_attachments(std::string_view workspace,
                                                                 std::string_view working_directory,
                                                                 const std::set<std::string>& attachment_paths);

/// At most 8 distinct console and page errors; an array.
[[nodiscard]] nlohmann::json browser_diagnostics_from_attachments(std::string_view workspace,
                                                                  std::string_view working_directory,
                                                                  const std::set<std::string>& attachment_paths);

/// Counts over at most 2000 network events, the 8 most severe requests and at most 4 document
/// responses; always an object.
[[nodiscard]] nlohmann::json network_diagnostics_from_attachments(std::string_view workspace,
                                                                  std::string_view working_directory,
                                                                  const std::set<std::string>& attachment_paths);

/// Sets "selector_observed_in_page" on each action whose selector is "#id", "tag#id" or "tag",
/// by the page's body elements; left out when nothing matched and the page scan was truncated.
void correlate_action_selectors(nlohmann::json& actions, const std::optional<nlohmann::json>& page);

/// The tag of 1 to 40 characters: an ASCII letter, then letters, digits or "-".
[[nodiscard]] bool is_valid_tag_name(std::string_view tag);
/// The id of 1 to 80 characters, each an ASCII letter, a digit, "-", ":" or "_".
[[nodiscard]] bool is_valid_element_id(std::string_view id);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
