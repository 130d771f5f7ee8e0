// Vault retention: deleting expired session files and the hash-chained receipt log.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <sys/stat.h>

#include "adapters/vault/model_exchange_vault.hpp"
#include "adapters/vault/private_files.hpp"
#include "adapters/vault/retention_receipt.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::adapters::vault {

namespace fs = std::filesystem;

namespace {

// 256 MiB, that is 268435456 bytes. read_private_file refuses a longer log, which fails both
// check_retention_log and prune_expired_at.
constexpr std::size_t kMaxLogBytes = std::size_t{256} << 20;
constexpr std::string_view kLogName = "retention-receipts.jsonl";

// Whole milliseconds since the epoch, cut and not rounded: 1.2345 s gives s = 1 and nanos =
// 234500000, hence 1000 + 234 = 1234. A time before the epoch gives 0, because the unsigned casts
// below would turn a negative count into a huge one.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The milliseconds part adds at most 999, so this bound keeps s * 1000 + 999 within 64 bits; a
  // larger s is pinned to the maximum and does not wrap.
  if (s > (kMax - 999) / 1000) return kMax;
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

// Whole lines of the log that are no receipt are set aside as a torn line is: copied to the private
// side file "<log>.torn", then the log is replaced by its text without them, so that every later open
// reads a chain and no line is lost. Runs under the vault's lock: nobody appends meanwhile.
std::expected<void, std::string> set_aside_junk(const fs::path& log, std::string_view text,
                                                const std::vector<detail::NumberedLine>& junk) {
  // The junk lines must come in file order, as one pass cuts the text at them. For "A\nxx\nB\n"
  // with junk "xx", start is 2 and end is 5: "A\n" and then "B\n" go to kept, "xx\n" goes to
  // moved.
  fs::path side = log;
  side += ".torn";
  std::string moved;
  std::string kept;
  std::size_t from = 0;
  for (const auto& line : junk) {
    const auto start = static_cast<std::size_t>(line.text.data() - text.data());
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    kept.append(text.substr(from, start - from));
    moved.append(text.substr(start, end - start));
    // Only the log's last line can lack its line feed. It gets one here so that the next text
    // appended to the side file starts on a line of its own.
    if (lf == std::string_view::npos) moved += '\n';
    from = end;
  }
  kept.append(text.substr(from));
  // The side file is written and flushed before the log is replaced. A crash between the two
  // leaves the lines in both files, and the next run copies them again; the other order could lose
  // them.
  if (auto appended = append_private_file(side, moved, "open " + side.string(), "persist " + side.string(), nullptr);
      !appended) {
    return std::unexpected("set aside model exchange retention log lines: " + appended.error());
  }
  if (auto replaced = kernel::util::write_private_file_atomic(log, kept); !replaced) {
    return std::unexpected("set aside model exchange retention log lines: replace " + log.string() + ": " +
                           (replaced.error().code ? replaced.error().code.message() : replaced.error().cause));
  }
  // Told only once both files are written. Each line is read again just to get the reason for its
  // refusal.
  for (const auto& line : junk) {
    const auto why = read_retention_line(line.text);
    kernel::ports::write_stderr_notice("[mirvak] " + log.string() + ": set aside line " + std::to_string(line.number) +
                                       " (" + std::to_string(line.text.size()) + " bytes), which is no receipt: " +
                                       (why ? std::string("unreadable") : why.error()) + "\n");
  }
  return {};
}

// A log of nothing but zero bytes (its blocks lost under a crash, as some file systems leave them) is no
// write cut short: not one receipt is left in it. It is set aside whole, as "<log>.torn", and told as
// what it is, so that a new chain begins from an empty log.
std::expected<void, std::string> set_aside_zero_filled(const fs::path& log, std::string_view text) {
  // The same order as in set_aside_junk: copy first, then empty the log. The added line feed keeps
  // lines set aside later from running into the zeros.
  fs::path side = log;
  side += ".torn";
  std::string moved(text);
  moved += '\n';
  if (auto appended = append_private_file(side, moved, "open " + side.string(), "persist " + side.string(), nullptr);
      !appended) {
    return std::unexpected("set aside model exchange retention log: " + appended.error());
  }
  if (auto replaced = kernel::util::write_private_file_atomic(log, ""); !replaced) {
    return std::unexpected("set aside model exchange retention log: replace " + log.string() + ": " +
                           (replaced.error().code ? replaced.error().code.message() : replaced.error().cause));
  }
  kernel::ports::write_stderr_notice("[mirvak] " + log.string() + ": zero-filled (" + std::to_string(text.size()) +
                                     " bytes), no receipt is left in it: set aside as " + side.string() +
                                     "; the receipts kept there are gone, and a new chain begins\n");
  return {};
}

// An empty text is not zero-filled: a log that holds no receipt yet has nothing to set aside. One
// other byte, such as a line feed, also makes it false.
bool is_zero_filled(std::string_view text) {
  return !text.empty() && text.find_first_not_of('\0') == std::string_view::npos;
}

// The log's text and its checked chain; none when the log vanished before it was read.
struct ReadLog {
  std::string text;
  RetentionLog chain;
};

std::expected<std::optional<ReadLog>, std::string> read_retention_log(const fs::path& log) {
  if (auto checked = check_private_file(log); !checked) return std::unexpected(checked.error());
  auto text = read_private_file(log, kMaxLogBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<ReadLog>();
  auto chain = verify_retention_log(**text);
  if (!chain) return std::unexpected("verify " + log.string() + ": " + chain.error());
  return std::optional<ReadLog>(ReadLog{std::move(**text), std::move(*chain)});
}

}  // namespace

fs::path EncryptedModelExchangeVault::retention_log_path(const fs::path& root) {
  return root / "private" / "model-exchanges" / kLogName;
}

// Reads and verifies without changing anything. Junk lines do not fail it, since
// verify_retention_log hands them back as part of a good result; a broken chain does.
std::expected<void, std::string> EncryptedModelExchangeVault::check_retention_log(const fs::path& root) {
  const fs::path log = retention_log_path(root);
  // Whatever stands at the path, a link included, is what the open will have to read and append to.
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto read = read_retention_log(log);
  if (!read) return std::unexpected(read.error());
  return {};
}

// The order matters: collect the open sessions' files, delete the expired ones, flush the folder,
// then append the receipt, which so names only files already gone. A run that gets that far
// appends a receipt even when nothing had expired.
std::expected<VaultRetentionReceipt, std::string> EncryptedModelExchangeVault::prune_expired_at(
    std::chrono::system_clock::time_point now) {
  // Held to the end, so two runs cannot both read the same last digest and append receipts that
  // link to it. exchange_mutex_ is taken inside it, and only while the paths are collected.
  std::lock_guard retention_lock(retention_mutex_);
  std::set<fs::path> busy;
  {
    std::lock_guard lock(exchange_mutex_);
    for (const auto& [id, session] : open_exchanges_) busy.insert(session_vault_path(session));
  }

  VaultRetentionReceipt receipt;
  std::error_code ec;
  fs::directory_iterator it(directory_, ec);
  if (ec) return std::unexpected("read model exchange vault directory: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read model exchange vault entry: " + ec.message());
    const fs::path path = it->path();
    if (path.extension() != ".vault") continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;  // follows a link to a file
    if (receipt.scannedFiles != std::numeric_limits<std::uint32_t>::max()) ++receipt.scannedFiles;
    if (busy.contains(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected("inspect model exchange vault entry: " + system_error_text(errno));
    }
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future counts as age zero and does not go negative. With a
    // retention of 3600 s, an age of 3599 s keeps the file and one of exactly 3600 s deletes it.
    const auto age = modified > now ? std::chrono::system_clock::duration::zero() : now - modified;
    if (age < retention_) continue;
    std::string name = kernel::text::utf8_lossy(path.filename().string());
    // The extension test above guarantees the six bytes to cut: "ab12.vault" has 10 and becomes
    // "ab12".
    name.resize(name.size() - std::string_view(".vault").size());
    // remove() gives false without an error when the file was already gone; that counts as removed
    // too.
    if (!fs::remove(path, ec) && ec) return std::unexpected("remove expired model exchange vault: " + ec.message());
    receipt.removedFileDigests.push_back(std::move(name));
    if (receipt.removedFiles != std::numeric_limits<std::uint32_t>::max()) ++receipt.removedFiles;
  }
  // Directory order is unspecified; sorting makes the recorded list, and with it the digest,
  // independent of it.
  std::sort(receipt.removedFileDigests.begin(), receipt.removedFileDigests.end());
  receipt.retainedFiles =
      receipt.scannedFiles >= receipt.removedFiles ? receipt.scannedFiles - receipt.removedFiles : 0;
  if (!receipt.removedFileDigests.empty()) {
    if (auto synced = sync_directory(directory_); !synced) {
      return std::unexpected("sync model exchange vault directory: " + synced.error());
    }
  }

  const fs::path log = directory_ / kLogName;
  std::optional<std::string> previous;
  struct stat log_st {};
  if (::stat(log.c_str(), &log_st) == 0) {
    auto read = read_retention_log(log);
    if (!read) return std::unexpected(read.error());
    // The log was there a moment ago, so this fails and does not start a second chain with no link
    // to the first.
    if (!*read) return std::unexpected("model exchange retention log " + log.string() + " disappeared during read");
    if (is_zero_filled((*read)->text)) {
      if (auto set_aside = set_aside_zero_filled(log, (*read)->text); !set_aside) {
        return std::unexpected(set_aside.error());
      }
    } else if (!(*read)->chain.junk.empty()) {
      if (auto set_aside = set_aside_junk(log, (*read)->text, (*read)->chain.junk); !set_aside) {
        return std::unexpected(set_aside.error());
      }
    }
    // Junk is outside the chain, so this is the digest of the last real receipt; after a
    // zero-filled log it is empty.
    previous = std::move((*read)->chain.last_digest);
  }

  DurableVaultRetentionReceipt line;
  line.schemaVersion = 1;
  line.operationId = kernel::util::random_uuid_v4();
  line.recordedAtUnixMs = unix_millis(now);
  line.retentionTtlSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(retention_).count());
  line.previousReceiptDigest = std::move(previous);
  line.receipt = receipt;
  // Comes after every other member is set, the link to the previous receipt included, because the
  // digest covers them all.
  auto digest = compute_receipt_digest(line);
  if (!digest) return std::unexpected(digest.error());
  line.receiptDigest = std::move(*digest);
  auto text = write_retention_line(line);
  if (!text) return std::unexpected(text.error());
  // verify_retention_log passes over a torn last line without listing it as junk. Giving
  // reads_as_retention_line here gets that line set aside, so the receipt is not glued onto it.
  if (auto appended = append_private_file(log, *text, "open model exchange retention log " + log.string(),
                                          "persist model exchange retention receipt " + log.string(),
                                          reads_as_retention_line);
      !appended) {
    return std::unexpected(appended.error());
  }
  return receipt;
}

}  // namespace mirvak::adapters::vault
