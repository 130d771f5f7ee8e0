#include "frontends/repl/session_replay.hpp"

#include "adapters/fs_wal.hpp"
#include "kernel/engine/subscriber.hpp"

#include <memory>

namespace mirvak::frontends::repl {

std::expected<kernel::engine::Session, std::string> replay_session(const std::filesystem::path& folder,
                                                                   const std::string& session_id,
                                                                   const std::filesystem::path& workspace) {
  using kernel::engine::Session;
  const auto journal = folder / "journal.jsonl";
  std::error_code ec;
  if (!std::filesystem::exists(journal, ec)) {
    return std::unexpected("session " + session_id + " not found (no journal at " + journal.string() + ")");
  }
  auto entries = adapters::FsWal::load_entries(folder);
  if (!entries) return std::unexpected("resume session " + session_id + ": " + entries.error().to_string());
  auto session = std::make_shared<Session>(Session::new_with_max(
      session_id, workspace, kernel::engine::TaskStore::empty(session_id), /*resumed=*/true,
      kernel::engine::kResumedSessionMaxMessages));
  kernel::engine::SessionSubscriber subscriber(session);
  subscriber.replay(*entries);
  return *session;
}

}  // namespace mirvak::frontends::repl
