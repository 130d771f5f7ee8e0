// The companion scenario of the crash harness: a home enrolled with the fake bridge, then
// `companion serve` hosting a session for a phone (the multi-session test phone) that pairs, starts a
// session, takes control and sends an input; the model asks the phone a question (request_user_input),
// then runs a command the phone approves (it adds a line to ran.txt), then answers; the serve is
// stopped with SIGTERM. Its stores: the gateway log, the interaction log, the hosted session's
// receipts, journal and event log, the saved group, the session's controller-lease.json and
// mobile-session.json. Right after each kill the harness checks that what the serve keeps beside its
// logs reads through the product's readers:
//   - companion.json reads and holds what the enrollment wrote;
//   - the saved group restores (a copy of it: restoring removes temporaries), and there is one whenever
//     the phone is in a group;
//   - every session folder with a journal has a mobile-session.json that names it, and every
//     controller-lease.json names the desktop or the enrolled phone at a version from 1.
// Then the serve is started again and the phone, which keeps its group, resumes it (the serve must
// restore the saved group and describe itself in it; a phone the kill left without a group pairs
// again), lists the sessions, sends its first command (startSession) again and then, byte for byte,
// the input the killed serve was given. Every question and approval of this serve is answered, and a
// turn it runs is waited for. Besides what every scenario checks (committed writes kept, stores
// readable, private modes), the harness checks:
//   - the serve starts on what the kill left, answers the listing and stops cleanly on SIGTERM;
//   - a repeated command is answered from the gateway log when the log holds it (with its recorded
//     outcome, or "failed" when it never finished) and starts nothing; otherwise it runs;
//   - the approved command ran at most once over both serves, and the input is in the journal at most
//     once; every frame of the desktop opened on the phone;
//   - an input the kill left in the journal without its committed receipt is committed in that entry
//     once the session is hosted again;
//   - the gateway log, the interaction log and every receipt file load through the product's readers;
//   - in the gateway log every finished command was accepted first, every acknowledged projection was
//     queued first, and queued sequences only grow, across the restart too;
//   - every question the interaction log opened is resolved once the serve has started again;
//   - every receipt that says an input was handed on or committed follows its pending receipt, and a
//     committed one names an entry of the session's journal;
//   - the phone then takes control of every session the killed serve left, which hosts it again: no
//     temporary is left anywhere (the secrets' above all), and the serve stops without reporting a
//     failure of its bridge loop.
// The serve starts again at once; a session folder the kill left without a journal is counted, then
// made old, and goes at the next sweep unless it keeps a phone's metadata. Once per
// run of the scenario, the hosted session of a whole serve gets an event-log line torn inside a
// multi-byte character: the serve started again hosts it all the same, the phone resumes its group,
// and the input sent again runs nothing (a positive control of the checks above).
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "app/companion/bridge_v2/v2_phone.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/interaction/interaction_wal.hpp"
#include "app/companion/session/controller_lease.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "app/companion/supervisor/session_metadata.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "cli/companion_state.hpp"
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
// Each run of the approved command adds a line: a second run shows.
constexpr const char* kPrompt = "ask me, then add a line to ran.txt";
// How long a restored desktop may take to describe itself in the phone's group, and a turn of the
// script to end once it is expected: either takes well under a second on an idle machine.
constexpr auto kResumeLimit = 60s;
constexpr auto kTurnLimit = 60s;

std::vector<Reply> serve_script() {
  return {test_support::streamed_tool_call("request_user_input", kQuestion, "call_1"),
          test_support::streamed_tool_call("bash", R"({"command":"echo ran >> ran.txt"})", "call_2"),
          test_support::streamed_text_answer("Done.")};
}

bool kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

std::function<bool(const json&)> receipt_of(const std::string& command_id, const std::string& state = "") {
  return [command_id, state](const json& m) {
    return kind_is(m, "commandReceipt") && m.value("itemId", "") == command_id &&
           (state.empty() || m["payload"].value("state", "") == state);
  };
}

