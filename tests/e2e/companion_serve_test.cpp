// `mirvak companion serve --session-id` end to end: the built program against the fake bridge over
// TLS, a phone made of the MLS joiner, and the scripted model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "e2e/companion_fixture.hpp"
#include "e2e/damaged_records.hpp"
#include "e2e/companion_phone.hpp"
#include "kernel/util/sha256.hpp"
#include "run_program.hpp"
#include "support/build_paths.hpp"
#include "support/expected/front_end_texts.hpp"
#include "support/fake_bridge.hpp"
#include "support/file_state.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::e2e {
namespace {

using companion_phone::json;
using companion_phone::serve_kind_is;
using companion_phone::serve_sha;
using companion_phone::ServePhone;
using test_support::file_text;
using namespace std::chrono_literals;

class CompanionServe : public CompanionProgramTest {
 protected:
  /// What the latest serve has written to standard error so far.
  struct LiveErr {
    std::mutex mu;
    std::string text;
  };

  /// `companion serve --session-id ID` in the background; SIGTERM once `stop_` is set.
  std::future<ProgramResult> serve(const std::string& id) {
    auto o = options();
    o.interrupt_signal = 15;
    o.interrupt_when = [this] { return stop_.load(); };
    live_err_ = std::make_shared<LiveErr>();
    o.on_err = [live = live_err_](std::string_view piece) {
      std::lock_guard lock(live->mu);
      live->text.append(piece);
    };
    return std::async(std::launch::async, [o, id] {
      return run_program({"companion", "serve", "--session-id", id}, o);
    });
  }

  /// Waits until the running serve's standard error holds `needle`: a refusal is seen where it happened,
  /// not guessed from a reply that did not come within a while.
  bool err_shows(std::string_view needle, std::chrono::seconds limit = 60s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(live_err_->mu);
        if (live_err_->text.find(needle) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<LiveErr> live_err_ = std::make_shared<LiveErr>();

  void set_window(std::uint64_t expires_at) {
    dir_.write("home/secrets/companion/enrollment-window-host-1.key", std::to_string(expires_at), 0600);
  }
};

TEST_F(CompanionServe, PairsRunsAPhoneTurnAndAnswersApprovals) {
  server_.push(test_support::streamed_text_answer("Hello from the desk"));
  const auto serve_started = std::chrono::steady_clock::now();
  auto running = serve("s1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  ServePhone phone(bridge_, "phone:1");
  phone.send_key_package();

  // The descriptor follows the Welcome.
  auto descriptor = phone.next();
  ASSERT_TRUE(descriptor);
  ASSERT_EQ(phone.welcomes, 1);
  EXPECT_EQ((*descriptor)["kind"], "runtimeDescriptor");
  EXPECT_EQ((*descriptor)["descriptor"]["driverId"], "mirvakAgentV1");
  EXPECT_EQ((*descriptor)["descriptor"]["capabilities"], json(test_support::expected::single_session_capabilities()));
  EXPECT_EQ((*descriptor)["descriptor"]["sourceIdentity"], serve_sha(file_text(test_support::mirvak_binary())));

  // A phone input runs a turn; the header stays unacknowledged and comes again after a second.
  const auto not_header = [](const json& m) { return !serve_kind_is(m, "sessionHeader"); };
  phone.ack_filter = not_header;
  phone.input("cmd-1", "hi there");
  auto committed = phone.until([](const json& m) { return serve_kind_is(m, "committedUserMessage"); }, 60s, not_header);
  ASSERT_TRUE(committed);
  EXPECT_EQ((*committed)["command_id"], "cmd-1");
  EXPECT_EQ((*committed)["body"], "hi there");
  auto answer = phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage"); }, 60s, not_header);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["body"], "Hello from the desk");
  // Acknowledged items never came twice.
  std::map<std::string, int> counts;
  for (const auto& m : phone.seen) {
    if (m.contains("fact_txn_id") && m["fact_txn_id"].is_string() && !serve_kind_is(m, "sessionHeader")) {
      counts[m["fact_txn_id"].get<std::string>()] += 1;
    }
  }
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(std::any_of(phone.seen.begin(), phone.seen.end(), [](const json& m) {
    return serve_kind_is(m, "sessionStatus") && m["body"] == "Agent is working";
  }));

  // A tool call waits for the phone: allow runs it.
  for (auto& reply : test_support::tool_call_then_answer("bash", R"({"command":"echo made > made.txt"})", "Made it")) {
    server_.push(std::move(reply));
  }
  phone.input("cmd-2", "make the file");
  auto card = phone.until([](const json& m) { return serve_kind_is(m, "approvalCard"); });
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["body"], "Run a command\nReview required \u00b7 Command text is hidden from projections");
  phone.send({{"kind", "approvalDecision"},
              {"sessionId", "s1"},
              {"correlationId", (*card)["correlation_id"]},
              {"decisionId", "dec-1"},
              {"allow", true}});
  ASSERT_TRUE(
      phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "Made it"; }));
  EXPECT_EQ(file_text(workspace_ / "made.txt"), "made\n");

