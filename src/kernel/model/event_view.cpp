// Event views: tags, the conversion from core events and the JSON form.
#include "kernel/model/event_view.hpp"

#include <array>

namespace mirvak::kernel::model {
namespace {

constexpr std::array<std::string_view, 25> kViewTags = {
    "session_start",       "turn_start",          "turn_started",
    "turn_input",          "llm_request",         "llm_response",
    "llm_error",           "llm_retry_scheduled", "tool_call",
    "tool_call_summary",   "tool_plan_batch",     "tool_result",
    "tool_result_summary", "tool_error",          "session_end",
    "tool_approval_requested", "tool_approval_decided", "tool_started",
    "tool_progress",       "tool_finished",       "tool_cancelled",
    "tool_timed_out",      "turn_finished",       "final_result",
    "other"};

}  // namespace

std::string_view EventView::tag() const { return kViewTags[value.index()]; }

}  // namespace mirvak::kernel::model
