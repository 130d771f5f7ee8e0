// A phone for end-to-end companion tests: an MLS member that speaks MVMLS1 frames through the fake
// bridge, acknowledges projections and keeps what it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/util/sha256.hpp"
#include "support/mls_phone.hpp"

namespace mirvak::e2e::companion_phone {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline std::string serve_sha(std::string_view text) { return kernel::util::sha256_hex(text); }

/// The phone of `companion serve`'s single-session protocol.
class ServePhone : public test_support::MlsPhone {
 public:
  using MlsPhone::MlsPhone;

  /// Reads messages until one satisfies `want`; every projection read is acknowledged unless
  /// `ack` says otherwise.
  std::optional<json> until(const std::function<bool(const json&)>& want, std::chrono::milliseconds limit = 60s,
                            const std::function<bool(const json&)>& ack = {}) {
    return read_until(want, limit, [&](const json& message) {
      if (!message.contains("fact_txn_id") || !message["fact_txn_id"].is_string()) return;
      last_lease = message["lease_version"].get<std::uint64_t>();
      const auto& filter = ack ? ack : ack_filter;
      if (!filter || filter(message)) {
        send({{"kind", "projectionAck"}, {"sessionId", session}, {"factTxnId", message["fact_txn_id"]}});
      }
    });
  }
  void input(const std::string& command_id, const std::string& prompt) {
    send({{"kind", "mobileInput"},
          {"commandId", command_id},
          {"sessionId", session},
          {"prompt", prompt},
          {"payloadSha256", serve_sha(prompt)},
          {"expectedLeaseVersion", last_lease}});
  }

  std::string session = "s1";
  /// Which projections are acknowledged when `until` is given no filter; all when empty.
  std::function<bool(const json&)> ack_filter;
  std::uint64_t last_lease = 0;
};

inline bool serve_kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

}  // namespace mirvak::e2e::companion_phone
