// The model-exchange vault on real files: key file, sealed lines, frame order, capture end to end.
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <atomic>
#include <vector>
#include <gtest/gtest.h>

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "adapters/vault/retention_receipt.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"
#include "../openai_compat/provider_fixture.hpp"
#include "support/file_state.hpp"
#include "support/model_server.hpp"
#include "vault_home.hpp"

namespace mirvak::adapters::vault {
namespace {

namespace fs = std::filesystem;
namespace model = kernel::model;
using Vault = EncryptedModelExchangeVault;

using test::TempHome;

// Runs the vault against real files in a temporary home of its own per test. The tests open the
// vault, record exchanges through it or through the model client, then read the session back and
// compare frames, file modes or exact error texts. For damage cases they go behind the vault's
// back: slurp and spit take and replace raw bytes, and sealed_line encrypts a hand-made line with
// the key on disk. That last helper needs the key file to exist, so an open has to come before it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Returns void because the ASSERT macros need it; a failed one leaves only this helper, and the
// calling test runs on with the failure recorded.
void spit(const fs::path& p, std::string_view text, mode_t mode = 0600) {
  // The mode given here counts only when the file is new, and the umask cuts it down. The chmod at
  // the end sets it exactly, which a case such as 0640 relies on.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ::chmod(p.c_str(), mode);
}
using test_support::mode_of;

model::ExchangeRequest raw_request(std::string body) {
  return {"openai-compatible-v1", "POST", "chat/completions", "application/json", std::move(body)};
}

// A kill between writing the key's temporary and linking it leaves the key's digits in the clear.
// Every open creates the key under the vault's lock, so the next open removes such a leftover at once,
// whatever its age, and nothing else.
TEST(ModelExchangeVault, OpenRemovesKeyTemporariesOnly) {
  TempHome home;
  ASSERT_TRUE(Vault::open(home.root));
  const fs::path secrets = home.key().parent_path();
  const std::string stale = ".model-exchange-v1.key.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string fresh = ".model-exchange-v1.key.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  // Has the prefix and suffix of a key temporary but no UUID between them. It is aged like the
  // stale one, so only its name can be what saves it.
  const std::string other = ".model-exchange-v1.key.not-a-uuid.tmp";
  for (const auto& name : {stale, fresh, other}) spit(secrets / name, "00");
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  // Two of the files are dated an hour back while the fresh one keeps its present time, so the
  // pair of removed files covers both an old and a new leftover.
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  for (const auto& name : {stale, other}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (secrets / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Read before the second open, so the last check can show that clearing the leftovers did not
  // replace the key itself.
  const std::string key = slurp(home.key());

  ASSERT_TRUE(Vault::open(home.root));

  EXPECT_FALSE(fs::exists(secrets / stale));
  EXPECT_FALSE(fs::exists(secrets / fresh)) << "a temporary just left by a kill goes as well";
  EXPECT_TRUE(fs::exists(secrets / other));
  EXPECT_EQ(slurp(home.key()), key);
}

// Opens at once (several runs starting in one home) each chain their receipt to the one before, under
// the vault's lock: the chain stays whole and every later open works.
TEST(ModelExchangeVault, OpensAtOnceKeepTheReceiptChainWhole) {
  TempHome home;
  std::vector<std::thread> openers;
  // Atomic because all four threads count into it. The threads only count failures, and the test
  // thread judges the total after the joins.
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (!Vault::open(home.root)) ++failed;
      }
    });
  }
  for (auto& opener : openers) opener.join();
  EXPECT_EQ(failed.load(), 0);
  // This open has to accept the chain the threads left behind, and it adds one more receipt of its
  // own.
  auto again = Vault::open(home.root);
  ASSERT_TRUE(again) << again.error();
  std::ifstream log(home.log());
  std::size_t receipts = 0;
  for (std::string line; std::getline(log, line);) ++receipts;
  // Four threads with 15 opens each write 60 receipts, and the open after the joins writes the
  // last one. A lower count would mean a receipt was lost or overwritten.
  EXPECT_EQ(receipts, 61u);
}

