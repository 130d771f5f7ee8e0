// The companion's trust end to end, with the built program against the fake bridge and phones: a
// revocation that holds while serve runs, inputs matched by identity across a kill, lease checks
// before hosting, receipts per device, a serve that reports its link, private files, stored records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/fs_wal.hpp"
#include "audit/hash_chain.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/event.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "e2e/companion_fixture.hpp"
#include "e2e/companion_phone.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "run_program.hpp"
#include "support/file_state.hpp"
#include "support/refusing_listener.hpp"

namespace mirvak::e2e::trust {
namespace {

using app::companion::bridge_v2::test::V2Phone;
using companion_phone::serve_kind_is;
using companion_phone::ServePhone;
using nlohmann::json;
using test_support::file_text;
using test_support::mode_of;
using namespace std::chrono_literals;

bool trust_lock_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

std::function<bool(const json&)> v2_receipt(const std::string& command_id) {
  return [command_id](const json& m) {
    return m.value("kind", "") == "commandReceipt" && m.value("itemId", "") == command_id;
  };
}

class CompanionTrust : public CompanionProgramTest {
 protected:
  /// A background serve whose standard error is readable while it runs.
  struct Serving {
    struct Live {
      std::mutex mu;
      std::string err;
    };
    std::future<ProgramResult> result;
    std::shared_ptr<Live> live = std::make_shared<Live>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    Serving() = default;
    Serving(Serving&&) = default;
    ~Serving() {
      if (!result.valid()) return;
      *stop = true;
      result.wait();
    }
    ProgramResult finish() {
      *stop = true;
      return result.get();
    }
    [[nodiscard]] std::size_t count(std::string_view needle) const {
      std::lock_guard lock(live->mu);
      std::size_t n = 0;
      for (auto at = live->err.find(needle); at != std::string::npos; at = live->err.find(needle, at + 1)) ++n;
      return n;
    }
    [[nodiscard]] std::string err() const {
      std::lock_guard lock(live->mu);
      return live->err;
    }
    /// Waits until standard error holds `needle` at least `times` times.
    bool wait_err(std::string_view needle, std::size_t times = 1, std::chrono::seconds limit = 60s) const {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (count(needle) >= times) return true;
        std::this_thread::sleep_for(20ms);
      }
      return count(needle) >= times;
    }
  };

  Serving serve(std::vector<std::string> args, int signal = SIGTERM) {
    Serving s;
    auto o = options();
    o.interrupt_signal = signal;
    o.interrupt_when = [stop = s.stop] { return stop->load(); };
    o.on_err = [live = s.live](std::string_view piece) {
      std::lock_guard lock(live->mu);
      live->err.append(piece);
    };
    args.insert(args.begin(), {"companion", "serve"});
    s.result = std::async(std::launch::async, [o, args] { return run_program(args, o); });
    return s;
  }

