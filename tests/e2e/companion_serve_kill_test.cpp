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
#include <future>
#include <map>
#include <sstream>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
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
    ASSERT_TRUE(bridge_.wait_for_socket(30s));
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
  ASSERT_TRUE(bridge_.wait_for_socket(30s));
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

}  // namespace
}  // namespace mirvak::e2e::serve_kill
