// The companion scenario of the crash harness: a home enrolled with the fake bridge, then
// `companion serve` hosting a session for a phone (the multi-session test phone) that pairs, starts a
// session, takes control and sends an input; the model asks the phone a question (request_user_input),
// then runs a command the phone approves, then answers; the serve is stopped with SIGTERM. Its stores:
// the gateway log, the interaction log, the hosted session's receipts, journal and event log, and the
// saved group. After each kill the serve is started again, the phone pairs again, lists the sessions
// and sends its first command (startSession) again, and the harness checks, besides what every
// scenario checks (committed writes kept, stores readable, private modes):
//   - the serve starts on what the kill left, answers the listing and stops cleanly on SIGTERM;
//   - the repeated startSession is answered from the gateway log when the log holds it (with its
//     recorded outcome, or "failed" when it never finished) and starts nothing; otherwise it runs;
//   - the gateway log, the interaction log and every receipt file load through the product's readers;
//   - in the gateway log every finished command was accepted first, every acknowledged projection was
//     queued first, and queued sequences only grow, across the restart too;
//   - every question the interaction log opened is resolved once the serve has started again;
//   - every receipt that says an input was committed follows its pending receipt and names an entry
//     of the session's journal;
//   - the phone then takes control of every session the killed serve left, which hosts it again: no
//     temporary is left anywhere (the secrets' above all), and the serve stops without reporting a
//     failure of its bridge loop.
// The serve starts again at once (only a session folder without a journal is made old first). Once per
// run of the scenario, the hosted session of a whole serve gets an event-log line torn inside a
// multi-byte character: the serve started again hosts it all the same.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/interaction/interaction_wal.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "crash/harness.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::crash {
namespace {

using app::companion::bridge_v2::test::V2Phone;
using nlohmann::json;
using test_support::Reply;
using namespace std::chrono_literals;

constexpr const char* kQuestion =
    R"({"questions":[{"id":"color","question":"Which colour?","options":[{"label":"Red","description":"warm"}]}]})";

std::vector<Reply> serve_script() {
  return {test_support::streamed_tool_call("request_user_input", kQuestion, "call_1"),
          test_support::streamed_tool_call("bash", R"({"command":"echo two > two.txt"})", "call_2"),
          test_support::streamed_text_answer("Done.")};
}

bool kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

std::function<bool(const json&)> receipt_of(const std::string& command_id, const std::string& state = "") {
  return [command_id, state](const json& m) {
    return kind_is(m, "commandReceipt") && m.value("itemId", "") == command_id &&
           (state.empty() || m["payload"].value("state", "") == state);
  };
}

// The phone's side of one serve, step by step; every wait gives up once the serve is gone.
class PhoneSteps {
 public:
  PhoneSteps(V2Phone& phone, test_support::FakeBridge& bridge, const std::function<bool()>& alive)
      : phone_(phone), bridge_(bridge), alive_(alive) {}

  bool connected() {
    while (!bridge_.wait_for_socket(200ms)) {
      if (!alive_()) return false;
    }
    return true;
  }
  std::optional<json> until(const std::function<bool(const json&)>& want) {
    for (;;) {
      if (auto m = phone_.until(want, 200ms)) return m;
      if (!alive_()) return std::nullopt;
    }
  }
  bool pair() {
    phone_.send_key_package();
    return until([](const json& m) { return kind_is(m, "runtimeDescriptor"); }).has_value();
  }

 private:
  V2Phone& phone_;
  test_support::FakeBridge& bridge_;
  const std::function<bool()>& alive_;
};

// The scripted use under a kill; true when it got to its end (and stopped the serve).
bool drive_session(V2Phone& phone, test_support::FakeBridge& bridge, const std::function<bool()>& alive,
                   const std::function<void(int)>& signal) {
  PhoneSteps steps(phone, bridge, alive);
  if (!steps.connected() || !steps.pair()) return false;
  phone.start_session("cmd-start", "ws");
  auto started = steps.until(receipt_of("cmd-start", "mapped"));
  if (!started) return false;
  const std::string id = (*started)["sessionId"];
  if (!steps.until([&](const json& m) { return kind_is(m, "controllerState") && m["sessionId"] == id; })) return false;
  phone.request_control("cmd-control", id);
  if (!steps.until(receipt_of("cmd-control", "controllerGranted"))) return false;
  if (!steps.until([&](const json& m) {
        return kind_is(m, "controllerState") && m["sessionId"] == id && m["payload"]["holderKind"] == "mobile";
      })) {
    return false;
  }
  phone.input("cmd-ask", id, "ask me, then write two.txt");
  auto card = steps.until([](const json& m) { return kind_is(m, "userInputCard"); });
  if (!card) return false;
  phone.answer_user_input(id, (*card)["payload"]["requestId"], "resp-1", {{"color", {"Red"}}});
  auto approval = steps.until([](const json& m) { return kind_is(m, "approvalCard"); });
  if (!approval) return false;
  phone.send({{"kind", "approvalDecision"},
              {"sessionId", id},
              {"requestId", (*approval)["payload"]["correlationId"]},
              {"decisionId", "dec-1"},
              {"allow", true},
              {"controllerVersion", phone.controller_version}});
  if (!steps.until([](const json& m) { return kind_is(m, "assistantMessageCommitted"); })) return false;
  signal(SIGTERM);
  return true;
}

std::vector<json> lines_of(const fs::path& file) {
  std::vector<json> out;
  for (const auto& line : split_lines(read_file(file))) {
    auto parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) out.push_back(std::move(parsed));
  }
  return out;
}

