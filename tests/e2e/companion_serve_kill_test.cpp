// `mirvak companion serve --session-id` killed outright in the middle of a phone's turn and started
// again: what the kill left must read back, the phone keeps its group, an input the session already
// committed is not run twice, and the next input continues the same conversation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/sha256.hpp"
#include "e2e/companion_fixture.hpp"
#include "e2e/companion_phone.hpp"
#include "run_program.hpp"
#include "support/file_state.hpp"
#include "support/model_server.hpp"
#include "support/stop_on_exit.hpp"

namespace mirvak::e2e::serve_kill {
namespace {

using companion_phone::json;
using companion_phone::serve_kind_is;
using companion_phone::ServePhone;
using test_support::file_text;
using namespace std::chrono_literals;

/// Every line of a JSON Lines file, each required to be whole and to parse.
std::vector<json> json_lines(const std::filesystem::path& path) {
  const std::string text = file_text(path);
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << path << " ends in a torn line";
  std::vector<json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << path << ": " << line;
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

/// The receipts' kinds per command id, in file order ("pending", "dispatched", "committed", "failed").
std::map<std::string, std::vector<std::string>> receipts_by_command(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : json_lines(folder / "companion-receipts.jsonl")) {
    if (r.contains("command_id")) out[r["command_id"].get<std::string>()].push_back(r["kind"].get<std::string>());
  }
  return out;
}

/// What the phone read, one message a line, for failure messages.
std::string read_so_far(const ServePhone& phone) {
  std::string out;
  for (const auto& m : phone.seen) out += m.dump().substr(0, 300) + "\n";
  return out;
}

bool lock_is_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

/// The user and assistant texts of one chat request, in order.
std::vector<std::string> conversation(const test_support::RecordedRequest& request) {
  std::vector<std::string> out;
  if (!request.json) return out;
  for (const auto& m : (*request.json)["messages"]) {
    const auto role = m.value("role", "");
    if ((role == "user" || role == "assistant") && m.contains("content") && m["content"].is_string()) {
      out.push_back(role + ": " + m["content"].get<std::string>());
    }
  }
  return out;
}

class CompanionServeKill : public CompanionProgramTest {
 protected:
  /// `companion serve --session-id s1` in the background; `signal` once `when` is set.
  std::future<ProgramResult> serve(int signal, std::atomic<bool>& when) {
    auto o = options();
    o.interrupt_signal = signal;
    o.interrupt_when = [&when] { return when.load(); };
    return std::async(std::launch::async, [o] { return run_program({"companion", "serve", "--session-id", "s1"}, o); });
  }
  std::atomic<bool> kill_{false};
};

TEST_F(CompanionServeKill, AKilledServeRestartsWithItsRecordsAndTheConversationGoesOn) {
  const auto folder = home_ / "sessions" / "s1";
  ServePhone phone(bridge_, "phone:1");
  {
    auto running = serve(SIGKILL, kill_);
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.send_key_package();
    ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));

    server_.push(test_support::streamed_text_answer("First answer"));
    phone.input("cmd-1", "first prompt");
    ASSERT_TRUE(phone.until(
        [](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "First answer"; }));
    // The second turn is cut while the answer streams.
    server_.push(test_support::Reply::stream(test_support::SseStream().role().text("Half an ans").hang()));
    phone.input("cmd-2", "second prompt");
    ASSERT_TRUE(phone.until(
        [](const json& m) { return serve_kind_is(m, "committedUserMessage") && m["command_id"] == "cmd-2"; }));
    ASSERT_TRUE(server_.wait_for_chat_requests(2, 60s));
    kill_ = true;
    auto killed = running.get();
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  }

  // What the kill left reads back: whole lines, a verifying event log, both inputs committed once.
  EXPECT_FALSE(lock_is_held(folder / "session.lock"));
  auto entries = adapters::FsWal::load_entries(folder);
  ASSERT_TRUE(entries) << entries.error().to_string();
  json_lines(folder / "journal.jsonl");
  auto events = adapters::FsEventStore::open(folder);
  EXPECT_TRUE(events) << "event log chain does not verify: " << events.error().to_string();
  auto receipts = receipts_by_command(folder);
  EXPECT_EQ(receipts["cmd-1"], (std::vector<std::string>{"pending", "dispatched", "committed"}));
  EXPECT_EQ(receipts["cmd-2"], (std::vector<std::string>{"pending", "dispatched", "committed"}));

  // Started again: the phone keeps its group, and the committed input is not run a second time.
  kill_ = false;
  std::atomic<bool> stop{false};
  auto again = serve(SIGTERM, stop);
  test_support::StopOnExit stop_on_exit{stop, again};
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
  EXPECT_EQ(phone.welcomes, 1) << "the phone had to pair again";
  // The restarted session's header carries the lease the phone must name.
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "sessionHeader"); }));

  server_.push(test_support::streamed_text_answer("Third answer"));
  phone.input("cmd-3", "third prompt");
  auto third = phone.until(
      [](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "Third answer"; });
  ASSERT_TRUE(third) << "the restarted session did not answer:\n" << read_so_far(phone);
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 3u) << "a committed input ran again after the restart";
  // The conversation goes on from what was committed before the kill. The cut exchange was never
  // completed and is no longer the newest one, so the model no longer sees its question either.
  EXPECT_EQ(conversation(requests[2]),
            (std::vector<std::string>{"user: first prompt", "assistant: First answer", "user: third prompt"}));

  stop = true;
  auto stopped = again.get();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(stopped.out.ends_with("companion session s1 stopped\n")) << stopped.out << stopped.err;
  receipts = receipts_by_command(folder);
  EXPECT_EQ(receipts["cmd-2"], (std::vector<std::string>{"pending", "dispatched", "committed"}));
  EXPECT_EQ(receipts["cmd-3"], (std::vector<std::string>{"pending", "dispatched", "committed"}));
  EXPECT_TRUE(adapters::FsEventStore::open(folder));
}

