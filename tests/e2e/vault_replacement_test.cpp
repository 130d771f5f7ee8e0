// The model-exchange vault's key, folders and receipt log gone or changed, as `mirvak run` with exchange
// capture meets them: where the home shows they were there, nothing is made anew in silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class VaultReplacement : public ReplFixture {
 protected:
  void SetUp() override {
    ReplFixture::SetUp();
    root.write(".mirvak/config.toml", read_file(home / "config.toml") + "diagnostic_exchange_capture = true\n", 0600);
  }

  ProgramResult run(const std::string& prompt) {
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    server.push(test_support::streamed_text_answer("Answered."));
    return run_program({"run", prompt}, opts);
  }

  // A home whose vault holds one run's session file and receipt, made anew for each case.
  void fresh_vault() {
    fs::remove_all(home / "secrets");
    fs::remove_all(home / "private");
    fs::remove_all(home / "sessions");
    const auto r = run("first");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(key));
    ASSERT_TRUE(fs::exists(log));
    ASSERT_FALSE(session_files().empty());
  }

  std::vector<fs::path> session_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault, ec)) {
      if (e.path().extension() == ".vault") out.push_back(e.path());
    }
    return out;
  }

  fs::path key = home / "secrets" / "model-exchange-v1.key";
  fs::path vault = home / "private" / "model-exchanges";
  fs::path log = vault / "retention-receipts.jsonl";
};

// A key gone or changed beside the session files it sealed would leave them unreadable for good: the run
// stops before it makes a new key, naming the key and the vault's folder; moved aside as the text of a
// workflow request says, the folder begins again with a new key.
TEST_F(VaultReplacement, AKeyGoneOrChangedBesideWhatItSealedStopsTheRun) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool changed;  // the key is there, another one
  };
  const std::vector<Case> cases = {
      {"the key deleted", [&] { fs::remove(key); }, false},
      {"the secrets folder deleted", [&] { fs::remove_all(home / "secrets"); }, false},
      {"the secrets folder emptied", [&] { fs::remove(key); }, false},
      {"one hex letter of the key changed",
       [&] {
         std::string digits = read_file(key);
         digits[10] = digits[10] == 'a' ? 'b' : 'a';
         root.write(fs::relative(key, root.path()).string(), digits, 0600);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_vault();
    c.damage();
    const std::string held = c.changed ? read_file(key) : std::string();
    const auto r = run("second");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string told = c.changed ? "model exchange key " + key.string() + " opens none of the session files in " +
                                             vault.string() + ": it is not the key they were sealed with"
                                       : "model exchange key " + key.string() + " is missing, and " + vault.string() +
                                             " holds session files sealed with it";
    EXPECT_NE(r.err.find("model exchange vault: " + told + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(key), c.changed) << "no new key";
    if (c.changed) {
      EXPECT_EQ(read_file(key), held);
    }

    fs::rename(vault, root.path() / "vault-aside");
    const auto again = run("third");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(fs::exists(key));
    fs::remove_all(root.path() / "vault-aside");
  }
}

// The receipt log or the vault's folder gone or emptied beside a key made before them cuts the receipt
// chain: the run says so, naming the log, before a new chain begins; the next run says nothing. A key gone
// when only the log shows the vault was used is told before a new one is made.
TEST_F(VaultReplacement, AReceiptChainOrKeyBegunAgainIsToldOnce) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string told;  // after "[mirvak] "
  };
  const std::string chain_gone = ", though the vault's key " + key.string() +
                                 " was made before it: the receipts kept there are gone, and a new "
                                 "chain begins\n";
  const std::vector<Case> cases = {
      {"the log deleted", [&] { fs::remove(log); }, log.string() + " is missing" + chain_gone},
      {"the log emptied", [&] { root.write(fs::relative(log, root.path()).string(), "", 0600); },
       log.string() + " is empty" + chain_gone},
      {"the vault's folder deleted", [&] { fs::remove_all(vault); }, log.string() + " is missing" + chain_gone},
      {"the vault's folder emptied",
       [&] {
         for (const auto& e : fs::directory_iterator(vault)) fs::remove_all(e.path());
       },
       log.string() + " is missing" + chain_gone},
      {"the private folder deleted", [&] { fs::remove_all(home / "private"); },
       log.string() + " is missing" + chain_gone},
      {"the key deleted, its session files gone",
       [&] {
         fs::remove(key);
         for (const auto& file : session_files()) fs::remove(file);
       },
       "model exchange key " + key.string() + " was missing, though " + log.string() +
           " records earlier opens of the vault: a new key is made\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_vault();
    c.damage();
    const auto r = run("second");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[mirvak] " + c.told), std::string::npos) << r.err;
    const auto next = run("third");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("[mirvak] model exchange"), std::string::npos) << next.err;
    EXPECT_EQ(next.err.find("[mirvak] " + log.string()), std::string::npos) << next.err;
  }
}

// A receipt log whose one line is junk without a line end is no write a crash cut short: it is set aside
// as a line that is no receipt, and never called an interrupted write.
TEST_F(VaultReplacement, AOneLineJunkReceiptLogIsSetAsideAsNoReceipt) {
  fresh_vault();
  const std::string junk = "not a receipt at all";
  root.write(fs::relative(log, root.path()).string(), junk, 0600);
  const auto r = run("second");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] " + log.string() + ": set aside line 1 (" + std::to_string(junk.size()) +
                       " bytes), which is no receipt: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("interrupted write"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(fs::path(log) += ".torn"), junk + "\n");
  EXPECT_NE(read_file(log).find(R"("previousReceiptDigest":null)"), std::string::npos);
}

// A receipt log zero-filled at its length (its blocks lost under a crash) holds not one receipt: it is told
// by its file as zero-filled, set aside whole, and a new chain begins; never called an incomplete last line
// left by an interrupted write. Zeros after a whole receipt are such a last line, and still told so.
TEST_F(VaultReplacement, AZeroFilledReceiptLogIsToldAsZeroFilled) {
  struct Case {
    const char* name;
    bool keeps_first;  // the first receipt stays, zeros after it
  };
  for (const Case& c : {Case{"the whole log zero-filled", false}, Case{"zeros after a whole receipt", true}}) {
    SCOPED_TRACE(c.name);
    fresh_vault();
    const std::string first = read_file(log);
    const std::string zeros(c.keeps_first ? 300 : first.size(), '\0');
    root.write(fs::relative(log, root.path()).string(), (c.keeps_first ? first : std::string()) + zeros, 0600);
    const fs::path side = fs::path(log) += ".torn";
    const auto r = run("second");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string zero_filled = "[mirvak] " + log.string() + ": zero-filled (" + std::to_string(zeros.size()) +
                                    " bytes), no receipt is left in it: set aside as " + side.string() +
                                    "; the receipts kept there are gone, and a new chain begins\n";
    if (c.keeps_first) {
      EXPECT_EQ(r.err.find("zero-filled"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("[mirvak] " + log.string() + ": set aside an incomplete last line (300 bytes) left by an "
                           "interrupted write\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(read_file(log).starts_with(first));
    } else {
      EXPECT_NE(r.err.find(zero_filled), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("interrupted write"), std::string::npos) << r.err;
      EXPECT_NE(read_file(log).find(R"("previousReceiptDigest":null)"), std::string::npos);
    }
    EXPECT_EQ(read_file(side), zeros + "\n");
    const auto next = run("third");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("[mirvak] " + log.string()), std::string::npos) << next.err;
    fs::remove(side);
  }
}

}  // namespace
}  // namespace mirvak::e2e