// What the gateway log held for the phone's startSession before the restart.
struct LoggedStart {
  bool accepted = false;
  std::optional<json> finished;
};

LoggedStart logged_start(const fs::path& gateway_log) {
  LoggedStart out;
  for (const auto& fact : lines_of(gateway_log)) {
    if (fact.value("commandId", "") != "cmd-start") continue;
    if (kind_is(fact, "commandAccepted")) out.accepted = true;
    if (kind_is(fact, "commandFinished") && out.accepted) out.finished = fact;
  }
  return out;
}

void check_gateway_log(const fs::path& file, Findings& f) {
  auto wal = app::companion::gateway::FileMirvakGatewayWal::open(file);
  if (!wal) return f.add(f.corrupt, "corrupt: " + wal.error().message());
  if (auto loaded = wal->load(); !loaded) return f.add(f.corrupt, "corrupt: " + loaded.error().message());
  std::set<std::pair<std::string, std::string>> accepted;
  std::set<std::string> queued;
  std::uint64_t last_sequence = 0;
  for (const auto& fact : lines_of(file)) {
    const auto command = std::make_pair(fact.value("deviceId", ""), fact.value("commandId", ""));
    if (kind_is(fact, "commandAccepted")) accepted.insert(command);
    if (kind_is(fact, "commandFinished") && !accepted.contains(command)) {
      f.add(f.corrupt, "gateway log: " + command.second + " finished without being accepted");
    }
    if (kind_is(fact, "projectionQueued")) {
      const auto& projection = fact["projection"];
      queued.insert(projection.value("projectionId", ""));
      const auto sequence = projection.value("sequence", std::uint64_t{0});
      if (sequence <= last_sequence) {
        f.add(f.corrupt,
              "gateway log: sequence " + std::to_string(sequence) + " after " + std::to_string(last_sequence));
      }
      last_sequence = std::max(last_sequence, sequence);
    }
    if (kind_is(fact, "projectionAcknowledged") && !queued.contains(fact.value("projectionId", ""))) {
      f.add(f.corrupt, "gateway log: " + fact.value("projectionId", "") + " acknowledged without being queued");
    }
  }
}

void check_interaction_log(const fs::path& file, Findings& f) {
  if (!fs::exists(file)) return;
  auto wal = app::companion::interaction::InteractionWal::open(file);
  if (!wal) return f.add(f.corrupt, "corrupt: " + wal.error().message());
  if (auto loaded = wal->load(); !loaded) return f.add(f.corrupt, "corrupt: " + loaded.error().message());
  std::set<std::string> open;
  for (const auto& fact : lines_of(file)) {
    if (kind_is(fact, "requestOpened")) open.insert(fact.value("requestId", ""));
    if (kind_is(fact, "requestResolved")) open.erase(fact.value("requestId", ""));
  }
  for (const auto& id : open) f.add(f.lost, "interaction log: " + id + " is still open after the restart");
}

