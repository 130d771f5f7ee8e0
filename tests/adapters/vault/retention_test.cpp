// Vault retention: which files go, and the chained receipt log that every open appends to.
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapters/vault/model_exchange_vault.hpp"
#include "adapters/vault/retention_receipt.hpp"
#include "support/file_size_limit.hpp"
#include "vault_home.hpp"

namespace mirvak::adapters::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Vault = EncryptedModelExchangeVault;

using test::TempHome;

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string sodium_sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(VaultRetention, EveryOpenAppendsOneChainedReceipt) {
  TempHome home;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Vault::open(home.root));
  const auto lines = lines_of(home.log());
  ASSERT_EQ(lines.size(), 3u);
  std::optional<std::string> previous;
  for (const auto& line : lines) {
    auto receipt = read_retention_line(line);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->previousReceiptDigest, previous);
    EXPECT_EQ(receipt->retentionTtlSecs, 604800u);
    EXPECT_EQ(receipt->receipt, VaultRetentionReceipt{});
    EXPECT_EQ(receipt->operationId.size(), 36u);
    previous = receipt->receiptDigest;
  }
  EXPECT_TRUE(lines[0].starts_with(R"({"schemaVersion":1,"operationId":")"));
  EXPECT_NE(lines[0].find(R"("previousReceiptDigest":null,"receipt":{"scannedFiles":0,"removedFiles":0,)"
                          R"("retainedFiles":0,"removedFileDigests":[]},"receiptDigest":")"),
            std::string::npos);
  struct stat st {};
  ::lstat(home.log().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The digest: SHA-256 over the domain tag, one zero byte and the sorted compact form of every
  // member but itself, worked out here with other tools than the vault's.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto document = nlohmann::json::parse(lines[i]);  // keys come out sorted by their bytes
    const std::string written = document.at("receiptDigest").get<std::string>();
    document.erase("receiptDigest");
    std::string hashed = "mirvak/model-exchange-retention-receipt/v1";
    hashed.push_back('\0');
    hashed += document.dump();
    EXPECT_EQ(written, sodium_sha256_hex(hashed)) << "line " << i + 1;
  }
}

// A receipt that breaks the chain fails every later open with an error naming the log and the line;
// the check a caller makes before work whose end opens the vault finds the same error, writing nothing.
TEST(VaultRetention, ADamagedLogFailsEveryLaterOpen) {
  struct Case {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edited digest",
       [](const auto& l) {
         std::string second = l[1];
         const auto at = second.rfind('"') - 1;
         second[at] = second[at] == '0' ? '1' : '0';
         return l[0] + "\n" + second + "\n";
       },
       "model exchange retention receipt chain is invalid at line 2"},
      {"reordered", [](const auto& l) { return l[1] + "\n" + l[0] + "\n"; },
       "model exchange retention receipt chain is invalid at line 1"},
      {"blank lines are counted", [](const auto& l) { return l[0] + "\n\n" + l[0] + "\n"; },
       "model exchange retention receipt chain is invalid at line 3"},
      {"schema 2",
       [](const auto& l) {
         std::string s = l[0];
         s.replace(s.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
         return s + "\n";
       },
       "model exchange retention receipt chain is invalid at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    ASSERT_TRUE(Vault::open(home.root));
    const std::string damaged = c.edit(lines_of(home.log()));
    write_file(home.log(), damaged);
    auto checked = Vault::check_retention_log(home.root);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "verify " + home.log().string() + ": " + c.error);
    auto vault = Vault::open(home.root);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), checked.error());
    std::ifstream in(home.log(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
  {
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    ::chmod(home.log().c_str(), 0644);
    const std::string refused = "private file " + home.log().string() + " must not be group/world accessible";
    EXPECT_EQ(Vault::check_retention_log(home.root).error(), refused);
    auto vault = Vault::open(home.root);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), refused);
  }
  {
    // A link in the log's place, even one that leads nowhere, is no log an open could extend.
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    fs::remove(home.log());
    fs::create_symlink(home.root / "nowhere", home.log());
    EXPECT_EQ(Vault::check_retention_log(home.root).error(),
              "private file " + home.log().string() + " must be a regular file");
    auto vault = Vault::open(home.root);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(),
              "open model exchange retention log " + home.log().string() + ": not a regular file (a symbolic link)");
  }
  {
    // No vault yet, or a log whose junk line the next open sets aside: nothing to refuse.
    TempHome home;
    EXPECT_TRUE(Vault::check_retention_log(home.root));
    ASSERT_TRUE(Vault::open(home.root));
    write_file(home.log(), lines_of(home.log())[0] + "\nno receipt\n");
    EXPECT_TRUE(Vault::check_retention_log(home.root));
    EXPECT_EQ(lines_of(home.log()).size(), 2u);
  }
  {
    // Removing the log starts a new chain.
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    fs::remove(home.log());
    ASSERT_TRUE(Vault::open(home.root));
    EXPECT_FALSE(read_retention_line(lines_of(home.log())[0])->previousReceiptDigest);
  }
}