// The phone's side of one serve, step by step; every wait gives up once the serve is gone. With a
// `fresh_after` sequence, every question and approval card queued after it is answered (allowed) as
// it is read: a turn the serve runs goes to its end.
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
      if (auto m = phone_.until(answering(want), 200ms)) return m;
      if (!alive_()) return std::nullopt;
    }
  }
  // As `until`, giving up after `limit` as well.
  std::optional<json> within(std::chrono::milliseconds limit, const std::function<bool(const json&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = phone_.until(answering(want), 200ms)) return m;
      if (!alive_()) return std::nullopt;
    }
    return std::nullopt;
  }
  bool pair() {
    phone_.send_key_package();
    return until([](const json& m) { return kind_is(m, "runtimeDescriptor"); }).has_value();
  }
  // Answers the cards queued after `sequence` from now on.
  void answer_cards_after(std::uint64_t sequence) { fresh_after_ = sequence; }
  bool fresh(const json& m) const {
    return fresh_after_ && m.value("sequence", std::uint64_t{0}) > *fresh_after_;
  }
  int cards_answered() const { return cards_answered_; }

 private:
  std::function<bool(const json&)> answering(const std::function<bool(const json&)>& want) {
    return [this, &want](const json& m) {
      if (fresh(m)) answer(m);
      return want(m);
    };
  }
  void answer(const json& m) {
    if (!kind_is(m, "userInputCard") && !kind_is(m, "approvalCard")) return;
    const std::string session = m["sessionId"];
    if (kind_is(m, "userInputCard")) {
      phone_.answer_user_input(session, m["payload"]["requestId"], "resp-" + std::to_string(++cards_answered_),
                               {{"color", {"Red"}}});
    } else if (kind_is(m, "approvalCard")) {
      phone_.send({{"kind", "approvalDecision"},
                   {"sessionId", session},
                   {"requestId", m["payload"]["correlationId"]},
                   {"decisionId", "dec-" + std::to_string(++cards_answered_)},
                   {"allow", true},
                   {"controllerVersion", phone_.controller_version}});
    }
  }

  V2Phone& phone_;
  test_support::FakeBridge& bridge_;
  const std::function<bool()>& alive_;
  std::optional<std::uint64_t> fresh_after_;
  int cards_answered_ = 0;
};

// The input of the scripted use, as the phone built it: sent again byte for byte after a kill.
json input_command(const V2Phone& phone, const std::string& session_id) {
  return {{"kind", "input"},
          {"commandId", "cmd-ask"},
          {"sessionId", session_id},
          {"prompt", kPrompt},
          {"payloadSha256", kernel::util::sha256_hex(kPrompt)},
          {"expectedEpoch", phone.epoch},
          {"controllerVersion", phone.controller_version}};
}

