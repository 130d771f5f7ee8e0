// The supervisor's sessions: listing the home's folders, starting a session in the admitted
// workspace, and which stored folders it agrees to host.
#include "app/companion/supervisor/session_supervisor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/companion/supervisor/supervisor_rig.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/compose/session_files.hpp"
#include "kernel/text/utf8.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::companion::supervisor::testing {
namespace {

// Drives the supervisor against real session folders on disk and checks what it lists, starts,
// hosts and refuses. The helpers build a stored session without the supervisor and capture a
// folder's contents, so a test can capture, send a command that must be refused, and capture again
// to prove nothing was written. Commands go through the rig's run(), which blocks until the
// coroutine ends on the scheduler. In the listings, "idle" marks a session that is only stored and
// "online" one that is hosted. Folders are often made after the supervisor is built, so these
// tests also rely on it reading the disk at each call.
class SupervisorSessionsTest : public SupervisorRig {
 protected:
  /// A session folder as a REPL in `workspace` leaves it: real markers, contract and stores.
  void make_repl_session(const std::string& id, const fs::path& workspace) {
    KernelSpec settings;
    settings.base_url = server_.base_url();
    settings.model = "test-model";
    settings.session_id = id;
    settings.workspace = workspace;
    // The context is a local, so it is destroyed when the helper returns and only the folder stays
    // for the supervisor to find. A failed ASSERT leaves this helper alone; the calling test goes
    // on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
    auto context = KernelBuilder::for_headless(home_, settings, scheduler_.blocking());
    ASSERT_TRUE(context.has_value()) << context.error().message();
  }

  /// Every entry of the folder with its bytes (folders as "<dir>"), to show nothing was touched.
  static std::map<std::string, std::string> folder_state(const fs::path& folder) {
    // Directory iteration has no fixed order; the sorted map makes two captures comparable with
    // ==. Names and bytes are compared, not modes or timestamps.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const auto name = fs::relative(entry.path(), folder).string();
      out[name] = entry.is_regular_file() ? test_support::file_text(entry.path()) : std::string("<dir>");
    }
    return out;
  }
};

TEST_F(SupervisorSessionsTest, ListingReadsTheHomeFoldersWithTheirTitles) {
  auto& s = supervisor();
  // SetUp makes the workspace but not the home, so this first listing runs before any session
  // folder exists and must succeed with an empty list rather than fail.
  auto none = run(s.list_sessions());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty()) << "no sessions folder lists nothing";

  const auto sessions = home_ / "sessions";
  // The folders are created out of name order, and "dotted.name", ".hidden" and the plain file
  // must not show up in the result.
  fs::create_directories(sessions / "zeta-with-title");
  fs::create_directories(sessions / "abcdefghijkl");
  fs::create_directories(sessions / "x1");
  fs::create_directories(sessions / "dotted.name");
  fs::create_directories(sessions / ".hidden");
  std::ofstream(sessions / "plain-file") << "not a folder";
  ASSERT_TRUE(write_private_session_file(
      sessions / "zeta-with-title" / "mobile-session.json",
      R"({"schemaVersion":1,"sessionId":"zeta-with-title","title":"Fix CI","workspace":"repo"})"));
  // Metadata naming another session, and metadata of another schema: the default title.
  ASSERT_TRUE(write_private_session_file(
      sessions / "abcdefghijkl" / "mobile-session.json",
      R"({"schemaVersion":1,"sessionId":"someone-else","title":"Wrong","workspace":"repo"})"));
  // The id matches here, so the schema version alone makes this title be ignored.
  ASSERT_TRUE(write_private_session_file(sessions / "x1" / "mobile-session.json",
                                         R"({"schemaVersion":2,"sessionId":"x1","title":"Later","workspace":"repo"})"));

  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::string name = s.workspace_display_name();
  // The vector is compared in order, so the listing must be sorted by id. A default title uses at
  // most the first eight characters of the id: "abcdefghijkl" gives "Session abcdefgh", while the
  // shorter "x1" is kept whole.
  const std::vector<gateway::SessionSummary> expected = {
      {"abcdefghijkl", "Session abcdefgh", name, "idle", 0},
      {"x1", "Session x1", name, "idle", 0},
      {"zeta-with-title", "Fix CI", name, "idle", 0},
  };
  EXPECT_EQ(*listed, expected);
}

