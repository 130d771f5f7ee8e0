// Shared fixture of the mobile gateway tests: a real log in a temporary home, a fake runtime port,
// commands decoded from the phone's JSON.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/gateway/fake_runtime_port.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::gateway::test {

/// A decoded command; fails the test when the JSON does not decode.
inline wire::MirvakAgentWireCommand decoded_command(const std::string& json) {
  auto command = wire::MirvakAgentWireCommand::decode(json);
  EXPECT_TRUE(command.has_value()) << json << ": " << (command ? "" : command.error().message());
  return command ? *command : wire::MirvakAgentWireCommand{};
}

/// An input command for session-1 at epoch 7, controller version 2.
inline std::string input_json(const std::string& command_id, const std::string& prompt) {
  return R"({"kind":"input","commandId":")" + command_id + R"(","sessionId":"session-1","prompt":")" + prompt +
         R"(","payloadSha256":")" + kernel::util::sha256_hex(prompt) + R"(","expectedEpoch":7,"controllerVersion":2})";
}

/// The command digest of input_json("cmd-1", "hello"): the SHA-256 of its canonical form
/// {"kind":"input","commandId":"cmd-1","sessionId":"session-1","prompt":"hello","payloadSha256":"2cf24d…",
/// "expectedEpoch":7,"controllerVersion":2}, worked out apart from the product.
inline constexpr std::string_view kHelloCommandDigest =
    "f773ee1c123c1c769b5286582139696a0f8c6ba899f892be225e6a0befa089fc";

class GatewayFixture : public ::testing::Test {
 protected:
  std::filesystem::path log_path() const { return home_.path() / kGatewayLogRelativePath; }

  /// Opens the log and builds the gateway over it; null (with a recorded failure) when that fails.
  std::shared_ptr<MirvakMobileGateway> open_gateway() {
    auto log = FileMirvakGatewayWal::open(log_path());
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
    if (!log) return nullptr;
    auto gateway = MirvakMobileGateway::create(port_, std::move(*log));
    EXPECT_TRUE(gateway.has_value()) << (gateway ? "" : gateway.error().message());
    return gateway ? *gateway : nullptr;
  }

  std::expected<Projections, std::string> handle(MirvakMobileGateway& gateway, const std::string& device,
                                                 const std::string& json) {
    auto command = decoded_command(json);
    auto handled = test_support::run_bounded(ctx_, gateway.handle_command(device, command));
    if (!handled) return std::unexpected(handled.error().message());
    return std::move(*handled);
  }

  /// The log's lines, each read back as a JSON object.
  std::vector<nlohmann::json> log_records() const {
    std::vector<nlohmann::json> records;
    const std::string text = test_support::file_text(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return records;
  }

  test_support::TempDir home_;
  std::shared_ptr<FakeRuntimePort> port_ = std::make_shared<FakeRuntimePort>();
  boost::asio::io_context ctx_;
};

/// The sequences of a list of projections, in list order.
inline std::vector<std::uint64_t> sequences_of(const Projections& projections) {
  std::vector<std::uint64_t> out;
  for (const auto& p : projections) out.push_back(p.sequence);
  return out;
}

}  // namespace mirvak::app::companion::gateway::test