  std::filesystem::path secrets() const { return home_ / "secrets" / "companion"; }
};

// Pair, then `companion revoke` of the paired phone while serve runs: the very next input is refused
// and never reaches the model, the channel's state is gone and stays gone while the phone keeps
// sending, a restarted serve refuses the phone, and only a new enrollment lets a phone pair again.
TEST_F(CompanionTrust, RevokingThePairedPhoneWhileServeRunsShutsItOutAtOnce) {
  server_.push(test_support::streamed_text_answer("Before"));
  auto running = serve({"--session-id", "s1"});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  ServePhone phone(bridge_, "phone:1");
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
  phone.input("cmd-1", "before the revocation");
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage"); }));
  ASSERT_EQ(server_.chat_requests().size(), 1u);
  const std::vector<std::filesystem::path> channel = {secrets() / "mls-state-host-1-desk-1.key",
                                                      secrets() / "paired-phone-host-1.key",
                                                      secrets() / "enrollment-window-host-1.key"};
  for (const auto& file : channel) ASSERT_TRUE(std::filesystem::exists(file)) << file;

  auto revoked = program({"companion", "revoke", "mob-1"});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked mob-1\n");
  // Sent the moment the command returned: refused, whenever the runtime happens to look.
  phone.input("cmd-2", "after the revocation");
  ASSERT_TRUE(running.wait_err("[mirvak] companion device mob-1 was revoked"));
  phone.input("cmd-3", "still there?");
  // Frames are read in order: once this key package is refused, the inputs before it were read too.
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(running.wait_err("phone pairing refused: device mob-1 was revoked"));
  for (const auto& file : channel) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(server_.chat_requests().size(), 1u) << "no input after the revocation reached the model";
  for (const auto& request : server_.chat_requests()) {
    EXPECT_EQ(request.body.find("after the revocation"), std::string::npos);
    EXPECT_EQ(request.body.find("still there?"), std::string::npos);
  }
  auto first = running.finish();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(running.count("was revoked: its channel is closed"), 1u) << first.err;
  for (const auto& file : channel) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  const auto receipts = file_text(home_ / "sessions" / "s1" / "companion-receipts.jsonl");
  EXPECT_EQ(receipts.find("cmd-2"), std::string::npos) << receipts;
  EXPECT_EQ(receipts.find("cmd-3"), std::string::npos) << receipts;

  // A restarted serve refuses the phone too.
  auto again = serve({"--session-id", "s1"});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(again.wait_err("phone pairing refused: device mob-1 was revoked"));
  EXPECT_EQ(again.finish().exit_code, 0);
  EXPECT_EQ(phone.welcomes, 1);

  // A new enrollment opens a new window: then a phone pairs again.
  auto connected = program({"companion", "connect", "--bridge", bridge_.wss_url()});
  ASSERT_EQ(connected.exit_code, 0) << connected.err;
  auto fresh = serve({"--session-id", "s1"});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
  EXPECT_EQ(phone.welcomes, 2);
  EXPECT_EQ(fresh.finish().exit_code, 0);
}

// The same revocation while the multi-session host serves: no command of the phone reaches the
// gateway, and the host's channel state is gone.
TEST_F(CompanionTrust, RevokingThePairedPhoneStopsItsCommandsToTheHost) {
  auto running = serve({});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  V2Phone phone(bridge_, "phone:1");
  phone.send_key_package();
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  phone.list_sessions("cmd-before");
  ASSERT_TRUE(phone.until(v2_receipt("cmd-before")));
  ASSERT_TRUE(std::filesystem::exists(secrets() / "mirvak-v2-mls-state-host-1-desk-1.key"));

  ASSERT_EQ(program({"companion", "revoke", "mob-1"}).exit_code, 0);
  phone.start_session("cmd-after", "ws");
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(running.wait_err("phone pairing refused: device mob-1 was revoked"));
  auto result = running.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(secrets() / "mirvak-v2-mls-state-host-1-desk-1.key"));
  const auto log = file_text(home_ / "mobile-gateway-v2" / "gateway.jsonl");
  EXPECT_NE(log.find("cmd-before"), std::string::npos);
  EXPECT_EQ(log.find("cmd-after"), std::string::npos) << "the command never reached the gateway";
  EXPECT_FALSE(std::filesystem::exists(home_ / "sessions")) << "no session was started";
}

