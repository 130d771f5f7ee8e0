// A line that opens as a workflow request does but is none: told, never sent as an ordinary prompt
// with every tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app::workflow_run {

/// For a line that names no workflow ("@workflow:<id>" nowhere in it) yet starts with a workflow
/// marker: "@workflow" in any other form ("@workflow: release-notes", a blank after the colon), or a
/// marker that only acts inside a request ("@restart-workflow", "@repair-stage:", "@task:"). The
/// text says how a request is written. None for any other line.
[[nodiscard]] std::optional<std::string> workflow_request_near_miss(std::string_view line);

}  // namespace mirvak::app::workflow_run