TEST(ModelExchangeVault, CaptureThroughTheModelClientDecryptsToRequestChunksAndCompletion) {
  TempHome home;
  test_support::ModelServer server;
  ASSERT_TRUE(server.start());
  server.push(test_support::streamed_text_answer("hello there", 3));
  auto vault = Vault::open(home.root);
  ASSERT_TRUE(vault) << vault.error();
  auto provider = openai_compat::testing::make_provider(server.base_url());
  // The recorder is attached before the request is streamed, so that the request frame and the
  // chunks all reach the vault under this session.
  provider->with_exchange_recorder(*vault, "session-A");
  auto got = openai_compat::testing::stream_all(provider, openai_compat::testing::hi_request());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.content(), "hello there");

  // Key file: 64 lower-case hex digits, no line feed, owner-only.
  EXPECT_EQ(mode_of(home.key()), 0600u);
  const std::string key = slurp(home.key());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path session_file = (*vault)->session_vault_path("session-A");
  // The file name is the hash of the session ID, so the ID itself does not show in the folder
  // listing.
  EXPECT_EQ(session_file.filename(), kernel::util::sha256_hex("session-A") + ".vault");
  EXPECT_EQ(mode_of(session_file), 0600u);
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(home.root / "secrets"), 0700u);
  // Nothing of the exchange is readable in the file.
  EXPECT_EQ(slurp(session_file).find("hello"), std::string::npos);

  auto frames = (*vault)->read_session("session-A");
  ASSERT_TRUE(frames) << frames.error();
  // The least a finished stream can leave is a request, one chunk and a completion. The checks
  // below take the first and last frames by position.
  ASSERT_GE(frames->size(), 3u);
  const auto* request = std::get_if<model::RequestFrame>(&frames->front());
  ASSERT_NE(request, nullptr);
  // The recorded body is compared with the bytes the server received, not with a body built again
  // here, so the vault has to hold what really went over the wire.
  const std::string sent = server.chat_requests().at(0).body;
  EXPECT_EQ(request->body_hex, kernel::util::to_hex(sent));
  EXPECT_EQ(request->body_sha256, kernel::util::sha256_hex(sent));
  EXPECT_EQ(request->context.session_id, "session-A");
  EXPECT_EQ(request->adapter, "openai-compatible-v1");
  std::string body;
  // Skips the first frame (the request) and the last (the completion). With five frames it visits
  // 1, 2 and 3.
  for (std::size_t i = 1; i + 1 < frames->size(); ++i) {
    const auto* chunk = std::get_if<model::ResponseChunkFrame>(&(*frames)[i]);
    ASSERT_NE(chunk, nullptr);
    // Chunk numbers start at 0 right after the request, so the frame at index 3 carries sequence
    // 2.
    EXPECT_EQ(chunk->sequence, i - 1);
    EXPECT_EQ(chunk->exchange_id, request->exchange_id);
    // Each byte is two hex digits, so the joined digits equal the hex of the joined bytes. A
    // marker split between two chunks is still found below.
    body += chunk->bytes_hex;
  }
  EXPECT_NE(body.find(kernel::util::to_hex(std::string_view("[DONE]"))), std::string::npos);
  const auto* done = std::get_if<model::CompletedFrame>(&frames->back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->outcome, model::ExchangeOutcome::completed);
  // Another session has no file and reads empty.
  auto none = (*vault)->read_session("other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ModelExchangeVault, KeyFileRules) {
  {
    TempHome home;
    auto a = Vault::open(home.root);
    ASSERT_TRUE(a) << a.error();
    const std::string key = slurp(home.key());
    // The second vault is opened while the first is still held, so both have to work with the same
    // key file.
    auto b = Vault::open(home.root);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(slurp(home.key()), key);  // reused, never replaced
    // Frames written by one open are read by the next.
    ASSERT_TRUE((*a)->begin_request(model::ExchangeContext::standalone("s", "m"), raw_request("{}")));
    EXPECT_EQ((*b)->read_session("s")->size(), 1u);
  }
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    // The key path differs for each temporary home, so the table holds a placeholder that the loop
    // fills in.
    std::string error;  // empty: opens; "{key}" stands for the key path
  };
  const std::string hex(64, 'a');
  // Two digits make one byte: 62 digits give 31 bytes and 66 give 33, both refused for length,
  // while 63 fail earlier, in decoding. Blanks around the digits do not count, so the first case
  // opens although its file is 67 characters long.
  const std::vector<Case> cases = {
      {"trailing line feed and blanks", "  " + hex + "\n", 0600, ""},
      {"upper case", std::string(64, 'A'), 0600, ""},
      {"31 bytes", std::string(62, 'a'), 0600, "model exchange key must contain exactly 32 bytes: {key}"},
      {"33 bytes", std::string(66, 'a'), 0600, "model exchange key must contain exactly 32 bytes: {key}"},
      {"empty", "", 0600, "model exchange key must contain exactly 32 bytes: {key}"},
      {"cut inside a digit pair", std::string(63, 'a'), 0600, "decode model exchange key: odd number of digits: {key}"},
      {"group readable", hex, 0640, "private file {key} must not be group/world accessible"},
      {"not hex", std::string(64, 'z'), 0600, "decode model exchange key: invalid character at position 0: {key}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // No open has run in this home yet, so the folder for the planted key must be made by hand.
    fs::create_directories(home.root / "secrets");
    spit(home.key(), c.text, c.mode);
    // The check before work whose end opens the vault meets what the open meets, changing nothing.
    auto checked = Vault::check_openable(home.root);
    auto vault = Vault::open(home.root);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
      EXPECT_TRUE(vault) << vault.error();
      continue;
    }
    ASSERT_FALSE(vault);
    std::string expected = c.error;
    // Replaces the five characters of the placeholder with this home's key path; each text in the
    // table has at most one.
    if (auto at = expected.find("{key}"); at != std::string::npos) expected.replace(at, 5, home.key().string());
    EXPECT_EQ(vault.error(), expected);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, expected);
    // The check reports the path as a field of its own beside the text, so a caller need not pick
    // it out of the message.
    EXPECT_EQ(checked.error().path, home.key());
  }
  {
    TempHome home;
    fs::create_directories(home.root / "secrets");
    // The link's target is a well-formed key with mode 0600, which leaves the link itself as the
    // only reason to refuse.
    spit(home.root / "real.key", std::string(64, 'a'));
    fs::create_symlink(home.root / "real.key", home.key());
    auto vault = Vault::open(home.root);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), "private file " + home.key().string() + " must be a regular file");
    EXPECT_EQ(Vault::check_openable(home.root).error().text, vault.error());
  }
  {
    // A vault folder that is a link is refused before the open would make anything in it; a home
    // without a vault yet is no failure, and the check makes nothing.
    TempHome home;
    EXPECT_TRUE(Vault::check_openable(home.root));
    EXPECT_FALSE(fs::exists(home.root / "secrets"));
    // The parent is a real folder and the link leads to an existing one, so the refusal can only
    // concern the last part of the path.
    fs::create_directories(home.root / "private");
    fs::create_directories(home.root / "elsewhere");
    fs::create_directory_symlink(home.root / "elsewhere", home.dir());
    auto checked = Vault::check_openable(home.root);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().path, home.dir());
    auto vault = Vault::open(home.root);
    ASSERT_FALSE(vault);
    EXPECT_EQ(checked.error().text, vault.error());
  }
  {
    TempHome home;
    auto vault = Vault::open_with_retention(home.root, std::chrono::seconds(0));
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), "model exchange retention TTL must be positive");
    // The period is checked before anything is written: a refused open leaves no secrets folder
    // behind.
    EXPECT_FALSE(fs::exists(home.root / "secrets"));
  }
}

