// The enrollment scenario of the crash harness: the companion's enrollment commands killed at every
// change they make to a file. Part 1 is `companion connect` on a home already enrolled with the fake
// bridge (it replaces the enrollment and its identity secret); part 2 is a second `companion rotate-key`
// (the first rotation ran whole before). After each kill, and again after the same command has run
// whole once more, the harness checks:
//   - "companion.json" reads and the identity secret it names is there, whole, with the fingerprint the
//     state records: the kill left the old pair or the new one, never a state naming a secret that is
//     gone or another ("secrets lost");
//   - where the kill left "companion.json" and the configuration's [companion] table naming different
//     enrollments (a connect killed between its two writes), `companion serve` refuses to start, naming
//     both files, and never reaches the bridge; a pass must make this check at least once (the kill
//     before config.toml's rename, an aimed point, calls for it);
//   - once the command ran again, the two files name one enrollment, the secrets folder holds that one
//     identity secret and no other, the desktop token and pairing window of the host id the state names
//     and of no other, and nothing in the home is a temporary or open to group or others.
// Every launch names the model server in the workspace's configuration, so that the home's is the one
// the commands left.
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "app/companion/transport/identity_store.hpp"
#include "cli/companion_state.hpp"
#include "crash/harness.hpp"
#include "kernel/util/hex.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::crash {
namespace {

namespace transport = app::companion::transport;

enum class Command { connect, rotate };

constexpr const char* kServeRefused = "serve refused two enrollments";

// The fingerprint the secret at `key` has, or why it has none.
std::expected<std::string, std::string> fingerprint_of(const fs::path& key) {
  if (!fs::is_regular_file(key)) return std::unexpected(key.string() + " is missing");
  const std::string hex = read_file(key);
  std::vector<unsigned char> raw;
  for (std::size_t i = 0; hex.size() == 64 && i < hex.size(); i += 2) {
    const int high = kernel::util::hex_digit_value(hex[i]);
    const int low = kernel::util::hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) break;
    raw.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  if (raw.size() != 32) return std::unexpected(key.string() + " holds no whole secret");
  return transport::identity_fingerprint(raw);
}

// The state and the secret it names, as a check of a home enrolled before the kill; how it stands, or
// empty with a finding.
std::string check_pair(const Place& place, const std::string& before_fingerprint, Findings& f) {
  auto state = cli::CompanionState::load(place.home / "companion.json");
  if (!state) {
    f.add(f.secrets, "secret lost: companion.json does not read: " + state.error());
    return {};
  }
  const transport::FileCompanionIdentityStore store(place.home / "secrets" / "companion");
  auto key = store.key_file_path(state->identity_key_id);
  if (!key) {
    f.add(f.secrets, "secret lost: companion.json names no key id: " + state->identity_key_id);
    return {};
  }
  const auto fingerprint = fingerprint_of(*key);
  if (!fingerprint || *fingerprint != state->desktop_fingerprint) {
    f.add(f.secrets, "secret lost: companion.json names " + state->identity_key_id + ", whose secret " +
                         (fingerprint ? "has another fingerprint" : fingerprint.error()));
    return {};
  }
  return state->desktop_fingerprint == before_fingerprint ? "the old pair" : "the new pair";
}

// The first key of the enrollment that "companion.json" and the home's [companion] table name
// differently, as serve reads them; empty when they name the same one (or the state does not read,
// which check_pair reports).
std::string enrollment_difference(const Place& place) {
  const auto state = cli::CompanionState::load(place.home / "companion.json");
  if (!state) return {};
  toml::table config;
  try {
    config = toml::parse_file((place.home / "config.toml").string());
  } catch (const toml::parse_error& e) {
    return "config.toml does not read: " + std::string(e.description());
  }
  const auto table = config["companion"];
  for (const auto& [key, recorded] : {std::pair{"bridge_url", &state->bridge_url}, std::pair{"host_id", &state->host_id},
                                      std::pair{"desktop_endpoint_id", &state->desktop_endpoint_id},
                                      std::pair{"mobile_endpoint_id", &state->mobile_endpoint_id},
                                      std::pair{"desktop_token_key_id", &state->desktop_token_key_id}}) {
    if (table[key].value_or(std::string()) != *recorded) return key;
  }
  return {};
}

class EnrollmentScenario final : public Scenario {
 public:
  EnrollmentScenario() : certificates_(test_support::make_test_certificates()) {
    std::ofstream(ca_dir_.path() / "ca.pem") << certificates_.ca_pem;
  }