// The scripted use under a kill; true when it got to its end (and stopped the serve). `sent_input` gets
// the input once it is sent.
bool drive_session(V2Phone& phone, test_support::FakeBridge& bridge, const std::function<bool()>& alive,
                   const std::function<void(int)>& signal, std::optional<json>& sent_input) {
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
  sent_input = input_command(phone, id);
  phone.send(*sent_input);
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

// What the gateway log held for one of the phone's commands before the restart.
struct LoggedCommand {
  bool accepted = false;
  std::optional<json> finished;
  // The state of the last receipt queued for it: a repeat is answered with that receipt. A kill
  // between a later commandFinished and its receipt leaves the earlier one.
  std::optional<std::string> receipt_state;

  // What a repeat must answer when the log holds the command.
  std::string expected_state() const {
    if (receipt_state) return *receipt_state;
    return finished ? finished->value("state", "") : "failed";
  }
};

// What the killed serve left that tells how the serve started again must answer.
struct Before {
  LoggedCommand start;
  LoggedCommand input;
  // The largest sequence the gateway log queued: a projection after it is the new serve's.
  std::uint64_t last_sequence = 0;
  // The session holds the input as pending and neither committed nor failed, and its journal does not
  // hold the input's message: hosting the session again delivers it. A message the journal holds (a
  // kill cut its committed receipt off) is committed on hosting instead, and not delivered again.
  bool input_pending = false;
  // The journal entry of such a message: hosting the session again must commit the input there.
  std::optional<std::string> input_entry_without_receipt;
  std::set<fs::path> folders;
  // The input as the killed serve was sent it, if it was.
  std::optional<json> sent_input;
};

Before before_restart(const Place& place, std::optional<json> sent_input) {
  Before out;
  for (const auto& fact : lines_of(place.home / "mobile-gateway-v2" / "gateway.jsonl")) {
    for (auto [id, logged] : {std::pair{"cmd-start", &out.start}, std::pair{"cmd-ask", &out.input}}) {
      if (fact.value("commandId", "") != id) continue;
      if (kind_is(fact, "commandAccepted")) logged->accepted = true;
      if (kind_is(fact, "commandFinished") && logged->accepted) logged->finished = fact;
    }
    if (kind_is(fact, "projectionQueued")) {
      const json& projection = fact["projection"];
      out.last_sequence = std::max(out.last_sequence, projection.value("sequence", std::uint64_t{0}));
      const json payload = projection.value("payload", json::object());
      if (projection.value("kind", "") == "commandReceipt" && payload.is_object()) {
        for (auto [id, logged] : {std::pair{"cmd-start", &out.start}, std::pair{"cmd-ask", &out.input}}) {
          if (payload.value("commandId", "") == id) logged->receipt_state = payload.value("state", "");
        }
      }
    }
  }
  out.folders = session_folders(place);
  for (const auto& folder : out.folders) {
    bool pending = false, ended = false;
    for (const auto& fact : lines_of(folder / "companion-receipts.jsonl")) {
      if (fact.value("command_id", "") != "cmd-ask") continue;
      pending = pending || kind_is(fact, "pending");
      ended = ended || kind_is(fact, "committed") || kind_is(fact, "failed");
    }
    std::optional<std::string> journaled;
    for (const auto& entry : lines_of(folder / "journal.jsonl")) {
      if (!journaled && entry.dump().find(kPrompt) != std::string::npos) journaled = entry.value("txn_id", "");
    }
    out.input_pending = out.input_pending || (pending && !ended && !journaled);
    if (pending && !ended && journaled) out.input_entry_without_receipt = journaled;
  }
  out.sent_input = std::move(sent_input);
  return out;
}

// The receipt of a command sent again: what the gateway log says it must be, or empty when the log did
// not hold it (it runs now); a problem otherwise.
std::string check_repeat(const LoggedCommand& logged, const json& receipt, const std::string& what,
                         std::vector<std::string>& problems) {
  const std::string state = receipt["payload"].value("state", "");
  if (!logged.accepted) return {};
  const std::string expected = logged.expected_state();
  if (state != expected) problems.push_back("the repeated " + what + " answered " + state + " instead of " + expected);
  if (logged.finished && logged.finished->value("sessionId", json()) != receipt.value("sessionId", json())) {
    problems.push_back("the repeated " + what + " named another session");
  }
  return logged.finished ? "answered the repeated " + what + " from the log"
                         : "answered the unfinished repeated " + what + " failed";
}

// How many lines of `file` hold `text`.
long lines_holding(const fs::path& file, const std::string& text) {
  const auto lines = split_lines(read_file(file));
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The journal holds the phone's input twice, the first copy named by no committed receipt and the
// second by one: the first reached the journal just before the kill cut its receipt off.
bool input_delivered_again_after_its_receipt_was_cut(const fs::path& folder) {
  std::vector<std::string> input_txns;
  {
    std::ifstream in(folder / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.find(kPrompt) == std::string::npos) continue;
      const auto entry = json::parse(line, nullptr, false);
      if (entry.is_discarded() || !entry.contains("txn_id")) return false;
      input_txns.push_back(entry["txn_id"].get<std::string>());
    }
  }
  std::set<std::string> committed;
  {
    std::ifstream in(folder / "companion-receipts.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto fact = json::parse(line, nullptr, false);
      if (!fact.is_discarded() && fact.value("kind", "") == "committed") committed.insert(fact.value("txn_id", ""));
    }
  }
  return input_txns.size() == 2 && !committed.contains(input_txns[0]) && committed.contains(input_txns[1]);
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
    if (kind_is(fact, "dispatched") && !pending.contains(command)) {
      f.add(f.corrupt,
            "receipts of " + folder.filename().string() + ": " + command + " handed on without being pending");
    }
    if (kind_is(fact, "committed") && !journal_ids.contains(fact.value("txn_id", ""))) {
      f.add(f.lost, "receipts of " + folder.filename().string() + ": " + command + " committed as " +
                        fact.value("txn_id", "") + ", which the journal does not hold");
    }
  }
}