TEST_F(SupervisorSessionsTest, StartSessionAdmitsOnlyThisWorkspaceAndStoresATidyTitle) {
  auto& s = supervisor();
  EXPECT_EQ(s.workspace_display_name(), "repo");

  auto refused = run(s.start_session("other-repo", std::string("x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "requested workspace is not admitted by this Host");
  // The workspace check has to come before any folder is created, otherwise a refused request
  // would leave an empty session behind.
  EXPECT_FALSE(fs::exists(home_ / "sessions")) << "a refused start creates nothing";

  std::string long_title;
  // This makes 600 bytes. The stored title is limited in bytes, not characters: 512 bytes hold 256
  // of these, and as 512 is even the cut falls between two characters.
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";  // 300 two-byte characters
  struct StartRow {
    std::string selector;
    std::optional<std::string> title;
    std::string stored;
  };
  // The workspace can be selected by its display name or by its full canonical path; the second
  // row uses the path.
  const std::string canonical = kernel::text::utf8_lossy(s.canonical_workspace().string());
  const StartRow rows[] = {
      {"repo", std::nullopt, "New Session"},
      {canonical, std::string("  Fix CI \t\n"), "Fix CI"},
      {"repo", long_title, long_title.substr(0, 512)},
  };
  for (const auto& row : rows) {
    // The sessions are not stopped between rows, so all three are still hosted when the listing
    // below expects three online entries.
    auto started = run(s.start_session(row.selector, row.title));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->state, "mapped");
    ASSERT_TRUE(started->session_id.has_value());
    const std::string id = *started->session_id;
    EXPECT_TRUE(id.starts_with("mobile-")) << id;
    EXPECT_FALSE(started->turn_id.has_value());
    // No input has been sent yet, so there is no turn to report and the epoch is still zero.
    EXPECT_EQ(started->epoch, 0u);

    const auto metadata_path = session_folder(id) / "mobile-session.json";
    // Only the owner may read or write the metadata, and only the owner may enter the folder.
    EXPECT_EQ(test_support::mode_of(metadata_path), 0600u);
    EXPECT_EQ(test_support::mode_of(session_folder(id)), 0700u);
    const auto stored = session::read_session_metadata(test_support::file_text(metadata_path));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // The stored workspace is the display name "repo" even for the row that selected it by path,
    // so the full path does not end up in this field.
    EXPECT_EQ(*stored, (session::SessionMetadata{1, id, row.stored, "repo"}));
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(session_folder(id))) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }

  // The started sessions are listed online.
  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& summary : *listed) EXPECT_EQ(summary.status, "online") << summary.session_id;
}