  std::string name() const override { return "enrollment"; }
  // A kill before each rename leaves the temporary of companion.json, config.toml or a secret: connect
  // writes all three, rotate-key a secret and companion.json.
  std::set<std::string> aimed_kinds() const override { return {"state", "config", "secret"}; }
  // A connect killed between its two writes (its rename of config.toml an aimed point) leaves the files
  // naming two enrollments: serve must have been seen refusing them.
  std::set<std::string> required_checks() const override { return {kServeRefused}; }

  std::optional<std::vector<PartPoints>> measure(std::string& why) override {
    std::vector<PartPoints> points;
    for (const Command command : {Command::connect, Command::rotate}) {
      test_support::TempDir dir;
      test_support::FakeBridge bridge(certificates_);
      Place place = place_in(dir.path());
      if (!prepare(place, bridge, command, why)) return std::nullopt;
      const Outcome whole = launch(place, command_launch(bridge, command, KillPoint{}, place.root / "whole.log"), {});
      const auto log = parse_kill_log(read_file(place.root / "whole.log"));
      if (whole.exit_code != 0 || !log.points) {
        why = "the whole " + label(command) + " did not succeed (exit " + std::to_string(whole.exit_code) +
              "): " + whole.err;
        return std::nullopt;
      }
      points.push_back(part_points(log));
    }
    return points;
  }

  KillRun run_kill(std::size_t part, KillPoint at, const fs::path& keep) override {
    const Command command = part == 0 ? Command::connect : Command::rotate;
    test_support::TempDir dir;
    test_support::FakeBridge bridge(certificates_);
    Place place = place_in(dir.path());
    KillRun out;
    Findings& f = out.findings;
    std::string why;
    if (!prepare(place, bridge, command, why)) {
      f.add(f.unexpected, why);
      return out;
    }
    const std::string before = cli::CompanionState::load(place.home / "companion.json")->desktop_fingerprint;
    // The bridge enrolls this connect under a host id of its own, so the earlier one's token and pairing
    // window become replaced secrets.
    if (command == Command::connect) {
      bridge.script_enroll({201, R"({"hostId":"host-2","desktopEndpointId":"desk-2","mobileEndpointId":"mob-2",)"
                                 R"("desktopToken":"token-secret-2"})"});
    }
    const Outcome killed = launch(place, command_launch(bridge, command, at, place.root / "kill.log"), {});
    note_ending(out, killed);
    std::string left = check_pair(place, before, f);
    if (const std::string differs = enrollment_difference(place); !differs.empty() && !left.empty()) {
      out.checks.insert(kServeRefused);
      left = serve_refuses(place, bridge, differs, f) ? left + " (serve refused the two files)" : "";
    }

    const Outcome again = launch(place, command_launch(bridge, command, std::nullopt, {}), {});
    if (again.exit_code != 0) {
      f.add(f.unexpected, label(command) + " again ended with " + std::to_string(again.exit_code) + ": " + again.err);
    } else if (const std::string differs = enrollment_difference(place); !differs.empty()) {
      f.add(f.unexpected, label(command) + " again left companion.json and config.toml naming different " + differs);
    } else if (!left.empty() && !check_pair(place, before, f).empty()) {
      out.reopening = left + " kept, " + label(command) + " again";
    }
    const auto state = cli::CompanionState::load(place.home / "companion.json");
    const transport::FileCompanionIdentityStore store(place.home / "secrets" / "companion");
    for (const auto& id : store.identity_key_ids()) {
      if (state && id != state->identity_key_id) f.add(f.temporaries, "a replaced identity secret stays: " + id);
    }
    // The desktop token and pairing window of a host id the state no longer names.
    for (const std::string& prefix : {std::string("desktop-token-"), transport::enrollment_window_key_id("")}) {
      for (const auto& id : store.key_ids_with_prefix(prefix)) {
        if (state && id != state->desktop_token_key_id && id != transport::enrollment_window_key_id(state->host_id)) {
          f.add(f.temporaries, "a replaced host secret stays: " + id);
        }
      }
    }
    check_no_temporaries(place.home, f);
    check_private_modes(place.home, f);
    keep_if_problems(out, place.root, keep, label(command) + "-" + at.name());
    return out;
  }