// What the serve keeps beside its logs, read right after a kill through the product's readers:
// companion.json as the enrollment wrote it, the saved group whenever the phone is in one, and each
// session's mobile-session.json and controller-lease.json.
void check_saved_state(const Place& place, const cli::CompanionState& enrolled, const V2Phone& phone, Findings& f) {
  namespace tr = app::companion::transport;
  namespace session = app::companion::session;
  const auto state = cli::CompanionState::load(place.home / "companion.json");
  if (!state) return f.add(f.corrupt, "corrupt: companion.json: " + state.error());
  if (cli::encode_companion_state(*state) != cli::encode_companion_state(enrolled)) {
    f.add(f.corrupt, "corrupt: companion.json is not what the enrollment wrote");
  }

  // Restoring removes the store's temporaries: a copy is restored, the home is left as the kill left it.
  const test_support::TempDir scratch;
  const fs::path secrets = place.home / "secrets" / "companion";
  std::error_code ec;
  fs::create_directories(scratch.path() / "secrets", ec);
  fs::copy(secrets, scratch.path() / "secrets" / "companion", fs::copy_options::recursive, ec);
  const tr::FileCompanionIdentityStore copy(scratch.path() / "secrets" / "companion");
  const std::string key = tr::multi_session_mls_state_key(enrolled.host_id, enrolled.desktop_endpoint_id);
  const auto saved = copy.key_file_path(key);
  if (saved && fs::exists(*saved)) {
    if (auto restored = tr::restore_mls_endpoint(copy, key); !restored) {
      f.add(f.corrupt, "corrupt: the saved group does not restore: " + restored.error().message());
    }
  } else if (phone.in_group()) {
    f.add(f.lost, "lost: the phone is in a group the desktop did not save");
  }

  for (const auto& folder : session_folders(place)) {
    const std::string id = folder.filename().string();
    const fs::path metadata = folder / std::string(session::kSessionMetadataFileName);
    if (fs::exists(metadata)) {
      const auto read = session::read_session_metadata(read_file(metadata));
      if (!read) {
        f.add(f.corrupt, "corrupt: " + metadata.string() + ": " + read.error().message());
      } else if (read->sessionId != id) {
        f.add(f.corrupt, "corrupt: " + metadata.string() + " names " + read->sessionId);
      }
    } else if (fs::exists(folder / "journal.jsonl")) {
      f.add(f.lost, "lost: session " + id + " has a journal and no " + metadata.filename().string());
    }
    if (fs::exists(folder / session::kControllerLeaseFileName)) {
      const auto lease = session::ControllerLeaseAuthority::peek(folder);
      if (!lease) {
        f.add(f.corrupt, "corrupt: the controller lease of " + id + ": " + lease.error().message());
      } else if (lease->controller_version == 0 ||
                 !((lease->holder_kind == "desktop" && lease->holder_client_id == session::kDesktopClientId) ||
                   (lease->holder_kind == "mobile" && lease->holder_client_id == enrolled.mobile_endpoint_id))) {
        f.add(f.corrupt, "corrupt: the controller lease of " + id + " names " + lease->holder_kind + " " +
                             lease->holder_client_id + " at version " + std::to_string(lease->controller_version));
      }
    }
  }
}

class CompanionScenario final : public Scenario {
 public:
  CompanionScenario() : certificates_(test_support::make_test_certificates()) {
    std::ofstream(ca_dir_.path() / "ca.pem") << certificates_.ca_pem;
  }

  std::string name() const override { return "companion"; }
  // A kill before each rename leaves the temporary of a secret (the saved group, the pinned phone) or of a
  // session's controller lease.
  std::set<std::string> aimed_kinds() const override { return {"secret", "lease"}; }

  std::optional<std::vector<PartPoints>> measure(std::string& why) override {
    test_support::TempDir dir;
    test_support::FakeBridge bridge(certificates_);
    Place place = place_in(dir.path());
    cli::CompanionState enrolled;
    if (!prepare(place, bridge, enrolled, why)) return std::nullopt;
    V2Phone phone(bridge, "phone:1");
    std::atomic<bool> finished{false};
    std::optional<json> sent_input;
    Launch how = serve_launch(KillPoint{}, place.root / "whole.log");
    how.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      finished = drive_session(phone, bridge, alive, signal, sent_input);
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
    // The positive control of the checks every kill gets: after a whole serve the phone resumes its
    // group, and the input sent again neither runs the approved command again nor goes to the model.
    Findings f;
    check_saved_state(place, enrolled, phone, f);
    const auto how_it_went =
        serve_again(place, bridge, phone, before_restart(place, std::move(sent_input)), f, /*granted=*/true);
    if (how_it_went.empty() || !f.problems.empty() || !how_it_went.starts_with("resumed its group") ||
        lines_holding(place.workspace / "ran.txt", "ran") != 1) {
      why = "a whole serve, started again on a session whose event log ends torn inside a character, did not go "
            "as it must (" + how_it_went + "):";
      for (const auto& p : f.problems) why += " " + p;
      return std::nullopt;
    }
    return std::vector<PartPoints>{part_points(log)};
  }