  // Deny: the model is told.
  for (auto& reply : test_support::tool_call_then_answer("bash", R"({"command":"echo no > denied.txt"})", "Fine")) {
    server_.push(std::move(reply));
  }
  phone.input("cmd-3", "try again");
  card = phone.until([](const json& m) { return serve_kind_is(m, "approvalCard"); });
  ASSERT_TRUE(card);
  phone.send({{"kind", "approvalDecision"},
              {"sessionId", "s1"},
              {"correlationId", (*card)["correlation_id"]},
              {"decisionId", "dec-2"},
              {"allow", false}});
  ASSERT_TRUE(
      phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "Fine"; }));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "denied.txt"));

  // The unacknowledged header comes again, never sooner than a second after its last send: while serve
  // ran, each header fact can have been sent at most once per whole second and once more. Copies the
  // bridge delays only come later or not at all, so the count holds however busy the machine is.
  const auto header_copies = [&] {
    std::map<std::string, std::size_t> copies;
    for (const auto& m : phone.seen) {
      if (serve_kind_is(m, "sessionHeader")) ++copies[m.value("fact_txn_id", "")];
    }
    return copies;
  };
  EXPECT_TRUE(phone.until(
      [&](const json&) {
        const auto copies = header_copies();
        return std::any_of(copies.begin(), copies.end(), [](const auto& fact) { return fact.second >= 3; });
      },
      60s, not_header));
  const auto requests = server_.chat_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("denied from companion"), std::string::npos);

  stop_ = true;
  auto result = running.get();
  const auto served_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - serve_started);
  for (const auto& [fact, copies] : header_copies()) {
    EXPECT_LE(copies, static_cast<std::size_t>(served_seconds.count()) + 1)
        << fact << " sent " << copies << " times in " << served_seconds.count() << " s";
  }
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("\ncompanion session s1 stopped\n")) << result.out << result.err;
  // The link's states, one line each.
  EXPECT_NE(result.err.find("[mirvak] companion connecting to the bridge\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[mirvak] companion connected to the bridge\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[mirvak] companion paired with "), std::string::npos) << result.err;
  // The lock went with the process: the session can be served again at once.
  EXPECT_FALSE(std::filesystem::exists(home_ / "sessions" / "s1" / "session.lock") && [&] {
    const int fd = ::open((home_ / "sessions" / "s1" / "session.lock").c_str(), O_RDWR);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }());
}