// The phone's "yes" waits behind a running turn when serve is killed; the journal already holds a
// "yes" typed at the desktop. After the restart the phone's input runs (the model receives it) and
// its receipt commits it in its own transaction.
TEST_F(CompanionTrust, AWaitingPhoneInputRunsAfterAKillDespiteAnEarlierDesktopMessageWithTheSameWords) {
  const auto folder = home_ / "sessions" / "s1";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(home_ / "sessions", std::filesystem::perms::owner_all);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // The event log beside the journal: every session's first event begins it before the journal.
  {
    const kernel::model::CoreEvent start{kernel::model::events::SessionStart{"s1", "2026-01-01T00:00:00Z"}};
    std::ofstream(folder / "log.jsonl", std::ios::binary)
        << *kernel::json::to_json(audit::seal(1, "2026-01-01T00:00:00Z", start, audit::kGenesisHash)) << "\n";
  }
  {
    auto wal = adapters::FsWal::open(folder);
    ASSERT_TRUE(wal);
    for (const auto& message : {kernel::model::Message::user("yes"), kernel::model::Message::assistant("Sure.", {})}) {
      ASSERT_TRUE(
          (*wal)->append(kernel::model::JournalEntryFull{kernel::util::random_uuid_v4(), std::nullopt, message}));
    }
  }
  server_.push(test_support::Reply::hang());  // the phone's first turn never ends
  server_.push(test_support::streamed_text_answer("Noted."));

  {
    auto running = serve({"--session-id", "s1"}, SIGKILL);
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    ServePhone phone(bridge_, "phone:1");
    phone.send_key_package();
    ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
    phone.input("cmd-busy", "keep busy");
    ASSERT_TRUE(phone.until(
        [](const json& m) { return serve_kind_is(m, "sessionStatus") && m["body"] == "Agent is working"; }));
    phone.input("cmd-yes", "yes");
    // Accepted (its Pending receipt written): queued behind the turn, or handed on to wait in the
    // runtime's own queue, as the turn's start reached the arbiter before or after it.
    ASSERT_TRUE(phone.until([](const json& m) {
      return m.value("command_id", json()) == "cmd-yes" &&
             (m["body"] == "Queued at desktop safe boundary" || m["body"] == "Received by desktop");
    }));
    auto killed = running.finish();
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  }
  const auto waiting = file_text(folder / "companion-receipts.jsonl");
  ASSERT_NE(waiting.find("\"command_id\":\"cmd-yes\""), std::string::npos) << waiting;
  ASSERT_EQ(waiting.find("\"kind\":\"committed\",\"command_id\":\"cmd-yes\""), std::string::npos) << waiting;

  auto restarted = serve({"--session-id", "s1"});
  auto later = server_.wait_for_chat_requests(2, 60s);
  ASSERT_TRUE(later) << "the phone's waiting input never reached the model";
  const bool committed = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (file_text(folder / "companion-receipts.jsonl").find("\"kind\":\"committed\",\"command_id\":\"cmd-yes\"") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }();
  ASSERT_TRUE(committed);
  EXPECT_EQ(restarted.finish().exit_code, 0);

  // The model received the phone's "yes" as a message of its own, after the desktop's.
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto body = json::parse(requests[1].body);
  std::vector<std::string> users;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) users.push_back(m["content"]);
  }
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.back(), "yes");
  EXPECT_EQ(std::count(users.begin(), users.end(), "yes"), 2);
  // The journal holds it after the desktop's and the busy input; its receipt names the transaction
  // of its own message, not of the desktop's.
  auto loaded = adapters::FsWal::load_entries(folder);
  ASSERT_TRUE(loaded);
  std::vector<std::string> user_texts;
  std::vector<std::string> yes_txns;
  for (const auto& e : *loaded) {
    const auto* m = std::get_if<kernel::model::Message>(&e.payload);
    if (!m || m->role != "user" || !m->content) continue;
    user_texts.push_back(*m->content);
    if (*m->content == "yes") yes_txns.push_back(e.txn_id);
  }
  EXPECT_EQ(user_texts, (std::vector<std::string>{"yes", "keep busy", "yes"}));
  ASSERT_EQ(yes_txns.size(), 2u);
  std::string committed_txn;
  std::istringstream lines(file_text(folder / "companion-receipts.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto fact = json::parse(line);
    if (fact["kind"] == "committed" && fact["command_id"] == "cmd-yes") committed_txn = fact["txn_id"];
  }
  EXPECT_EQ(committed_txn, yes_txns[1]);
}

