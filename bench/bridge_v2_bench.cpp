// Prints two figures of the multi-session bridge loop: the latency from a streamed model delta of a
// hosted session to its sealed frame at the relay bridge (collect tick, send tick, seal, TLS), and
// the cost of one collect tick over 20 hosted sessions. A benchmark, never run as a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/companion/bridge_v2/activity_collect.hpp"
#include "app/companion/bridge_v2/multi_session_runtime.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/bridge_v2/fake_hosted_feed.hpp"
#include "app/companion/gateway/fake_runtime_port.hpp"
#include "kernel/async/scheduler.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_package.hpp"
#include "support/fake_bridge.hpp"
#include "support/test_certificates.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ev = mirvak::kernel::model::events;
namespace bv2 = mirvak::app::companion::bridge_v2;
namespace gw = mirvak::app::companion::gateway;

double bench_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::shared_ptr<gw::MirvakMobileGateway> bench_gateway(const std::filesystem::path& home) {
  auto log = gw::FileMirvakGatewayWal::open(home / gw::kGatewayLogRelativePath);
  if (!log) return nullptr;
  auto made = gw::MirvakMobileGateway::create(std::make_shared<gw::test::FakeRuntimePort>(), std::move(*log));
  return made ? *made : nullptr;
}

// Builds one session's news for a turn: two text deltas and a tool that starts and finishes. Both
// tool events carry the same id, such as "exec-7" for turn 7, which pairs them and keeps turns
// apart.
bv2::HostedSessionUpdate bench_update(int session, std::uint32_t turn) {
  bv2::HostedSessionUpdate u;
  u.session_id = "session-" + std::to_string(session);
  u.controller = {"desktop", "desktop", 1};
  u.events = {ev::AssistantTextDelta{turn, "some streamed words ", 1}, ev::AssistantTextDelta{turn, "and more", 2},
              ev::ToolStarted{turn, "exec-" + std::to_string(turn), "read_file", {{"path", "src/main.cpp"}}},
              ev::ToolFinished{turn, "exec-" + std::to_string(turn), "read_file",
                               mirvak::kernel::model::ToolOutcomeKind::Ok, 3}};
  return u;
}

// Each tick is timed twice, once with 20 updates of 4 events waiting (80 events) and once straight
// after with the feed left alone, so the second figure is the cost of finding nothing.
void bench_collect_tick(const std::filesystem::path& home) {
  auto gateway = bench_gateway(home / "collect");
  auto feed = std::make_shared<bv2::test::FakeHostedFeed>();
  mirvak::kernel::async::Scheduler scheduler;
  constexpr int kTicks = 200;
  constexpr int kSessions = 20;
  Clock::duration busy{}, idle{};
  for (int tick = 0; tick < kTicks; ++tick) {
    // The updates are built and pushed before the clock starts, so only collecting them is
    // measured.
    for (int s = 0; s < kSessions; ++s) feed->push(bench_update(s, static_cast<std::uint32_t>(tick + 1)));
    auto start = Clock::now();
    (void)scheduler.block_on(bv2::collect_hosted_activity(*gateway, *feed));
    busy += Clock::now() - start;
    // Marks what the first collect queued as sent and acknowledges the durable ones, outside both
    // timings. Otherwise unacknowledged projections could pile up over the 200 ticks and weigh on
    // later ones.
    for (const auto& p : gateway->pending_projections()) {
      gateway->mark_projection_sent(p);
      if (p.durable) (void)gateway->acknowledge(p.projection_id);
    }
    start = Clock::now();
    (void)scheduler.block_on(bv2::collect_hosted_activity(*gateway, *feed));
    idle += Clock::now() - start;
  }
  std::printf("collect tick, %d hosted sessions each with 2 deltas and a finished tool: %.3f ms per tick\n", kSessions,
              bench_ms(busy) / kTicks);
  std::printf("collect tick, %d hosted sessions with nothing new: %.3f ms per tick\n", kSessions,
              bench_ms(idle) / kTicks);
}

// Lays out a frame as six fixed bytes, one kind byte at index 6, then the payload from index 7; a
// 10-byte payload gives 17 bytes. The reader below relies on the same offsets. This bench uses
// kind 1 for the key package, 2 for a Welcome and 3 for application messages.
std::vector<std::uint8_t> bench_frame(std::uint8_t kind, mirvak::mobile_protocol::ByteView payload) {
  std::vector<std::uint8_t> out{'M', 'V', 'M', 'L', 'S', '1', kind};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Frames until an application message satisfying `want`; joins on a Welcome.
std::optional<nlohmann::json> bench_until(mirvak::test_support::FakeBridge& bridge,
                                          mirvak::mobile_protocol::MlsJoiner& phone, const std::string& kind) {
  for (;;) {
    // The 30 seconds apply to each frame, not to the whole wait, so unrelated frames keep
    // extending it.
    auto frame = bridge.next_frame(std::chrono::seconds(30));
    if (!frame) return std::nullopt;
    // Without this check the unsigned subtraction below would wrap for a frame shorter than its
    // header.
    if (frame->size() < 7) continue;
    mirvak::mobile_protocol::ByteView payload(frame->data() + 7, frame->size() - 7);
    if ((*frame)[6] == 2) {
      if (!phone.join(payload)) return std::nullopt;
      continue;
    }
    // Application messages cannot be opened before the phone has joined, so those arriving ahead
    // of the Welcome are passed over.
    if ((*frame)[6] != 3 || !phone.group()) continue;
    auto opened = phone.open(payload);
    if (!opened) continue;
    auto message = nlohmann::json::parse(std::string(opened->begin(), opened->end()));
    // Acknowledging comes before the kind is compared, so durable messages the caller did not ask
    // for, and the one it did, are both answered.
    if (message.value("durable", false)) {
      const std::string ack =
          nlohmann::json{{"kind", "projectionAck"}, {"projectionId", message["projectionId"]}}.dump();
      auto sealed =
          phone.seal(mirvak::mobile_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()));
      if (sealed) bridge.send_binary(bench_frame(3, *sealed));
    }
    if (message.value("kind", "") == kind) return message;
  }
}