// After an open that set `aside` aside: the log holds the two receipts it had, then the open's own
// receipt chained on the second, and `aside` alone lies beside it.
void expect_chained_on_past(const TempHome& home, const std::vector<std::string>& before, const std::string& aside) {
  const auto after = lines_of(home.log());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  auto third = read_retention_line(after[2]);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->previousReceiptDigest, read_retention_line(before[1])->receiptDigest);
  fs::path side = home.log();
  side += ".torn";
  EXPECT_EQ(lines_of(side), std::vector<std::string>{aside});
}

// A whole line that is no receipt (junk a hand or a damaged disk left, a receipt with a member no
// receipt has) is no part of the chain: the open sets it aside beside the log, as a torn line is, with a
// notice naming the log and the line, and chains on from the last receipt. Nothing of it is lost, and
// every later open works and tells nothing.
TEST(VaultRetention, AJunkLineIsSetAsideWithItsLineAndTheChainGoesOn) {
  struct Case {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> edit;
    std::string junk;
    std::size_t line;
    std::string why;
  };
  const std::string not_json = "this line is no receipt";
  const std::vector<Case> cases = {
      {"a junk line in the middle", [&](const auto& l) { return l[0] + "\n" + not_json + "\n" + l[1] + "\n"; }, not_json,
       2, "expected ident at line 1 column 2"},
      {"a junk last line", [&](const auto& l) { return l[0] + "\n" + l[1] + "\n" + not_json + "\n"; }, not_json, 3,
       "expected ident at line 1 column 2"},
      {"a receipt with a member no receipt has",
       [](const auto& l) { return l[0] + "\n" + l[1] + "\n{\"extra\":1," + l[1].substr(1) + "\n"; }, "", 3,
       "unknown field `extra`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    ASSERT_TRUE(Vault::open(home.root));
    const auto before = lines_of(home.log());
    const std::string damaged = c.edit(before);
    write_file(home.log(), damaged);
    const std::string junk = c.junk.empty() ? lines_of(home.log())[c.line - 1] : c.junk;
    // A copy of the log a kill left while it was rewritten goes at the next open.
    const fs::path leftover = home.log().parent_path() / ".retention-receipts.jsonl.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
    write_file(leftover, damaged);
    ::chmod(leftover.c_str(), 0600);

    ::testing::internal::CaptureStderr();
    auto reopened = Vault::open(home.root);
    const std::string notice = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(notice.starts_with("[mirvak] " + home.log().string() + ": set aside line " + std::to_string(c.line) +
                                   " (" + std::to_string(junk.size()) + " bytes), which is no receipt: " + c.why))
        << notice;
    expect_chained_on_past(home, before, junk);
    struct stat st {};
    ASSERT_EQ(::lstat(home.log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(leftover));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Vault::open(home.root)) << "and every later open";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines_of(home.log()).size(), 4u);
  }
}

