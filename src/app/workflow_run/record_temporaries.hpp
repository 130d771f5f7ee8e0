// Sweeping the temporaries a kill left beside a record written by replacing it.
#pragma once

#include <filesystem>
#include <string_view>

namespace mirvak::app::workflow_run {

/// Removes each `.{name}.{uuid}.tmp` regular file in `folder`, what a kill left while `name` was written.
/// Only while the record's writer is held, so that none of them is being written now.
void sweep_record_temporaries(const std::filesystem::path& folder, std::string_view name);

}  // namespace mirvak::app::workflow_run