// Runs a real bridge loop against a local fake bridge, pairs a phone with it, then times single
// deltas from the feed to the phone's side.
void bench_delta_latency(const std::filesystem::path& home) {
  auto certificates = mirvak::test_support::make_test_certificates();
  mirvak::test_support::FakeBridge bridge(certificates);
  const auto ca = home / "ca.pem";
  // The temporary stream closes at the end of this statement, so the certificate is fully on disk
  // before SSL_CERT_FILE names it. The variables are set before the loop attaches and opens its
  // TLS connection.
  std::ofstream(ca) << certificates.ca_pem;
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  const auto latency_home = home / "latency";
  // Both secrets stored here have keys ending in the host id used in the settings below. The
  // enrollment window is a Unix time as decimal text, 600 seconds ahead, which leaves room for the
  // pairing.
  mirvak::app::companion::transport::FileCompanionIdentityStore store(latency_home / "secrets" / "companion");
  std::filesystem::create_directories(latency_home);
  (void)store.store("desktop-token-host-1", mirvak::kernel::ports::Secret("token"));
  (void)store.store("enrollment-window-host-1",
                    mirvak::kernel::ports::Secret(std::to_string(mirvak::mobile_protocol::unix_now_seconds() + 600)));

  auto gateway = bench_gateway(latency_home);
  auto feed = std::make_shared<bv2::test::FakeHostedFeed>();
  mirvak::kernel::async::Scheduler scheduler;
  bv2::MultiSessionSettings settings;
  settings.home = latency_home;
  settings.bridge_url = bridge.wss_url();
  settings.host_id = "host-1";
  settings.desktop_endpoint_id = "desk-1";
  settings.mobile_endpoint_id = "mob-1";
  // Must equal the key under which the token was stored above.
  settings.desktop_token_key_id = "desktop-token-host-1";
  settings.notice = [](std::string_view) {};
  auto runtime = bv2::MirvakCompanionRuntimeV2::attach(gateway, feed, settings, scheduler.executor());
  if (!runtime) {
    std::printf("bridge loop did not start: %s\n", runtime.error().message().c_str());
    return;
  }
  auto phone = mirvak::mobile_protocol::MlsJoiner::create("phone:bench");
  if (!phone) return;
  // Offers the phone's key package; the Welcome that follows is handled inside the wait below,
  // which also keeps the pairing out of the samples.
  bridge.send_binary(bench_frame(1, phone->key_package_message()));
  if (!bench_until(bridge, *phone, "runtimeDescriptor")) {
    std::printf("the phone was not paired\n");
    return;
  }
  std::vector<double> samples;
  // Only one delta is under way at a time: the next is pushed after the previous one was seen. The
  // wait matches on kind alone, so this order is what ties a frame to its push.
  for (std::uint32_t turn = 1; turn <= 60; ++turn) {
    bv2::HostedSessionUpdate u;
    u.session_id = "session-1";
    u.controller = {"desktop", "desktop", 1};
    u.events = {ev::AssistantTextDelta{turn, "word", turn}};
    const auto start = Clock::now();
    feed->push(std::move(u));
    // The time measured also includes the phone opening the message. A timeout ends the loop but
    // keeps the samples already taken.
    if (!bench_until(bridge, *phone, "assistantTextDelta")) break;
    samples.push_back(bench_ms(Clock::now() - start));
  }
  // The loop is stopped, and the stop waited for, before the gateway, feed and scheduler it uses
  // leave scope.
  scheduler.block_on((*runtime)->stop());
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // Positions are integer indexes into the sorted samples: with 60 of them the median is index 30,
  // the upper of the two middle values, and p95 is index 57. Both stay below the size for any
  // non-empty set.
  std::printf("model delta to sealed frame at the bridge (%zu samples): median %.1f ms, p95 %.1f ms, max %.1f ms\n",
              samples.size(), samples[samples.size() / 2], samples[samples.size() * 95 / 100], samples.back());
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place and the result is read
  // back from it.
  char pattern[] = "/tmp/mirvak-bridge-v2-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  bench_collect_tick(folder);
  bench_delta_latency(folder);
  std::error_code ignored;
  // With the error code overload a failed removal does not throw, so leftovers do not turn a
  // finished run into a failure.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