// A kill right after the phone's "hello" was handed on, before it reached the journal; before the host
// starts again, "hello" is typed at the desk into the same session. Started again, the host knows the
// phone's input by the transaction its receipt names, not by its words: the desk's message stays the
// desk's, and the phone's input runs now.
TEST_F(CompanionServeKill, AnInputAKillLeftHandedOnIsNotTakenForTheDesksSameWords) {
  const auto folder = home_ / "sessions" / "s1";
  ServePhone phone(bridge_, "phone:1");
  {
    auto running = serve(SIGKILL, kill_);
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.send_key_package();
    ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
    server_.push(test_support::streamed_text_answer("First answer"));
    phone.input("cmd-1", "first prompt");
    ASSERT_TRUE(phone.until(
        [](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "First answer"; }));
    kill_ = true;
    ASSERT_EQ(running.get().exit_code, 128 + SIGKILL);
  }

  // What the kill leaves when it comes right after "hello" was handed on: its pending and dispatched
  // receipts, as the host writes them, and no message yet.
  std::string device;
  std::uint64_t version = 0;
  for (const auto& r : json_lines(folder / "companion-receipts.jsonl")) {
    if (r["kind"] == "pending" && r["command_id"] == "cmd-1") {
      device = r["device_id"].get<std::string>();
      version = r["lease_version"].get<std::uint64_t>() + 1;
    }
  }
  ASSERT_FALSE(device.empty());
  auto entries = adapters::FsWal::load_entries(folder);
  ASSERT_TRUE(entries && !entries->empty());
  const std::string handed_on_after = entries->back().txn_id;
  const std::string message_txn = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    std::ofstream receipts(folder / "companion-receipts.jsonl", std::ios::app);
    receipts << json{{"kind", "pending"},
                     {"device_id", device},
                     {"command_id", "cmd-2"},
                     {"payload_sha256", kernel::util::sha256_hex("hello")},
                     {"prompt", "hello"},
                     {"lease_version", version},
                     {"preempted_local_command_id", nullptr}}
                    .dump()
             << "\n"
             << json{{"kind", "dispatched"},
                     {"device_id", device},
                     {"command_id", "cmd-2"},
                     {"after_txn_id", handed_on_after},
                     {"message_txn_id", message_txn}}
                    .dump()
             << "\n";
  }

  // Meanwhile "hello" at the desk: the REPL, without the companion, resumes the session.
  const std::string config = file_text(home_ / "config.toml");
  const auto table = config.find("[companion]");
  ASSERT_NE(table, std::string::npos) << config;
  dir_.write("home/config.toml", config.substr(0, table), 0600);
  server_.push(test_support::streamed_text_answer("Desk answer"));
  auto o = options();
  o.stdin_text = "hello\n";
  auto desk = run_program({}, o);
  ASSERT_EQ(desk.exit_code, 0) << desk.err;
  ASSERT_NE(desk.err.find("resumed latest session"), std::string::npos) << desk.err;
  dir_.write("home/config.toml", config, 0600);
  entries = adapters::FsWal::load_entries(folder);
  ASSERT_TRUE(entries);
  std::string desk_txn;
  for (const auto& e : *entries) {
    if (const auto* m = std::get_if<kernel::model::Message>(&e.payload);
        m && m->role == "user" && m->content == "hello")
      desk_txn = e.txn_id;
  }
  ASSERT_FALSE(desk_txn.empty());

  // Started again: the phone's "hello" runs, in the transaction its receipt named. It runs as soon as
  // the host is up, so its answer waits at the model server before that.
  kill_ = false;
  server_.push(test_support::streamed_text_answer("Phone answer"));
  std::atomic<bool> stop{false};
  auto again = serve(SIGTERM, stop);
  test_support::StopOnExit stop_on_exit{stop, again};
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  auto answered = phone.until(
      [](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "Phone answer"; });
  ASSERT_TRUE(answered) << "the phone's input never ran:\n" << read_so_far(phone);
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(conversation(requests[2]),
            (std::vector<std::string>{"user: first prompt", "assistant: First answer", "user: hello",
                                      "assistant: Desk answer", "user: hello"}));
  stop = true;
  EXPECT_EQ(again.get().exit_code, 0);
  EXPECT_EQ(receipts_by_command(folder)["cmd-2"],
            (std::vector<std::string>{"pending", "dispatched", "dispatched", "committed"}));
  std::string committed_txn;
  for (const auto& r : json_lines(folder / "companion-receipts.jsonl")) {
    if (r["kind"] == "committed" && r["command_id"] == "cmd-2") committed_txn = r["txn_id"].get<std::string>();
  }
  EXPECT_NE(committed_txn, desk_txn);
  EXPECT_FALSE(committed_txn.empty());
}

}  // namespace
}  // namespace mirvak::e2e::serve_kill