void check_receipts(const fs::path& folder, Findings& f) {
  if (!fs::exists(folder / "companion-receipts.jsonl")) return;
  if (auto loaded = app::companion::session::FileCompanionReceiptStore(folder).load(); !loaded) {
    return f.add(f.corrupt, "corrupt: " + loaded.error().message());
  }
  std::set<std::string> journal_ids;
  for (const auto& entry : lines_of(folder / "journal.jsonl")) journal_ids.insert(entry.value("txn_id", ""));
  std::set<std::string> pending;
  for (const auto& fact : lines_of(folder / "companion-receipts.jsonl")) {
    const std::string command = fact.value("command_id", "");
    if (kind_is(fact, "pending")) pending.insert(command);
    if ((kind_is(fact, "committed") || kind_is(fact, "failed")) && !pending.contains(command)) {
      f.add(f.corrupt, "receipts of " + folder.filename().string() + ": " + command + " ended without being pending");
    }
    if (kind_is(fact, "committed") && !journal_ids.contains(fact.value("txn_id", ""))) {
      f.add(f.lost, "receipts of " + folder.filename().string() + ": " + command + " committed as " +
                        fact.value("txn_id", "") + ", which the journal does not hold");
    }
  }
}

class CompanionScenario final : public Scenario {
 public:
  CompanionScenario() : certificates_(test_support::make_test_certificates()) {
    std::ofstream(ca_dir_.path() / "ca.pem") << certificates_.ca_pem;
  }

  std::string name() const override { return "companion"; }

