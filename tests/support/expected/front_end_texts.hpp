// Texts and names the front ends show or send, written out here so that a test compares the product's
// output with these and never with the product's own constants.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::test_support::expected {

/// The REPL's /help text: eleven lines, no line end after the last.
inline constexpr std::string_view kReplHelp =
    "Available commands:\n"
    "  /help              show this help\n"
    "  /new               start a fresh session\n"
    "  /goal              show the durable goal\n"
    "  /goal <objective>  create or update the goal\n"
    "  /goal pause|resume|clear\n"
    "  /steer <text>      steer the exact active main turn\n"
    "  /side [question]   open or select the isolated side chat\n"
    "  /main              select the main conversation\n"
    "  /side close        close the side chat\n"
    "  /exit              exit the REPL";

/// The capabilities a multi-session host announces when it relays MCP elicitations, in byte order (24).
inline constexpr std::array<std::string_view, 24> kMultiSessionCapabilitiesWithElicitation{"acknowledgement",
                                                                                           "assistantStreaming",
                                                                                           "cacheRebuild",
                                                                                           "commandApproval",
                                                                                           "controllerLease",
                                                                                           "diagnostics",
                                                                                           "fileApproval",
                                                                                           "fileChanges",
                                                                                           "goalControl",
                                                                                           "input",
                                                                                           "interrupt",
                                                                                           "mcpElicitation",
                                                                                           "plan",
                                                                                           "replay",
                                                                                           "retry",
                                                                                           "sessionList",
                                                                                           "sessionRead",
                                                                                           "sessionResume",
                                                                                           "sessionStart",
                                                                                           "sideChat",
                                                                                           "steer",
                                                                                           "structuredUserInput",
                                                                                           "toolActivity",
                                                                                           "usage"};

/// The multi-session capabilities as sent: without relay of MCP elicitations "mcpElicitation" is left out (23).
inline std::vector<std::string> multi_session_capabilities(bool relays_mcp_elicitation) {
  std::vector<std::string> names;
  for (std::string_view name : kMultiSessionCapabilitiesWithElicitation) {
    if (relays_mcp_elicitation || name != "mcpElicitation") names.emplace_back(name);
  }
  return names;
}

/// The capabilities of the single-session runtime, in byte order (9).
inline constexpr std::array<std::string_view, 9> kSingleSessionCapabilities{
    "acknowledgement", "cacheRebuild", "commandApproval", "diagnostics", "fileApproval",
    "input",           "replay",       "sessionList",     "toolActivity"};

inline std::vector<std::string> single_session_capabilities() {
  return {kSingleSessionCapabilities.begin(), kSingleSessionCapabilities.end()};
}

}  // namespace mirvak::test_support::expected