// An interrupt (and every other controlled command) from a phone without the lease is refused
// before the session is hosted: no lock taken, nothing journaled, the session stays idle.
TEST_F(CompanionTrust, CommandsWithoutTheLeaseHostNothing) {
  std::string id;
  V2Phone phone(bridge_, "phone:1");
  {
    auto running = serve({});
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    phone.send_key_package();
    ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
    phone.start_session("cmd-start", "ws");
    auto started = phone.until(v2_receipt("cmd-start"));
    ASSERT_TRUE(started);
    id = (*started)["sessionId"];
    EXPECT_EQ(running.finish().exit_code, 0);
  }
  const auto folder = home_ / "sessions" / id;
  const auto journal_before = file_text(folder / "journal.jsonl");
  const auto log_before = file_text(folder / "log.jsonl");

  auto running = serve({});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  // The group is restored: the descriptor comes without a new pairing.
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  // The desktop holds the lease at version 1.
  const std::vector<json> refused = {
      {{"kind", "interrupt"},
       {"commandId", "cmd-interrupt"},
       {"sessionId", id},
       {"turnId", nullptr},
       {"expectedEpoch", 0},
       {"controllerVersion", 1}},
      {{"kind", "resumeSession"},
       {"commandId", "cmd-resume"},
       {"sessionId", id},
       {"expectedEpoch", 0},
       {"controllerVersion", 1}},
      {{"kind", "input"},
       {"commandId", "cmd-input"},
       {"sessionId", id},
       {"prompt", "hi"},
       {"payloadSha256", kernel::util::sha256_hex("hi")},
       {"expectedEpoch", 0},
       {"controllerVersion", 1}},
      {{"kind", "requestControl"}, {"commandId", "cmd-stale"}, {"sessionId", id}, {"expectedControllerVersion", 9}},
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command.dump());
    phone.send(command);
    auto receipt = phone.until(v2_receipt(command["commandId"]));
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["payload"]["state"], "failed");
    EXPECT_EQ((*receipt)["payload"]["errorClass"], "staleController");
  }
  EXPECT_FALSE(trust_lock_held(folder / "session.lock"));
  // Listed as idle: nobody hosts it. (The header may come before or after the listing's receipt.)
  phone.list_sessions("cmd-list");
  EXPECT_TRUE(phone.until([&](const json& m) {
    return m.value("kind", "") == "sessionHeader" && m.value("itemId", "") == id && m["payload"]["status"] == "idle";
  }));
  EXPECT_EQ(running.finish().exit_code, 0);
  EXPECT_EQ(file_text(folder / "journal.jsonl"), journal_before);
  EXPECT_EQ(file_text(folder / "log.jsonl"), log_before);
  EXPECT_TRUE(server_.chat_requests().empty());
}

// After a new enrollment a second phone reuses the first phone's command id in the same session: its
// input runs and it gets its own receipts, never the first phone's.
TEST_F(CompanionTrust, TwoPhonesUsingOneCommandIdGetTheirOwnReceipts) {
  server_.push(test_support::streamed_text_answer("First phone answered"));
  server_.push(test_support::streamed_text_answer("Second phone answered"));
  std::string id;
  std::string first_receipt;
  {
    auto running = serve({});
    ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
    V2Phone phone(bridge_, "phone:1");
    phone.send_key_package();
    ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
    phone.start_session("cmd-start", "ws");
    auto started = phone.until(v2_receipt("cmd-start"));
    ASSERT_TRUE(started);
    id = (*started)["sessionId"];
    ASSERT_TRUE(phone.until([&](const json& m) { return m.value("kind", "") == "controllerState"; }));
    phone.request_control("cmd-control", id);
    ASSERT_TRUE(phone.until(v2_receipt("cmd-control")));
    ASSERT_TRUE(phone.until([&](const json& m) {
      return m.value("kind", "") == "controllerState" && m["payload"]["holderKind"] == "mobile";
    }));
    phone.input("cmd-in", id, "from the first phone");
    auto committed =
        phone.until([](const json& m) { return v2_receipt("cmd-in")(m) && m["payload"]["state"] == "committed"; });
    ASSERT_TRUE(committed);
    first_receipt = (*committed)["projectionId"];
    ASSERT_TRUE(phone.until_kind("assistantMessageCommitted"));
    EXPECT_EQ(running.finish().exit_code, 0);
  }
  // The first phone is revoked and a second one enrolled under another endpoint.
  ASSERT_EQ(program({"companion", "revoke", "mob-1"}).exit_code, 0);
  bridge_.script_enroll({201, R"({"hostId":"host-1","desktopEndpointId":"desk-1","mobileEndpointId":"mob-2",)"
                              R"("desktopToken":"token-secret-2"})"});
  ASSERT_EQ(program({"companion", "connect", "--bridge", bridge_.wss_url()}).exit_code, 0);

  auto running = serve({});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  V2Phone second(bridge_, "phone:2");
  second.send_key_package();
  ASSERT_TRUE(second.until_kind("runtimeDescriptor"));
  second.controller_version = 2;  // the first phone holds the lease at version 2
  second.request_control("cmd-control", id);
  auto granted = second.until(v2_receipt("cmd-control"));
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["payload"]["state"], "controllerGranted");
  // One input ran in the session (epoch 1); the lease is the second phone's at version 3.
  const json input = {{"kind", "input"},
                      {"commandId", "cmd-in"},
                      {"sessionId", id},
                      {"prompt", "from the second phone"},
                      {"payloadSha256", kernel::util::sha256_hex("from the second phone")},
                      {"expectedEpoch", 1},
                      {"controllerVersion", 3}};
  second.send(input);
  auto committed =
      second.until([](const json& m) { return v2_receipt("cmd-in")(m) && m["payload"]["state"] == "committed"; });
  ASSERT_TRUE(committed) << "the second phone's input did not run as its own command";
  EXPECT_NE((*committed)["projectionId"], first_receipt);
  // Its repeat is answered with its own latest receipt.
  second.send(input);
  auto repeated = second.until(
      [&](const json& m) { return v2_receipt("cmd-in")(m) && m["projectionId"] == (*committed)["projectionId"]; });
  EXPECT_TRUE(repeated);
  EXPECT_EQ(running.finish().exit_code, 0);
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("from the second phone"), std::string::npos);
}