TEST_F(SupervisorSessionsTest, FailedHostingRemovesTheMetadataItWrote) {
  // Model exchanges are to be recorded, but the home's "secrets" is a file: the kernel cannot be
  // built, so hosting fails after the metadata was written.
  fs::create_directories(home_);
  // An ofstream does not create parent folders, so the home must exist first; otherwise this write
  // would fail silently and the obstacle would be absent.
  std::ofstream(home_ / "secrets") << "not a folder";
  auto o = options();
  o.diagnostic_exchange_capture = true;
  auto built = build(o);
  // Creating the supervisor still succeeds with this setup; the failure appears only when a
  // session is started and its kernel is built.
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Stored in the rig's member so that TearDown shuts it down before the scheduler. supervisor()
  // would not do here, as it builds with the default options.
  supervisor_ = *built;
  auto failed = run(supervisor_->start_session("repo", std::string("t")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("model exchange vault: ")) << failed.error();
  // Iterating a missing folder would throw, so its existence is checked first. The session's own
  // folder may stay behind; only the metadata file must be gone.
  ASSERT_TRUE(fs::exists(home_ / "sessions"));
  for (const auto& entry : fs::directory_iterator(home_ / "sessions")) {
    EXPECT_FALSE(fs::exists(entry.path() / "mobile-session.json")) << entry.path();
  }
}

TEST_F(SupervisorSessionsTest, HostsOnDemandOnlyThisWorkspacesOwnSessions) {
  auto& s = supervisor();
  const fs::path other_workspace = root_.path() / "elsewhere";
  fs::create_directories(other_workspace);
  make_repl_session("repl-here", workspace_);
  make_repl_session("repl-elsewhere", other_workspace);
  // A sub-agent's folder in this very workspace.
  ASSERT_NO_FATAL_FAILURE(make_repl_session("child-1", workspace_));
  // The folder was built exactly like "repl-here", so this marker is the one thing that can cause
  // the refusal.
  ASSERT_TRUE(write_private_session_file(session_folder("child-1") / "session_kind", "sub-agent"));
  // A link to this workspace's own session.
  fs::create_directory_symlink(session_folder("repl-here"), session_folder("linked"));

  // Captured after the setup is complete and before the first command, so a file added, removed or
  // changed by a refusal would show up as a difference.
  const auto other_before = folder_state(session_folder("repl-elsewhere"));
  const auto child_before = folder_state(session_folder("child-1"));
  // A foreign workspace, a sub-agent, a symlink and an unknown id all get the same message, so the
  // caller cannot tell from it which rule applied.
  for (const char* id : {"repl-elsewhere", "child-1", "linked", "never-created"}) {
    auto refused = run(s.request_control("phone-1", id, 1));
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error(), "Session is not available on this Host") << id;
  }
  EXPECT_EQ(folder_state(session_folder("repl-elsewhere")), other_before);
  EXPECT_EQ(folder_state(session_folder("child-1")), child_before);
  EXPECT_FALSE(fs::exists(session_folder("never-created")));

  // This workspace's REPL session is hosted on the first command and handed to the phone.
  auto granted = run(s.request_control("phone-1", "repl-here", 1));
  ASSERT_TRUE(granted.has_value()) << granted.error();
  // Taking control raises the version by one: the phone asks with version 1 and receives version
  // 2.
  EXPECT_EQ(*granted, (session::ControllerLeaseSnapshot{"mobile", "phone-1", 2}));
  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, std::string> status;
  for (const auto& summary : *listed) status[summary.session_id] = summary.status;
  // For a session that was not listed, operator[] yields an empty string, so the comparison fails
  // cleanly instead of throwing.
  EXPECT_EQ(status["repl-here"], "online");
  EXPECT_EQ(status["repl-elsewhere"], "idle");

  // An invalid id never reaches the disk.
  auto invalid = run(s.resume_session("../repl-here", 0));
  ASSERT_FALSE(invalid.has_value());
  // The message differs from the "not available" one because the id's form is checked first.
  // Joined to the sessions folder, "../repl-here" would point outside it.
  EXPECT_EQ(invalid.error(), host::kSessionIdMessage);
}

TEST_F(SupervisorSessionsTest, InterruptNeverHostsASession) {
  auto& s = supervisor();
  make_repl_session("repl-here", workspace_);
  const auto before = folder_state(session_folder("repl-here"));
  auto interrupted = run(s.interrupt("repl-here", 0, std::nullopt));
  ASSERT_FALSE(interrupted.has_value());
  // Unlike request_control above, interrupt does not bring a stored session online, so it reports
  // the runtime as offline even though the folder could be hosted.
  EXPECT_EQ(interrupted.error(), "Session runtime is offline");
  EXPECT_EQ(folder_state(session_folder("repl-here")), before);
  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "idle");

  // Once hosted, the same interrupt goes through, and a stale epoch is a conflict.
  auto resumed = run(s.resume_session("repl-here", 0));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(resumed->state, "mapped");
  // No input was sent, so no turn is running, yet the interrupt is accepted because epoch 0
  // matches; the given turn id "4" comes back in the outcome. Epoch 3 below does not match and is
  // refused.
  auto stopped = run(s.interrupt("repl-here", 0, std::string("4")));
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, (gateway::SessionCommandOutcome{"accepted", "repl-here", "4", 0}));
  auto stale = run(s.interrupt("repl-here", 3, std::nullopt));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "Session epoch conflict");
}