TEST(ModelExchangeVault, ExchangeOrderAndFailureClass) {
  TempHome home;
  auto vault = Vault::open(home.root);
  ASSERT_TRUE(vault);
  auto& v = **vault;
  // The ID was never handed out by begin_request, so there is no exchange to add the chunk to.
  EXPECT_EQ(v.record_response_chunk("nope", 0, "x").error(), "unknown model exchange ID");
  auto id = v.begin_request(model::ExchangeContext::standalone("s", "m"), raw_request("{}"));
  ASSERT_TRUE(id);
  // The length of a UUID in its text form, 32 digits and four hyphens.
  EXPECT_EQ(id->size(), 36u);
  ASSERT_TRUE(v.record_response_chunk(*id, 0, "a"));
  ASSERT_TRUE(v.fail(*id, std::string(100, 'x') + std::string(100, 'y'), model::ExchangeOutcome::transport_error));
  // A failure ends the exchange just as a completion does. Its ID is forgotten, and a second
  // ending is refused.
  EXPECT_EQ(v.complete(*id, 200, model::ExchangeOutcome::completed).error(), "unknown model exchange ID");
  auto frames = v.read_session("s");
  ASSERT_TRUE(frames) << frames.error();
  const auto* failed = std::get_if<model::FailedFrame>(&frames->back());
  ASSERT_NE(failed, nullptr);
  // The class is cut to 120 characters: of the 200 given, all 100 x and the first 20 y remain.
  EXPECT_EQ(failed->failure_class, std::string(100, 'x') + std::string(20, 'y'));

  // A failure class of multi-byte characters is cut by characters.
  auto id2 = v.begin_request(model::ExchangeContext::standalone("t", "m"), raw_request("{}"));
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "é";
  ASSERT_TRUE(v.fail(*id2, wide, model::ExchangeOutcome::cancelled));
  // Each é takes two bytes in UTF-8, so the 130 given fill 260 bytes. The cut keeps 120
  // characters, which is 240 bytes; a cut at 120 bytes would leave only 60 of them.
  EXPECT_EQ(std::get<model::FailedFrame>(v.read_session("t")->back()).failure_class.size(), 240u);

  // Chunks 0 then 2: the file reads back as drift.
  auto id3 = v.begin_request(model::ExchangeContext::standalone("u", "m"), raw_request("{}"));
  ASSERT_TRUE(v.record_response_chunk(*id3, 0, "a"));
  // Recording accepts the gap; it is reading the session that checks that the numbers follow one
  // another.
  ASSERT_TRUE(v.record_response_chunk(*id3, 2, "b"));
  EXPECT_EQ(v.read_session("u").error(), "model exchange response sequence drift");
}