// A bridge that cannot be reached is reported with its reason, once, while serve keeps retrying. The
// bridge's address is a listener that ends every connection at once, so the retries can be counted.
TEST_F(CompanionTrust, ServeReportsAnUnreachableBridgeWithItsReason) {
  test_support::RefusingListener refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string config = file_text(home_ / "config.toml");
  const auto at = config.find(bridge_.wss_url());
  ASSERT_NE(at, std::string::npos) << config;
  const std::string refusing_url = "wss://127.0.0.1:" + std::to_string(refusing.port());
  config.replace(at, bridge_.wss_url().size(), refusing_url);
  dir_.write("home/config.toml", config, 0600);
  // The enrollment's state names the same bridge, or serve would refuse the two files.
  auto state = json::parse(file_text(home_ / "companion.json"));
  state["bridge_url"] = refusing_url;
  dir_.write("home/companion.json", state.dump(2), 0600);

  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "one session" : "the host");
    auto running = serve(single ? std::vector<std::string>{"--session-id", "s1"} : std::vector<std::string>{});
    ASSERT_TRUE(running.wait_err("[mirvak] companion connecting to the bridge\n"));
    // Reported at the first refusal, with the refusal's own reason: a connect that ran out of time says
    // "connect timed out", never "connect: ".
    ASSERT_TRUE(running.wait_err("[mirvak] companion bridge unreachable: companion WebSocket connect: "));
    EXPECT_EQ(running.count("timed out"), 0u) << running.err();
    EXPECT_TRUE(running.wait_err("; retrying in ")) << running.err();
    // Three more attempts fail the same way: still one line.
    const auto lines_before = running.count("unreachable");
    const auto attempts_before = refusing.connections();
    EXPECT_GE(attempts_before, 1u);
    ASSERT_TRUE(refusing.wait_for_connections(attempts_before + 3, 60s))
        << "serve stopped retrying after " << refusing.connections() << " attempts\n" << running.err();
    EXPECT_EQ(running.count("unreachable"), lines_before) << running.err();
    EXPECT_EQ(running.count("connecting to the bridge"), 1u) << running.err();
    auto result = running.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

