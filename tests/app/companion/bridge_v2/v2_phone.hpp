// A phone that speaks the multi-session protocol through the fake bridge: an MLS member sending
// canonical commands, following the controllerVersion and epoch its projections report, and
// acknowledging durable projections, with switches for misbehaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/util/sha256.hpp"
#include "support/mls_phone.hpp"

namespace mirvak::app::companion::bridge_v2::test {

using namespace std::chrono_literals;

/// Thread safety: one test thread drives it.
class V2Phone : public test_support::MlsPhone {
 public:
  using MlsPhone::MlsPhone;

  /// Reads messages until one satisfies `want`; durable projections are acknowledged while `acknowledge`.
  std::optional<nlohmann::json> until(const std::function<bool(const nlohmann::json&)>& want,
                                      std::chrono::milliseconds limit = 60s) {
    return read_until(want, limit, [this](const nlohmann::json& message) {
      if (acknowledge && message.value("durable", false)) ack(message["projectionId"]);
    });
  }
  std::optional<nlohmann::json> until_kind(const std::string& kind, std::chrono::milliseconds limit = 60s) {
    return until([&](const nlohmann::json& m) { return m.value("kind", "") == kind; }, limit);
  }

  // Canonical commands.
  void ack(const std::string& projection_id) { send({{"kind", "projectionAck"}, {"projectionId", projection_id}}); }
  void list_sessions(const std::string& command_id) { send({{"kind", "listSessions"}, {"commandId", command_id}}); }
  void start_session(const std::string& command_id, const std::string& workspace) {
    send({{"kind", "startSession"}, {"commandId", command_id}, {"workspace", workspace}, {"title", nullptr}});
  }
  void request_control(const std::string& command_id, const std::string& session_id) {
    send({{"kind", "requestControl"},
          {"commandId", command_id},
          {"sessionId", session_id},
          {"expectedControllerVersion", controller_version}});
  }
  void input(const std::string& command_id, const std::string& session_id, const std::string& prompt) {
    send({{"kind", "input"},
          {"commandId", command_id},
          {"sessionId", session_id},
          {"prompt", prompt},
          {"payloadSha256", kernel::util::sha256_hex(prompt)},
          {"expectedEpoch", epoch},
          {"controllerVersion", controller_version}});
  }
  void answer_user_input(const std::string& session_id, const std::string& request_id, const std::string& response_id,
                         const nlohmann::json& answers) {
    send({{"kind", "userInputResponse"},
          {"sessionId", session_id},
          {"requestId", request_id},
          {"responseId", response_id},
          {"answers", answers},
          {"controllerVersion", controller_version}});
  }

  /// Off: the phone never acknowledges (a phone that lost its network mid-way).
  bool acknowledge = true;
  std::uint64_t controller_version = 0;
  std::uint64_t epoch = 0;

 private:
  // The lease version and the session epoch as the desktop last reported them.
  void observe(const nlohmann::json& m) override {
    const auto kind = m.value("kind", "");
    if (!m.contains("payload") || !m["payload"].is_object()) return;
    const auto& payload = m["payload"];
    if (kind == "controllerState" && payload.contains("controllerVersion")) {
      controller_version = payload["controllerVersion"].get<std::uint64_t>();
    }
    if (kind == "commandReceipt" && payload.contains("epoch") && payload["epoch"].get<std::uint64_t>() != 0) {
      epoch = payload["epoch"].get<std::uint64_t>();
    }
  }
};

}  // namespace mirvak::app::companion::bridge_v2::test