// Seals one line by hand with the vault's key, for envelope cases the vault never writes.
std::string sealed_line(const fs::path& key_file, int version, std::string_view payload, std::size_t nonce_size = 24) {
  std::string key_hex = slurp(key_file);
  unsigned char key[32];
  // Takes two digits per byte: i = 1 reads the characters at 2 and 3.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  std::string nonce(24, '\x07');
  // The cipher appends a 16-byte authentication tag, so the output is that much longer than the
  // payload.
  std::string sealed(payload.size() + 16, '\0');
  unsigned long long n = 0;
  // Associated data is covered by the tag but not stored in the line, so whoever opens the line
  // must supply the same bytes.
  const std::string_view ad = "jrbhoc-sbecp-bygrjezx-b4";
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             reinterpret_cast<const unsigned char*>(nonce.data()), key);
  return R"({"schema_version":)" + std::to_string(version) + R"(,"nonce_hex":")" +
         kernel::util::to_hex(std::string_view(nonce).substr(0, nonce_size)) + R"(","ciphertext_hex":")" +
         kernel::util::to_hex(sealed) + "\"}\n";
}

TEST(ModelExchangeVault, DamagedLinesAreRefusedWithTheirLineNumber) {
  TempHome home;
  auto vault = Vault::open(home.root);
  ASSERT_TRUE(vault);
  auto& v = **vault;
  ASSERT_TRUE(v.begin_request(model::ExchangeContext::standalone("s", "m"), raw_request("{}")));
  ASSERT_TRUE(v.begin_request(model::ExchangeContext::standalone("s", "m"), raw_request("{}")));
  const fs::path file = v.session_vault_path("s");
  const std::string good = slurp(file);

  // One hex digit of the second line's ciphertext changed.
  std::string bad = good;
  // The last line ends with a quote, a brace and a line feed. The search from the end finds that
  // quote, and one step back is the last ciphertext digit.
  const auto at = bad.rfind("\"}") - 1;
  // The new digit always differs from the old and is still hex, so the line parses and decodes and
  // fails only at authentication.
  bad[at] = bad[at] == '0' ? '1' : '0';
  spit(file, bad);
  EXPECT_EQ(v.read_session("s").error(), "model exchange vault authentication failed at line 2");

  // A request frame that names session s, which the identity check at the end of the test depends
  // on.
  const std::string frame = R"({"kind":"request","schema_version":1,"exchange_id":"e","context":{"schema_version":1,)"
                            R"("session_id":"s","turn":0,"request_id":"r","model":"m"},"adapter":"a","method":"POST",)"
                            R"("endpoint_class":"c","content_type":"t","body_sha256":"x","body_hex":""})";
  spit(file, sealed_line(home.key(), 1, frame));  // version 1: uncompressed frame JSON
  auto v1 = v.read_session("s");
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_EQ(std::get<model::RequestFrame>(v1->at(0)).exchange_id, "e");
  EXPECT_EQ(v.read_session("other").value().size(), 0u);

  spit(file, sealed_line(home.key(), 3, frame));
  EXPECT_EQ(v.read_session("s").error(), "unsupported model exchange envelope version 3");
  spit(file, sealed_line(home.key(), 1, frame, 23));
  EXPECT_EQ(v.read_session("s").error(), "model exchange nonce must be 24 bytes");
  // The same file name reached under another session id: the request names another session.
  fs::copy_file(file, v.session_vault_path("t"));
  spit(file, sealed_line(home.key(), 1, frame));
  // copy_file throws when its target exists, so the earlier copy with the short nonce has to go
  // before the sound line can be copied.
  fs::remove(v.session_vault_path("t"));
  fs::copy_file(file, v.session_vault_path("t"));
  EXPECT_EQ(v.read_session("t").error(), "model exchange vault session identity mismatch");
  // The two good lines already end in a line feed, so one more makes an empty third line, which is
  // no JSON.
  spit(file, good + "\n");
  // Only the start is compared, because the rest of the message is the parser's own wording.
  EXPECT_TRUE(v.read_session("s").error().starts_with("parse model exchange vault line 3: "));
}

}  // namespace
}  // namespace mirvak::adapters::vault
