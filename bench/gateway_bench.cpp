// Figures for the mobile gateway: handled commands per second for a command the host answers at once
// (each one three flushed log lines), and the start-up time after replaying a long gateway log. Prints
// figures; never run as a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/gateway/fake_runtime_port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;
using namespace mirvak::app::companion;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Drives one task to its end on the calling thread and returns its value; an exception from the
// task is rethrown by the future.
template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  // An io_context that has run out of work stays stopped. Without the restart, every call after
  // the first would return from run at once and then block on a future that nothing completes.
  ctx.restart();
  ctx.run();
  return future.get();
}

// Opens the log and builds a gateway over it. A failure of either step is printed and comes back
// as null, which the callers check.
std::shared_ptr<gateway::MirvakMobileGateway> open_gateway(const fs::path& path,
                                                           std::shared_ptr<gateway::MirvakSessionRuntimePort> port) {
  auto log = gateway::FileMirvakGatewayWal::open(path);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().message().c_str());
    return nullptr;
  }
  auto gw = gateway::MirvakMobileGateway::create(std::move(port), std::move(*log));
  if (!gw) {
    std::fprintf(stderr, "%s\n", gw.error().message().c_str());
    return nullptr;
  }
  return *gw;
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 500;
  const int log_lines = argc > 2 ? std::atoi(argv[2]) : 100000;
  // mkdtemp fills in the X characters in the string's own buffer, so the string must be writable.
  std::string pattern = (fs::temp_directory_path() / "mirvak-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  auto port = std::make_shared<gateway::test::FakeRuntimePort>();
  boost::asio::io_context ctx;

  {
    // The gateway lives only inside this block and uses a folder of its own, so the replay below
    // starts with neither its open log nor its lines.
    auto gw = open_gateway(root / "commands" / gateway::kGatewayLogRelativePath, port);
    if (!gw) return 1;
    const auto start = Clock::now();
    for (int i = 0; i < commands; ++i) {
      // Every command gets a new id, "c-0", "c-1" and so on, so none repeats an earlier one.
      // Decoding is inside the timed stretch.
      auto command = wire::MirvakAgentWireCommand::decode(R"({"kind":"listSessions","commandId":"c-)" +
                                                          std::to_string(i) + R"("})");
      if (!command) return 1;
      // Each command finishes before the next begins, so the rate is for commands in sequence, not
      // in parallel.
      auto handled = run_on(ctx, gw->handle_command("phone-1", *command));
      if (!handled) {
        std::fprintf(stderr, "%s\n", handled.error().message().c_str());
        return 1;
      }
    }
    const double s = seconds_since(start);
    std::printf("no-op commands: %d in %.3f s, %.0f commands/s\n", commands, s, commands / s);
  }

  {
    // A long log written directly: accepted, finished and queued facts, every other projection acknowledged.
    const fs::path path = root / "replay" / gateway::kGatewayLogRelativePath;
    fs::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary);
      int written = 0;
      // Each id yields four facts, so 100000 lines come from 25000 ids. The loop is bounded by
      // lines written, not by ids.
      for (std::uint64_t n = 1; written < log_lines; ++n) {
        const std::string id = "c-" + std::to_string(n);
        wire::MirvakAgentProjection p;
        p.projection_id = "projection-" + std::to_string(n);
        p.kind = "commandReceipt";
        p.session_id = "session-1";
        p.item_id = id;
        p.sequence = n;
        p.durable = true;
        p.payload = {{"commandId", id}, {"state", "accepted"}, {"epoch", 3}, {"errorClass", nullptr}};
        // The facts follow a command's life in order, and the last two share a projection id, so a
        // complete group leaves nothing queued without its acknowledgement.
        const wire::MirvakGatewayFact facts[] = {
            wire::CommandAccepted{"phone-1", id, std::string(64, 'a')},
            wire::CommandFinished{"phone-1", id, "accepted", "session-1", "2", 3, std::nullopt},
            wire::ProjectionQueued{p},
            wire::ProjectionAcknowledged{p.projection_id},
        };
        for (const auto& fact : facts) {
          // Stops inside a group to hit the exact line count: with 7 lines the second group ends
          // after its queued projection, which then stays unacknowledged.
          if (written == log_lines) break;
          out << *wire::write_gateway_fact(fact) << '\n';
          ++written;
        }
      }
    }
    // The clock starts once the output stream is closed, so it covers opening the log and creating
    // the gateway from it, not writing the lines.
    const auto start = Clock::now();
    auto gw = open_gateway(path, port);
    if (!gw) return 1;
    const double s = seconds_since(start);
    std::printf("start-up after replaying %d log lines: %.3f s (%zu pending)\n", log_lines, s,
                gw->pending_projections().size());
  }
  fs::remove_all(root);
  return 0;
}
