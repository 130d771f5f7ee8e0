// Shared fixture of the transport tests: a fake bridge with its own authority, trusted through
// SSL_CERT_FILE, and a runner that drives one task on a fresh scheduler.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirvak::app::companion::transport::testing {

/// Runs the task until it ends (pumps it started may go on; they are dropped with the scheduler).
template <class T>
std::optional<T> run_transport_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task still running after " << limit.count() << " s";
      return std::nullopt;
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture()
      : certificates_(test_support::make_test_certificates()),
        bridge_(certificates_),
        ca_file_(dir_.write("ca.pem", certificates_.ca_pem)),
        trust_("SSL_CERT_FILE", ca_file_.c_str()),
        no_dir_("SSL_CERT_DIR", nullptr),
        no_proxy_("https_proxy", nullptr),
        no_proxy_upper_("HTTPS_PROXY", nullptr),
        no_all_proxy_("ALL_PROXY", nullptr) {}

  /// Trusts a different authority from now on.
  void trust_other_authority() {
    other_ = test_support::make_test_certificates();
    std::ofstream(ca_file_, std::ios::trunc) << other_->ca_pem;
  }

  test_support::TempDir dir_;
  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  std::filesystem::path ca_file_;
  test_support::ScopedEnv trust_;
  test_support::ScopedEnv no_dir_;
  test_support::ScopedEnv no_proxy_;
  test_support::ScopedEnv no_proxy_upper_;
  test_support::ScopedEnv no_all_proxy_;
  std::optional<test_support::TestCertificates> other_;
};

}  // namespace mirvak::app::companion::transport::testing
