// A fake relay bridge on 127.0.0.1 speaking HTTPS (enrollment, revocation) and WSS (the desktop
// WebSocket) with a test authority's certificate. It records every request and frame, answers
// with scripted statuses and injects faults (text, ping, oversized messages, close, a stalled
// handshake). Runs on its own thread; every method may be called from the test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificates.hpp"

namespace mirvak::test_support {

struct BridgeHttpRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

struct BridgeScriptedReply {
  unsigned status = 201;
  std::string body;
};

class FakeBridge {
 public:
  explicit FakeBridge(const TestCertificates& certificates);
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  [[nodiscard]] unsigned short port() const;
  /// "wss://127.0.0.1:{port}".
  [[nodiscard]] std::string wss_url() const;

  /// The reply to POST /v1/enroll/host (default: 201 with ids "host-1", "desk-1", "mob-1" and the
  /// token "token-secret-1").
  void script_enroll(BridgeScriptedReply reply);
  /// The status of every revoke call (default 204).
  void script_revoke(unsigned status);
  /// While on, enrollment replies wait (the request is recorded at once).
  void hold_enrollments(bool on);
  /// New connections are accepted and then never answered (no TLS handshake).
  void stall_handshakes(bool on);

  /// HTTP requests and WebSocket upgrades in arrival order.
  [[nodiscard]] std::vector<BridgeHttpRequest> requests() const;

  /// Waits for a desktop WebSocket accepted after the one the last successful call saw, so that a
  /// restarted desktop is not mistaken for the socket of the one that just ended.
  [[nodiscard]] bool wait_for_socket(std::chrono::milliseconds limit);
  /// The next four wait (up to 30 s) for an open desktop WebSocket, then queue the message for it.
  void send_binary(std::vector<std::uint8_t> bytes);
  void send_text(std::string text);
  void send_ping();
  /// A close message; the socket ends once the desktop answers.
  void send_close();
  /// The next binary frame the desktop sent, in order.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> next_frame(std::chrono::milliseconds limit);
  /// Text messages the desktop sent (none are expected).
  [[nodiscard]] std::size_t text_messages_received() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirvak::test_support