TEST_F(CompanionServe, PairingIsRefusedOutsideTheWindowForOtherPhonesAndRevokedDevices) {
  set_window(1);  // long closed
  {
    auto running = serve("s1");
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    ServePhone late(bridge_, "phone:late");
    late.send_key_package();
    EXPECT_TRUE(err_shows("phone pairing refused: the enrollment window has closed"));
    EXPECT_FALSE(late.next(3s)) << "a phone outside the window must not get a Welcome";
    stop_ = true;
    auto result = running.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("phone pairing refused: the enrollment window has closed"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("mirvak companion connect"), std::string::npos);
  }
  stop_ = false;
  set_window(static_cast<std::uint64_t>(std::time(nullptr)) + 300);
  auto running = serve("s1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  ServePhone phone(bridge_, "phone:1");
  phone.send_key_package();
  ASSERT_TRUE(phone.next());  // the descriptor
  ASSERT_EQ(phone.welcomes, 1);

  // Another phone, even inside the window, replaces nothing.
  ServePhone other(bridge_, "phone:2");
  other.send_key_package();
  // The first phone still talks over its group.
  phone.send({{"kind", "projectionReplayRequest"},
              {"sessionId", "s1"},
              {"epoch", "old"},
              {"afterSeq", 0},
              {"fullSnapshot", false}});
  auto reset = phone.until([](const json& m) { return serve_kind_is(m, "projectionReset"); });
  ASSERT_TRUE(reset) << "the paired phone lost its group";
  EXPECT_EQ(phone.welcomes, 1);
  EXPECT_TRUE(err_shows("phone pairing refused: a different phone is already paired"));

  // The pinned phone pairs again with a new key package of the same key.
  phone.renew();
  phone.send_key_package();
  auto descriptor = phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); });
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(phone.welcomes, 2);

  stop_ = true;
  auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("phone pairing refused: a different phone is already paired"), std::string::npos)
      << result.err;

  // A revoked device is refused even when it is the pinned phone.
  auto state = json::parse(file_text(home_ / "companion.json"));
  state["revoked_devices"] = json::array({"mob-1"});
  dir_.write("home/companion.json", state.dump(2), 0600);
  stop_ = false;
  auto again = serve("s1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.renew();
  phone.send_key_package();
  EXPECT_TRUE(err_shows("phone pairing refused: device mob-1 was revoked"));
  EXPECT_FALSE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }, 3s) &&
               phone.welcomes > 2);
  stop_ = true;
  auto revoked = again.get();
  EXPECT_NE(revoked.err.find("phone pairing refused: device mob-1 was revoked"), std::string::npos) << revoked.err;
  EXPECT_EQ(phone.welcomes, 2);
}

TEST_F(CompanionServe, RestartRestoresTheGroupDispatchesAPendingInputAndIgnoresBadCommands) {
  {
    auto running = serve("s1");
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    ServePhone first(bridge_, "phone:1");
    first.send_key_package();
    ASSERT_TRUE(first.next());
    stop_ = true;
    auto result = running.get();
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // A phone input that was received but never ran, as a crash would leave it.
    const std::string prompt = "left over";
    json pending = {{"kind", "pending"},
                    {"device_id", "mob-1"},
                    {"command_id", "cmd-left"},
                    {"payload_sha256", serve_sha(prompt)},
                    {"prompt", prompt},
                    {"lease_version", 0},
                    {"preempted_local_command_id", nullptr}};
    std::ofstream(home_ / "sessions" / "s1" / "companion-receipts.jsonl", std::ios::app) << pending.dump() << "\n";
    server_.push(test_support::streamed_text_answer("Picked up"));
    stop_ = false;

    auto again = serve("s1");
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    // The descriptor comes before the phone says anything: the group was restored.
    // (Frames of the first run may still wait in the bridge ahead of it.)
    auto descriptor = first.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); });
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(first.welcomes, 1);
    auto picked = first.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage"); });
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)["body"], "Picked up");
    EXPECT_EQ(server_.chat_requests().size(), 1u);

    // Foreign, oversized and mis-digested inputs are ignored; a replay with an old epoch answers.
    json foreign = {{"kind", "mobileInput"},
                    {"commandId", "cmd-x"},
                    {"sessionId", "other"},
                    {"prompt", "x"},
                    {"payloadSha256", serve_sha("x")},
                    {"expectedLeaseVersion", first.last_lease}};
    first.send(foreign);
    const std::string big(32769, 'a');
    first.send({{"kind", "mobileInput"},
                {"commandId", "cmd-big"},
                {"sessionId", "s1"},
                {"prompt", big},
                {"payloadSha256", serve_sha(big)},
                {"expectedLeaseVersion", first.last_lease}});
    first.send({{"kind", "mobileInput"},
                {"commandId", "cmd-bad"},
                {"sessionId", "s1"},
                {"prompt", "y"},
                {"payloadSha256", serve_sha("z")},
                {"expectedLeaseVersion", first.last_lease}});
    first.send({{"kind", "projectionReplayRequest"},
                {"sessionId", "s1"},
                {"epoch", "old-epoch"},
                {"afterSeq", 0},
                {"fullSnapshot", false}});
    ASSERT_TRUE(first.until([](const json& m) { return serve_kind_is(m, "projectionReset"); }));
    auto checkpoint = first.until([](const json& m) { return serve_kind_is(m, "projectionCheckpoint"); });
    ASSERT_TRUE(checkpoint);
    std::size_t reset_at = 0;
    for (std::size_t i = 0; i < first.seen.size(); ++i) {
      if (serve_kind_is(first.seen[i], "projectionReset")) reset_at = i;
    }
    bool replayed_answer = false;
    for (std::size_t i = reset_at; i < first.seen.size(); ++i) {
      const auto& m = first.seen[i];
      if (serve_kind_is(m, "finalAssistantMessage") && m["body"] == "Picked up") replayed_answer = true;
    }
    EXPECT_TRUE(replayed_answer);
    for (const auto& m : first.seen) {
      const auto command = m.value("command_id", json()).is_string() ? m["command_id"].get<std::string>() : "";
      EXPECT_TRUE(command != "cmd-x" && command != "cmd-big" && command != "cmd-bad") << m.dump();
    }
    stop_ = true;
    auto stopped = again.get();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(server_.chat_requests().size(), 1u);
  }
}

