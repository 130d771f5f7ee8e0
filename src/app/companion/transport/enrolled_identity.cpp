// Checking the desktop identity an enrollment names.
#include "app/companion/transport/enrolled_identity.hpp"

#include <array>

#include <nlohmann/json.hpp>
#include <sodium/utils.h>

#include "adapters/detail/posix_file.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "kernel/util/hex.hpp"
#include "workflow_compiler/approve_command.hpp"

namespace mirvak::app::companion::transport {

namespace {

// The secret's 64 hex digits as 32 bytes; none when it holds anything else.
std::optional<std::array<unsigned char, 32>> whole_identity_secret(std::string_view hex) {
  std::array<unsigned char, 32> raw{};
  // The length is settled first, so the paired indexing below stays inside the text: 32 bytes need
  // exactly 64 digits, and a shorter or longer text is refused unread.
  if (hex.size() != raw.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int high = kernel::util::hex_digit_value(hex[2 * i]);
    const int low = kernel::util::hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The bytes decoded before the bad digit are already part of a secret, so they are wiped
      // before leaving.
      sodium_memzero(raw.data(), raw.size());
      return std::nullopt;
    }
    // The first digit of a pair is the high half: "af" gives 10 * 16 + 15 = 175.
    raw[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return raw;
}

}  // namespace

std::optional<std::string> enrolled_identity_fault(const std::filesystem::path& home,
                                                   const std::filesystem::path& state_path,
                                                   std::string_view identity_key_id,
                                                   std::string_view desktop_fingerprint) {
  const FileCompanionIdentityStore store(home / "secrets" / "companion");
  // The path is needed for the fault texts below; a key id that yields no path ends the check
  // before the store is read.
  auto key = store.key_file_path(identity_key_id);
  if (!key) return state_path.string() + " names no identity secret";
  auto secret = store.load(identity_key_id);
  if (!secret) {
    // An invalid record gets the same text as a secret of the wrong shape; other store errors keep
    // their own message.
    if (secret.error().code() != ErrorCode::InvalidRecord) return secret.error().message();
    return "identity secret " + key->string() + " holds no whole secret";
  }
  auto raw = whole_identity_secret(secret->expose());
  if (!raw) return "identity secret " + key->string() + " holds no whole secret";
  const std::string fingerprint = identity_fingerprint(*raw);
  // The fingerprint is all the comparison needs, so the raw bytes are wiped before either outcome
  // returns.
  sodium_memzero(raw->data(), raw->size());
  if (fingerprint != desktop_fingerprint) {
    return "identity secret " + key->string() + " is not the one " + state_path.string() +
           " records: its fingerprint differs";
  }
  return std::nullopt;
}

std::optional<std::string> recorded_identity_fault(const std::filesystem::path& home) {
  const std::filesystem::path state_path = home / "companion.json";
  auto file = adapters::detail::open_read(state_path);
  if (!file) return std::nullopt;
  std::string text;
  if (!adapters::detail::read_all(file->get(), text)) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which the object test below
  // turns away together with arrays and plain values.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto field = [&json](const char* name) -> std::optional<std::string> {
    const auto it = json.find(name);
    // A field of another type counts as absent, so the string read below cannot throw.
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto key_id = field("identity_key_id");
  const auto fingerprint = field("desktop_fingerprint");
  // A missing fingerprint means there is nothing to compare, so no fault is told. A missing key id
  // is passed on as empty text instead, leaving the verdict to the full check.
  if (!fingerprint) return std::nullopt;
  return enrolled_identity_fault(home, state_path, key_id.value_or(""), *fingerprint);
}

std::string connect_command_line(std::string_view bridge_url) {
  return "mirvak companion connect --bridge " + workflow_compiler::shell_word(bridge_url);
}

}  // namespace mirvak::app::companion::transport