// An enrollment serve cannot read, or whose two files name different enrollments (a `companion connect`
// killed between writing them), is refused before serve connects: the error names the file or files
// and how to enrol again, and the bridge sees nothing of this desktop.
TEST_F(CompanionTrust, ServeRefusesAnEnrollmentItCannotReadNamingTheFile) {
  const auto state_path = home_ / "companion.json";
  const auto config_path = home_ / "config.toml";
  const std::string state_text = file_text(state_path);
  const std::string config_text = file_text(config_path);
  const auto key = secrets() / (json::parse(state_text)["identity_key_id"].get<std::string>() + ".key");
  const std::string key_text = file_text(key);
  const auto put = [&](const std::filesystem::path& path, const std::string& text) {
    dir_.write(std::filesystem::relative(path, dir_.path()).string(), text, 0600);
  };
  std::string old_host = config_text;
  old_host.replace(old_host.find("\"host-1\""), 8, "\"host-0\"");

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string fault;  // what the refusal starts with
  };
  const std::vector<Case> cases = {
      {"junk", [&] { put(state_path, "no enrollment here"); }, "parse " + state_path.string() + ": "},
      {"cut short", [&] { put(state_path, state_text.substr(0, state_text.size() / 2)); },
       "parse " + state_path.string() + ": "},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(state_path);
         std::filesystem::create_directory(state_path);
       },
       "read " + state_path.string() + ": Is a directory"},
      {"missing", [&] { std::filesystem::remove(state_path); },
       "read " + state_path.string() + ": No such file or directory"},
      {"a FIFO in its place",
       [&] {
         std::filesystem::remove(state_path);
         ASSERT_EQ(::mkfifo(state_path.c_str(), 0600), 0);
       },
       "read " + state_path.string() + ": not a regular file (a FIFO)"},
      {"a link in its place",
       [&] {
         put(dir_.path() / "elsewhere.json", state_text);
         std::filesystem::remove(state_path);
         std::filesystem::create_symlink(dir_.path() / "elsewhere.json", state_path);
       },
       "read " + state_path.string() + ": not a regular file (a symbolic link)"},
      {"the identity secret missing", [&] { std::filesystem::remove(key); },
       "read " + key.string() + ": No such file or directory"},
      {"the identity secret junk", [&] { put(key, "not a secret"); },
       "identity secret " + key.string() + " holds no whole secret"},
      {"another identity secret", [&] { put(key, std::string(64, '7')); },
       "identity secret " + key.string() + " is not the one " + state_path.string() +
           " records: its fingerprint differs"},
      {"the configuration names the enrollment before", [&] { put(config_path, old_host); },
       state_path.string() + " and " + config_path.string() +
           " name different enrollments: host_id is \"host-1\" in the one, \"host-0\" in the other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bridge_.requests().size();
    c.damage();
    auto o = options();
    o.interrupt_signal = SIGTERM;
    o.interrupt_when = [&] { return bridge_.requests().size() > before; };  // it connected after all
    auto refused = run_program({"companion", "serve"}, o);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("error: companion serve refused: " + c.fault)) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("; run `mirvak companion connect --bridge " + bridge_.wss_url() +
                                      "` to enrol this desktop again\n"))
        << refused.err;
    EXPECT_EQ(bridge_.requests().size(), before) << "serve reached the bridge";
    std::filesystem::remove_all(state_path);
    put(state_path, state_text);
    put(key, key_text);
    put(config_path, config_text);
  }
}

// A revoked list that cannot be read while serve runs (a hand's edit cut short, a damaged disk) lets
// nothing of the phone in, since it may name the phone, and deletes nothing, since it may not: once it
// reads again, the phone pairs again and is heard.
TEST_F(CompanionTrust, AnUnreadableRevokedListWhileServeRunsLetsNothingOfThePhoneIn) {
  server_.push(test_support::streamed_text_answer("Before"));
  server_.push(test_support::streamed_text_answer("After"));
  auto running = serve({"--session-id", "s1"});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  ServePhone phone(bridge_, "phone:1");
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
  phone.input("cmd-1", "before the list was cut");
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage"); }));
  ASSERT_EQ(server_.chat_requests().size(), 1u);

  const auto state_path = home_ / "companion.json";
  const std::string state_text = file_text(state_path);
  dir_.write("home/companion.json", state_text.substr(0, state_text.find("\"revoked_devices\"")) +
                                        "\"revoked_devices\": [\"mob-", 0600);
  phone.input("cmd-2", "while the list is cut");
  const std::string unreadable = "the revoked devices in " + state_path.string() + " cannot be read: it is not JSON";
  ASSERT_TRUE(running.wait_err("[mirvak] companion: " + unreadable + "; nothing device mob-1 sends is read until "
                               "they can\n"));
  // Frames are read in order: once this key package is refused, the input before it was read too.
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(running.wait_err("[mirvak] phone pairing refused: " + unreadable));
  EXPECT_EQ(server_.chat_requests().size(), 1u) << "nothing the phone sent reached the model";
  EXPECT_EQ(file_text(home_ / "sessions" / "s1" / "companion-receipts.jsonl").find("cmd-2"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(secrets() / "paired-phone-host-1.key")) << "the pinned phone stays";

  dir_.write("home/companion.json", state_text, 0600);
  phone.renew();
  phone.send_key_package();
  ASSERT_TRUE(phone.until([](const json& m) { return serve_kind_is(m, "runtimeDescriptor"); }));
  phone.input("cmd-3", "once the list reads again");
  // The paired phone is shown the earlier answer again: wait for the new one.
  ASSERT_TRUE(
      phone.until([](const json& m) { return serve_kind_is(m, "finalAssistantMessage") && m["body"] == "After"; }));
  auto result = running.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(running.count("cannot be read: it is not JSON; nothing device"), 1u) << result.err;
  const auto sent = server_.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body.find("while the list is cut"), std::string::npos);
  EXPECT_NE(sent[1].body.find("once the list reads again"), std::string::npos);
}