// A phone that does not hold the lease is refused before anything is hosted: no lock, no runtime,
// no journal entry. One that holds it, by the stored lease, is told so without hosting either.
TEST_F(SupervisorSessionsTest, LeaseChecksAreDecidedBeforeASessionIsHosted) {
  auto& s = supervisor();
  make_repl_session("repl-here", workspace_);
  const auto before = folder_state(session_folder("repl-here"));
  const auto not_holder = "staleController: this client no longer controls the Session";
  auto authorized = run(s.authorize_controller("phone-1", "repl-here", 1));
  ASSERT_FALSE(authorized.has_value());
  EXPECT_EQ(authorized.error(), not_holder);
  // Asking for control does not require holding the lease, so here the version decides: 7 does not
  // match the stored session's 1.
  auto stale = run(s.request_control("phone-1", "repl-here", 7));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "staleController: controller version changed");
  auto released = run(s.release_control("phone-1", "repl-here", 1));
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), not_holder);
  // The digest has the right length but is not that of "hi". Getting the lease error shows that
  // the holder is checked before the digest could matter.
  auto input = run(s.input("phone-1", "c1", "repl-here", "hi", std::string(64, 'a'), 0, 1));
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), not_holder);
  // No such request was ever opened, but the lease is checked first, so that is not what the
  // caller hears.
  auto approval = run(s.approval("phone-1", "repl-here", "r1", "d1", true, 1));
  ASSERT_FALSE(approval.has_value());
  EXPECT_EQ(approval.error(), not_holder);
  auto elsewhere = run(s.authorize_controller("phone-1", "never-created", 1));
  ASSERT_FALSE(elsewhere.has_value());
  // An unknown session is reported as unavailable, not as a lease problem, so availability is
  // settled before the lease is compared.
  EXPECT_EQ(elsewhere.error(), "Session is not available on this Host");
  EXPECT_EQ(folder_state(session_folder("repl-here")), before) << "nothing was hosted";

  // The stored lease names this phone: the check passes, and still nothing is hosted.
  ASSERT_TRUE(
      write_private_session_file(session_folder("repl-here") / "controller-lease.json",
                                 R"({"holderKind":"mobile","holderClientId":"phone-1","controllerVersion":5})"));
  // Captured anew because the lease file just written is not part of the earlier state.
  const auto held = folder_state(session_folder("repl-here"));
  auto holder = run(s.authorize_controller("phone-1", "repl-here", 5));
  ASSERT_TRUE(holder.has_value()) << holder.error();
  EXPECT_EQ(*holder, (session::ControllerLeaseSnapshot{"mobile", "phone-1", 5}));
  EXPECT_EQ(folder_state(session_folder("repl-here")), held);
  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "idle");
  // Asking for the lease at the stored version hosts the session and grants it.
  auto granted = run(s.request_control("phone-2", "repl-here", 5));
  ASSERT_TRUE(granted.has_value()) << granted.error();
  // The version continues from the stored lease, 5 to 6, instead of restarting, and control passes
  // from phone-1 to phone-2 without a release in between.
  EXPECT_EQ(*granted, (session::ControllerLeaseSnapshot{"mobile", "phone-2", 6}));
}

TEST_F(SupervisorSessionsTest, WorkspaceMustBeAFolder) {
  const auto file = root_.path() / "a-file";
  std::ofstream(file) << "x";
  auto o = options();
  o.workspace = file;
  auto refused = build(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "configured companion workspace is not a directory");
  // build takes its options by value, so the same object can be altered and used again for the
  // second case.
  o.workspace = root_.path() / "missing";
  auto missing = build(o);
  ASSERT_FALSE(missing.has_value());
  // A missing path reports the system's own error, so the expected text is taken from the error
  // code instead of being spelled out, as its wording varies by platform.
  EXPECT_EQ(missing.error().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace mirvak::app::companion::supervisor::testing