  KillRun run_kill(std::size_t, KillPoint at, const fs::path& keep) override {
    test_support::TempDir dir;
    test_support::FakeBridge bridge(certificates_);
    Place place = place_in(dir.path());
    KillRun out;
    Findings& f = out.findings;
    std::string why;
    cli::CompanionState enrolled;
    if (!prepare(place, bridge, enrolled, why)) {
      f.add(f.unexpected, why);
      return out;
    }
    V2Phone phone(bridge, "phone:1");
    std::optional<json> sent_input;
    Launch how = serve_launch(at, place.root / "kill.log");
    how.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      drive_session(phone, bridge, alive, signal, sent_input);
    };
    const Outcome killed = launch(place, how, serve_script());
    note_ending(out, killed);
    const KillLog log = parse_kill_log(read_file(place.root / "kill.log"));

    {
      QuietStderr quiet;
      check_saved_state(place, enrolled, phone, f);
    }
    const Before before = before_restart(place, std::move(sent_input));
    out.reopening = serve_again(place, bridge, phone, before, f);
    out.without_journal = folders_without_journal(before.folders);

    QuietStderr quiet;
    check_swept_once_old(place, before.folders, f);
    check_committed(log, f);
    check_gateway_log(place.home / "mobile-gateway-v2" / "gateway.jsonl", f);
    check_interaction_log(place.home / "mobile-interactions-v1" / "interactions.jsonl", f);
    for (const auto& folder : session_folders(place)) {
      check_stores(folder, f);
      check_receipts(folder, f);
    }
    check_private_modes(place.home, f);
    check_no_temporaries(place.home, f);
    check_no_temporaries(place.workspace, f);
    keep_if_problems(out, place.root, keep, "companion-" + at.name());
    return out;
  }

 private:
  Launch serve_launch(std::optional<KillPoint> kill_at, fs::path kill_log) const {
    Launch how;
    how.args = {"companion", "serve"};
    how.kill_at = kill_at;
    how.kill_log = std::move(kill_log);
    how.capture = true;
    return how;
  }

  // A home enrolled with the bridge, and the companion.json it wrote; none of it under a kill.
  bool prepare(Place& place, test_support::FakeBridge& bridge, cli::CompanionState& enrolled,
               std::string& why) const {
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
    auto state = cli::CompanionState::load(place.home / "companion.json");
    if (!state) {
      why = "companion connect left no companion.json that reads: " + state.error();
      return false;
    }
    enrolled = std::move(*state);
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
  std::string serve_again(const Place& place, test_support::FakeBridge& bridge, V2Phone& phone, const Before& before,
                          Findings& f, bool granted = false) const {
    std::vector<std::string> how;
    std::vector<std::string> problems;
    bool turn_expected = before.input_pending;
    Launch again = serve_launch(std::nullopt, {});
    again.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      PhoneSteps steps(phone, bridge, alive);
      if (!steps.connected()) return void(problems.push_back("the serve started again never connected"));
      if (phone.in_group()) {
        // The desktop restores the saved group and describes itself in it; a phone that read that
        // description from the killed serve already goes on, and the listing shows the group works.
        if (!steps.within(kResumeLimit, [](const json& m) { return kind_is(m, "runtimeDescriptor"); })) {
          return void(problems.push_back("the phone's group was not resumed: no runtimeDescriptor came in it"));
        }
        how.push_back("resumed its group");
      } else {
        phone.renew();
        if (!steps.pair()) return void(problems.push_back("the phone could not pair again"));
        how.push_back("paired again");
      }
      steps.answer_cards_after(before.last_sequence);
      phone.list_sessions("cmd-list-again");
      if (!steps.until(receipt_of("cmd-list-again", "mapped"))) return void(problems.push_back("no listing"));
      phone.start_session("cmd-start", "ws");
      auto receipt = steps.until(receipt_of("cmd-start"));
      if (!receipt) return void(problems.push_back("no receipt for the repeated startSession"));
      if (auto repeat = check_repeat(before.start, *receipt, "startSession", problems); !repeat.empty()) {
        how.push_back(repeat);
      } else {
        const std::string state = (*receipt)["payload"].value("state", "");
        if (state != "mapped") problems.push_back("the startSession run after the restart answered " + state);
        how.push_back("ran the unlogged startSession");
      }
      if (before.sent_input) {
        phone.send(*before.sent_input);
        auto answer = steps.until(receipt_of("cmd-ask"));
        if (!answer) return void(problems.push_back("no receipt for the repeated input"));
        // An input the log does not hold runs now, or is refused when the lease or epoch it names moved
        // on; one the log holds must not run again, and if it does, its turn is followed all the same.
        const std::string state = (*answer)["payload"].value("state", "");
        const bool as_logged = before.input.accepted && before.input.expected_state() == state;
        turn_expected = turn_expected || (state == "accepted" && !as_logged);
        if (auto repeat = check_repeat(before.input, *answer, "input", problems); !repeat.empty()) {
          how.push_back(repeat);
        } else {
          how.push_back(state == "accepted" ? "ran the unlogged input" : "refused the unlogged input");
        }
      }
      // Every session the killed serve left is hosted again: taking control hosts it.
      int reopened = 0;
      for (const auto& folder : before.folders) {
        if (!fs::exists(folder / "journal.jsonl")) continue;
        const std::string command = "cmd-reopen-" + std::to_string(reopened++);
        phone.request_control(command, folder.filename().string());
        auto answer = steps.until(receipt_of(command));
        if (!answer) return void(problems.push_back("no receipt for taking control of " + folder.filename().string()));
        const std::string reopen_state = (*answer)["payload"].value("state", "");
        if (granted && reopen_state != "controllerGranted") {
          problems.push_back("taking control of " + folder.filename().string() + " answered " + reopen_state);
        }
      }
      if (reopened > 0) how.push_back("reopened the killed session");
      // A turn this serve runs (the input run now, or delivered again on hosting) is followed to its
      // end, so that a second run of the approved command would show.
      if (turn_expected || steps.cards_answered() > 0) {
        if (!steps.within(kTurnLimit,
                          [&](const json& m) { return kind_is(m, "assistantMessageCommitted") && steps.fresh(m); })) {
          return void(problems.push_back("the turn of the input run again did not end"));
        }
        how.push_back("ran its turn");
      }
      signal(SIGTERM);
    };
    const Outcome r = launch(place, again, serve_script());
    // A phone that gave up early may have left the serve running: its end says nothing then.
    if (problems.empty() && (r.exit_code != 0 || r.out.find("companion Host stopped\n") == std::string::npos)) {
      problems.push_back("the serve started again ended with " + std::to_string(r.exit_code));
    }
    if (r.err.find("companion bridge loop failed") != std::string::npos) {
      problems.push_back("the serve started again reported its stop as a failure");
    }
    // A folder may be gone (a creation the kill cut short, swept as abandoned; check_committed finds a
    // journal lost with it), but none may be new.
    const auto folders_after = session_folders(place);
    if (before.start.accepted && std::ranges::any_of(folders_after, [&](const fs::path& folder) {
          return !before.folders.contains(folder);
        })) {
      problems.push_back("the repeated startSession started a session");
    }
    if (const long runs = lines_holding(place.workspace / "ran.txt", "ran"); runs > 1) {
      problems.push_back("the approved command ran " + std::to_string(runs) + " times");
    }
    for (const auto& folder : session_folders(place)) {
      const long inputs = lines_holding(folder / "journal.jsonl", kPrompt);
      if (inputs <= 1) continue;
      problems.push_back(inputs == 2 && input_delivered_again_after_its_receipt_was_cut(folder)
                             ? "the input was delivered again after the kill cut its committed receipt off"
                             : "the input is " + std::to_string(inputs) + " times in the journal");
    }
    if (before.input_entry_without_receipt) {
      bool committed = false;
      for (const auto& folder : session_folders(place)) {
        for (const auto& fact : lines_of(folder / "companion-receipts.jsonl")) {
          committed = committed || (kind_is(fact, "committed") && fact.value("command_id", "") == "cmd-ask" &&
                                    fact.value("txn_id", "") == *before.input_entry_without_receipt);
        }
      }
      if (committed) {
        how.push_back("committed the input in the entry the kill left without its receipt");
      } else {
        problems.push_back("the input the kill left in the journal without its receipt was not committed there");
      }
    }
    for (const auto& why : phone.unread) problems.push_back("the phone could not read a frame: " + why);
    if (!problems.empty()) {
      std::string all;
      for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
      f.add(f.unexpected, all + "\n" + r.err);
      return {};
    }
    std::string joined;
    for (const auto& step : how) joined += (joined.empty() ? "" : ", ") + step;
    return joined;
  }

  test_support::TestCertificates certificates_;
  test_support::TempDir ca_dir_;
};

}  // namespace

std::unique_ptr<Scenario> companion_scenario() { return std::make_unique<CompanionScenario>(); }

}  // namespace mirvak::crash