// Everything the companion keeps under the home is private to the user.
TEST_F(CompanionTrust, CompanionAndSessionFilesArePrivate) {
  auto running = serve({});
  ASSERT_TRUE(bridge_.wait_for_socket(kDesktopConnects));
  V2Phone phone(bridge_, "phone:1");
  phone.send_key_package();
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  phone.start_session("cmd-start", "ws");
  auto started = phone.until(v2_receipt("cmd-start"));
  ASSERT_TRUE(started);
  const std::string id = (*started)["sessionId"];
  EXPECT_EQ(running.finish().exit_code, 0);
  for (const auto& folder :
       {home_ / "sessions", home_ / "sessions" / id, home_ / "secrets", home_ / "secrets" / "companion",
        home_ / "mobile-gateway-v2", home_ / "mobile-interactions-v1"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file :
       {home_ / "companion.lock", home_ / "companion-runtime.lock", home_ / "companion.json", home_ / "config.toml",
        home_ / "sessions" / id / "session.lock", home_ / "mobile-gateway-v2" / "gateway.jsonl",
        home_ / "mobile-interactions-v1" / "interactions.jsonl"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

// The stored and wire records as their readers must take them.
TEST_F(CompanionTrust, RecordReadersTakeWhatTheyMustAndRefuseTheRest) {
  // A decision recorded without its lease version loads (as 0): the session serves.
  const auto folder = home_ / "sessions" / "s1";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(home_ / "sessions", std::filesystem::perms::owner_all);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  dir_.write("home/sessions/s1/companion-receipts.jsonl",
             R"({"kind":"approvalDecided","correlation_id":"c","decision_id":"d","allow":true,"origin":"desktop"})"
             "\n",
             0600);
  {
    auto running = serve({"--session-id", "s1"});
    ASSERT_TRUE(running.wait_err("[mirvak] companion connected to the bridge\n"));
    auto result = running.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  // An interaction record whose kind is a number is refused: the host does not start.
  std::filesystem::create_directories(home_ / "mobile-interactions-v1");
  dir_.write("home/mobile-interactions-v1/interactions.jsonl",
             R"({"kind":"requestOpened","sessionId":"s1","requestId":"r1","request":{"kind":1,)"
             R"("request":{"serverName":"s","mode":"form","message":"m","requestedSchema":{}}}})"
             "\n",
             0600);
  auto refused = program({"companion", "serve"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("invalid type: integer `1`, expected variant identifier"), std::string::npos)
      << refused.err;

  // The enrollment reply: the array form reads, a repeated key does not.
  bridge_.script_enroll({201, R"(["host-9","desk-9","mob-9","token-9"])"});
  auto array = program({"companion", "connect", "--bridge", bridge_.wss_url()});
  ASSERT_EQ(array.exit_code, 0) << array.err;
  EXPECT_NE(array.out.find("\"hostId\":\"host-9\""), std::string::npos);
  EXPECT_EQ(file_text(secrets() / "desktop-token-host-9.key"), "token-9");
  bridge_.script_enroll({201, R"({"hostId":"a","hostId":"b","desktopEndpointId":"d","mobileEndpointId":"m",)"
                              R"("desktopToken":"leaked-token"})"});
  auto repeated = program({"companion", "connect", "--bridge", bridge_.wss_url()});
  EXPECT_EQ(repeated.exit_code, 1);
  EXPECT_TRUE(repeated.err.starts_with("error: bridge host enrollment response: duplicate field `hostId`"))
      << repeated.err;
  EXPECT_EQ(repeated.err.find("leaked-token"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::e2e::trust