// A receipt cut short (a full disk) fails that open only: the log keeps its whole lines, so the
// chain still verifies and the next open works.
TEST(VaultRetention, AReceiptCutShortFailsOnlyItsOwnOpen) {
  TempHome home;
  ASSERT_TRUE(Vault::open(home.root));
  const auto before = lines_of(home.log());
  {
    test_support::FileSizeLimit limit(fs::file_size(home.log()) + 16);
    ASSERT_TRUE(limit.active());
    auto cut = Vault::open(home.root);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "persist model exchange retention receipt " + home.log().string() + ": File too large");
  }
  EXPECT_EQ(lines_of(home.log()), before);
  ASSERT_TRUE(Vault::open(home.root));
  const auto after = lines_of(home.log());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  auto second = read_retention_line(after[1]);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->previousReceiptDigest, read_retention_line(before[0])->receiptDigest);
}

// A receipt a crash cut short (the process killed mid-write) is set aside as the session stores set
// theirs: the open that finds it goes on, its own receipt follows the last whole one, and the torn bytes
// are kept beside the log. A torn line cut inside a character is no different.
TEST(VaultRetention, AReceiptTornByACrashIsSetAsideAndTheChainGoesOn) {
  for (const bool inside_a_character : {false, true}) {
    SCOPED_TRACE(inside_a_character);
    TempHome home;
    ASSERT_TRUE(Vault::open(home.root));
    ASSERT_TRUE(Vault::open(home.root));
    const auto before = lines_of(home.log());
    const std::string torn = before[1].substr(0, 60) + (inside_a_character ? "\xE2\x9C" : "");
    { std::ofstream(home.log(), std::ios::binary | std::ios::app) << torn; }

    auto reopened = Vault::open(home.root);
    ASSERT_TRUE(reopened) << reopened.error();
    expect_chained_on_past(home, before, torn);
    ASSERT_TRUE(Vault::open(home.root)) << "and every later open";
  }
}

TEST(VaultRetention, ExpiredSessionFilesAreRemovedAndListedSorted) {
  TempHome home;
  auto vault = Vault::open_with_retention(home.root, 100s);
  ASSERT_TRUE(vault);
  auto& v = **vault;
  const auto now = std::chrono::system_clock::now();
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  for (const auto& name : {c, a, b, d, e}) write_file(home.dir() / (name + ".vault"), "x");
  ::chmod(home.dir().c_str(), 0700);
  set_mtime(home.dir() / (c + ".vault"), now - 100s);  // exactly the period: removed
  set_mtime(home.dir() / (a + ".vault"), now - 500s);
  set_mtime(home.dir() / (b + ".vault"), now - 101s);
  set_mtime(home.dir() / (d + ".vault"), now - 100s + 1ns);  // a nanosecond younger: kept
  set_mtime(home.dir() / (e + ".vault"), now + 50s);         // in the future: kept
  write_file(home.dir() / "OLD.VAULT", "x");
  set_mtime(home.dir() / "OLD.VAULT", now - 1000s);
  fs::create_directory(home.dir() / "folder.vault");

  // A session with an open exchange is never pruned.
  auto open_id =
      v.begin_request(kernel::model::ExchangeContext::standalone("busy", "m"), {"a", "POST", "c", "t", "{}"});
  ASSERT_TRUE(open_id);
  set_mtime(v.session_vault_path("busy"), now - 1000s);

  const std::size_t before = lines_of(home.log()).size();
  auto receipt = v.prune_expired_at(now);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->scannedFiles, 6u);
  EXPECT_EQ(receipt->removedFiles, 3u);
  EXPECT_EQ(receipt->retainedFiles, 3u);
  EXPECT_EQ(receipt->removedFileDigests, (std::vector<std::string>{a, b, c}));
  EXPECT_FALSE(fs::exists(home.dir() / (a + ".vault")));
  EXPECT_TRUE(fs::exists(home.dir() / (d + ".vault")));
  EXPECT_TRUE(fs::exists(home.dir() / (e + ".vault")));
  EXPECT_TRUE(fs::exists(home.dir() / "OLD.VAULT"));
  EXPECT_TRUE(fs::exists(v.session_vault_path("busy")));
  const auto lines = lines_of(home.log());
  ASSERT_EQ(lines.size(), before + 1);
  auto last = read_retention_line(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->receipt, *receipt);
  EXPECT_EQ(last->retentionTtlSecs, 100u);
  EXPECT_EQ(last->previousReceiptDigest, read_retention_line(lines[lines.size() - 2])->receiptDigest);
}

}  // namespace
}  // namespace mirvak::adapters::vault