TEST_F(CompanionServe, RefusesBadIdsLockedSessionsAndASecondRuntime) {
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a.b")}) {
    auto r = program({"companion", "serve", "--session-id", id});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: companion session id must use 1-64 ASCII letters, digits, '-' or '_'\n") << id;
    EXPECT_FALSE(std::filesystem::exists(home_ / "sessions")) << id;
  }

  // A session whose lock another process holds.
  std::filesystem::create_directories(home_ / "sessions" / "held");
  std::filesystem::permissions(home_ / "sessions" / "held", std::filesystem::perms::owner_all);
  std::filesystem::permissions(home_ / "sessions", std::filesystem::perms::owner_all);
  const int fd = ::open((home_ / "sessions" / "held" / "session.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = program({"companion", "serve", "--session-id", "held"});
  ::close(fd);
  EXPECT_EQ(locked.exit_code, 1);
  EXPECT_EQ(locked.err.rfind("error: session held is unavailable: ", 0), 0u) << locked.err;

  // One bridge loop per home.
  auto running = serve("s1");
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  auto second = program({"companion", "serve", "--session-id", "s2"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another companion runtime is running in"), std::string::npos) << second.err;
  stop_ = true;
  auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A stored session whose records it cannot go on from (a journal line that does not read, a journal
// that repeats an entry's id with other content, an event-log line sealed over an event of a newer
// kind) is refused before the phone is served: the error names the file and the line, and nothing is
// written or asked of the model.
TEST_F(CompanionServe, ASessionWithDamagedRecordsIsRefusedNamingTheFileAndLine) {
  for (const auto& c : {junk_journal_line(), repeated_journal_entry(), unknown_event_sealed()}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / "sessions");
    server_.push(test_support::streamed_text_answer("First."));
    const auto first = program({"run", "hello"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "sessions")) ids.push_back(e.path().filename());
    ASSERT_EQ(ids.size(), 1u);
    const auto folder = home_ / "sessions" / ids[0];
    std::vector<std::string> lines;
    {
      std::istringstream in(file_text(folder / c.file));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::string error = c.damage(lines);
    std::string damaged;
    for (const auto& line : lines) damaged += line + "\n";
    dir_.write(std::filesystem::relative(folder / c.file, dir_.path()).string(), damaged, 0600);
    const auto stores = [&] { return file_text(folder / "journal.jsonl") + file_text(folder / "log.jsonl"); };
    const std::string before = stores();
    const auto requests = server_.chat_requests().size();

    const auto r = program({"companion", "serve", "--session-id", ids[0]});
    EXPECT_EQ(r.exit_code, 1);
    const std::string resume = c.file == "journal.jsonl" ? "resume session " + ids[0] + ": " : "";
    EXPECT_TRUE(r.err.starts_with("error: " + resume + (folder / c.file).string() + ": " + error)) << r.err;
    EXPECT_EQ(stores(), before) << "the damaged session is left as it is";
    EXPECT_EQ(server_.chat_requests().size(), requests);
  }
}

}  // namespace
}  // namespace mirvak::e2e