  std::optional<std::vector<long>> measure(std::string& why) override {
    test_support::TempDir dir;
    test_support::FakeBridge bridge(certificates_);
    Place place = place_in(dir.path());
    if (!prepare(place, bridge, why)) return std::nullopt;
    V2Phone phone(bridge, "phone:1");
    std::atomic<bool> finished{false};
    Launch how = serve_launch(-1, place.root / "whole.log");
    how.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      finished = drive_session(phone, bridge, alive, signal);
    };
    const Outcome whole = launch(place, how, serve_script());
    const auto log = parse_kill_log(read_file(place.root / "whole.log"));
    if (!finished || whole.exit_code != 0 || !log.points) {
      why = "the whole serve session did not complete (exit " + std::to_string(whole.exit_code) + ")";
      return std::nullopt;
    }
    // The hosted session's event log with a last line torn inside a character.
    const auto folders = session_folders(place);
    for (const auto& folder : folders) {
      const auto lines = split_lines(read_file(folder / "log.jsonl"));
      if (lines.empty()) continue;
      std::ofstream(folder / "log.jsonl", std::ios::binary | std::ios::app)
          << lines.back().substr(0, lines.back().size() / 2) << "\xE2\x9C";
    }
    Findings f;
    const auto before = logged_start(place.home / "mobile-gateway-v2" / "gateway.jsonl");
    if (serve_again(place, bridge, phone, before, folders, f, /*granted=*/true).empty()) {
      why = "the serve did not host a session whose event log ends torn inside a character:";
      for (const auto& p : f.problems) why += " " + p;
      return std::nullopt;
    }
    return std::vector<long>{*log.points};
  }

  KillRun run_kill(std::size_t, long at, const fs::path& keep) override {
    test_support::TempDir dir;
    test_support::FakeBridge bridge(certificates_);
    Place place = place_in(dir.path());
    KillRun out;
    Findings& f = out.findings;
    std::string why;
    if (!prepare(place, bridge, why)) {
      f.add(f.unexpected, why);
      return out;
    }
    V2Phone phone(bridge, "phone:1");
    Launch how = serve_launch(at, place.root / "kill.log");
    how.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      drive_session(phone, bridge, alive, signal);
    };
    const Outcome killed = launch(place, how, serve_script());
    out.hung = killed.hung;
    out.ended_on_its_own = !killed.killed;
    const KillLog log = parse_kill_log(read_file(place.root / "kill.log"));

    const fs::path gateway_log = place.home / "mobile-gateway-v2" / "gateway.jsonl";
    const LoggedStart before = logged_start(gateway_log);
    const auto folders_before = session_folders(place);
    age_folders_without_journal(folders_before);
    out.reopening = serve_again(place, bridge, phone, before, folders_before, f);

    QuietStderr quiet;
    check_committed(log, f);
    check_gateway_log(gateway_log, f);
    check_interaction_log(place.home / "mobile-interactions-v1" / "interactions.jsonl", f);
    for (const auto& folder : session_folders(place)) {
      check_stores(folder, f);
      check_receipts(folder, f);
    }
    check_private_modes(place.home, f);
    check_no_temporaries(place.home, f);
    check_no_temporaries(place.workspace, f);
    keep_if_problems(out, place.root, keep, "companion-" + std::to_string(at));
    return out;
  }

 private:
  Launch serve_launch(std::optional<long> kill_at, fs::path kill_log) const {
    Launch how;
    how.args = {"companion", "serve"};
    how.kill_at = kill_at;
    how.kill_log = std::move(kill_log);
    how.capture = true;
    return how;
  }

  // A home enrolled with the bridge; none of it under a kill.
  bool prepare(Place& place, test_support::FakeBridge& bridge, std::string& why) const {
    place.env = {{"SSL_CERT_FILE", (ca_dir_.path() / "ca.pem").string()},
                 {"SSL_CERT_DIR", ""},
                 {"https_proxy", ""},
                 {"HTTPS_PROXY", ""},
                 {"ALL_PROXY", ""},
                 {"all_proxy", ""}};
    Launch connect;
    connect.args = {"companion", "connect", "--bridge", bridge.wss_url()};
    connect.capture = true;
    const Outcome connected = launch(place, connect, {});
    if (connected.exit_code != 0) {
      why = "companion connect failed: " + connected.err;
      return false;
    }
    // Every later launch writes the configuration afresh: keep the table the enrollment wrote.
    const std::string config = read_file(place.home / "config.toml");
    const auto table = config.find("[companion]");
    if (table == std::string::npos) {
      why = "companion connect wrote no [companion] table";
      return false;
    }
    place.extra_config = "\n" + config.substr(table);
    return true;
  }

  // The serve started again on what the kill left; how it went, or empty with a finding.
  // With `granted`, every session the phone takes control of must be hosted again.
  std::string serve_again(const Place& place, test_support::FakeBridge& bridge, V2Phone& phone,
                          const LoggedStart& before, const std::set<fs::path>& folders_before, Findings& f,
                          bool granted = false) const {
    std::string how_it_went;
    std::string problem;
    Launch again = serve_launch(std::nullopt, {});
    again.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      PhoneSteps steps(phone, bridge, alive);
      phone.renew();
      if (!steps.connected() || !steps.pair()) return void(problem = "the phone could not pair again");
      phone.list_sessions("cmd-list-again");
      if (!steps.until(receipt_of("cmd-list-again", "mapped"))) return void(problem = "no listing");
      phone.start_session("cmd-start", "ws");
      auto receipt = steps.until(receipt_of("cmd-start"));
      if (!receipt) return void(problem = "no receipt for the repeated startSession");
      const std::string state = (*receipt)["payload"].value("state", "");
      if (before.accepted) {
        const std::string expected = before.finished ? before.finished->value("state", "") : "failed";
        if (state != expected) problem = "the repeated startSession answered " + state + " instead of " + expected;
        if (before.finished && before.finished->value("sessionId", json()) != (*receipt).value("sessionId", json())) {
          problem = "the repeated startSession named another session";
        }
        how_it_went = before.finished ? "answered the repeat from the log" : "answered the unfinished repeat failed";
      } else {
        if (state != "mapped") problem = "the startSession run after the restart answered " + state;
        how_it_went = "ran the unlogged startSession";
      }
      // Every session the killed serve left is hosted again: taking control hosts it.
      int reopened = 0;
      for (const auto& folder : folders_before) {
        if (!fs::exists(folder / "journal.jsonl")) continue;
        const std::string command = "cmd-reopen-" + std::to_string(reopened++);
        phone.request_control(command, folder.filename().string());
        auto answer = steps.until(receipt_of(command));
        if (!answer) return void(problem = "no receipt for taking control of " + folder.filename().string());
        const std::string reopen_state = (*answer)["payload"].value("state", "");
        if (granted && reopen_state != "controllerGranted") {
          problem = "taking control of " + folder.filename().string() + " answered " + reopen_state;
        }
      }
      if (reopened > 0) how_it_went += ", then reopened the killed session";
      signal(SIGTERM);
    };
    const Outcome r = launch(place, again, {});
    if (problem.empty() && (r.exit_code != 0 || r.out.find("companion Host stopped\n") == std::string::npos)) {
      problem = "the serve started again ended with " + std::to_string(r.exit_code) + ": " + r.err;
    }
    if (problem.empty() && r.err.find("companion bridge loop failed") != std::string::npos) {
      problem = "the serve started again reported its stop as a failure: " + r.err;
    }
    if (problem.empty() && before.accepted && session_folders(place).size() != folders_before.size()) {
      problem = "the repeated startSession started a session";
    }
    if (!problem.empty()) {
      f.add(f.unexpected, problem + "\n" + r.err);
      return {};
    }
    return how_it_went;
  }

  test_support::TestCertificates certificates_;
  test_support::TempDir ca_dir_;
};

}  // namespace

std::unique_ptr<Scenario> companion_scenario() { return std::make_unique<CompanionScenario>(); }

}  // namespace mirvak::crash
