// Removing what an interrupted replacement of a record left.
#include "app/workflow_run/record_temporaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "kernel/util/uuid.hpp"

namespace mirvak::app::workflow_run {

// Deletes one record's leftover temporaries by file name, as a best effort: a folder that cannot
// be read ends the sweep and a failed unlink is passed over, both without an error.
void sweep_record_temporaries(const std::filesystem::path& folder, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".tmp")) continue;
    // The 4 is the length of ".tmp", so only the text between prefix and suffix remains.
    const std::string_view id = std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
    struct stat st {};
    // lstat judges the entry itself, so a link is left alone.
    if (!kernel::util::is_canonical_uuid_text(id) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
}

}  // namespace mirvak::app::workflow_run