 private:
  static std::string label(Command command) { return command == Command::connect ? "connect" : "rotate-key"; }

  // `companion serve` on the two files that differ in `differs`: it must end on its own, refusing them
  // by name, before it reaches the bridge; one that connects is stopped and counted.
  static bool serve_refuses(const Place& place, const test_support::FakeBridge& bridge, const std::string& differs,
                            Findings& f) {
    Launch serve;
    serve.args = {"companion", "serve"};
    serve.capture = true;
    serve.project_config = true;
    const std::size_t requests = bridge.requests().size();
    bool connected = false;
    serve.drive = [&](const std::function<bool()>& alive, const std::function<void(int)>& signal) {
      while (alive()) {
        if (bridge.requests().size() > requests) {
          connected = true;
          return signal(SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    const Outcome served = launch(place, serve, {});
    const bool named = served.err.find((place.home / "companion.json").string() + " and " +
                                       (place.home / "config.toml").string()) != std::string::npos;
    if (connected || served.exit_code != 1 || !named) {
      f.add(f.unexpected, "serve on companion.json and config.toml naming different " + differs +
                              (connected ? " connected to the bridge" : " did not refuse them by name: " + served.err));
      return false;
    }
    return true;
  }

  Launch command_launch(const test_support::FakeBridge& bridge, Command command, std::optional<KillPoint> kill_at,
                        fs::path kill_log) const {
    Launch how;
    how.project_config = true;
    how.args = command == Command::connect
                   ? std::vector<std::string>{"companion", "connect", "--bridge", bridge.wss_url()}
                   : std::vector<std::string>{"companion", "rotate-key"};
    how.kill_at = kill_at;
    how.kill_log = std::move(kill_log);
    how.capture = true;
    return how;
  }

  // A home enrolled with the bridge (and, before a rotation, rotated once); none of it under a kill.
  bool prepare(Place& place, const test_support::FakeBridge& bridge, Command command, std::string& why) const {
    place.env = {{"SSL_CERT_FILE", (ca_dir_.path() / "ca.pem").string()},
                 {"SSL_CERT_DIR", ""},
                 {"https_proxy", ""},
                 {"HTTPS_PROXY", ""},
                 {"ALL_PROXY", ""},
                 {"all_proxy", ""}};
    std::vector<Command> before = {Command::connect};
    if (command == Command::rotate) before.push_back(Command::rotate);
    for (const Command step : before) {
      const Outcome done = launch(place, command_launch(bridge, step, std::nullopt, {}), {});
      if (done.exit_code != 0) {
        why = label(step) + " before the kill failed: " + done.err;
        return false;
      }
    }
    return true;
  }

  test_support::TestCertificates certificates_;
  test_support::TempDir ca_dir_;
};

}  // namespace

std::unique_ptr<Scenario> enrollment_scenario() { return std::make_unique<EnrollmentScenario>(); }

}  // namespace mirvak::crash
