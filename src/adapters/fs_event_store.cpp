// Event log on POSIX files: one write and fsync per append or batch, the file kept open between them
// while nothing else touches it, on the blocking pool when there is one; the whole log re-hashed on
// open.
#include "adapters/fs_event_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "audit/hash_chain.hpp"
#include "audit/timestamp.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::last_os_text;
using kernel::model::CoreEvent;
using kernel::ports::EventStoreError;

constexpr std::size_t kFeedCapacity = 64;

bool reads_as_envelope(std::string_view line) { return kernel::model::envelope_from_json(line).has_value(); }

// The whole log as text; nothing when it is absent.
std::expected<std::optional<std::string>, EventStoreError> read_log(const fs::path& path) {
  auto fd = detail::open_read(path);
  if (!fd) {
    if (fd.error().missing()) return std::nullopt;
    return std::unexpected(EventStoreError::io(std::move(fd.error().text)));
  }
  std::string text;
  if (!detail::read_all(fd->get(), text)) return std::unexpected(EventStoreError::io(last_os_text()));
  if (!kernel::text::is_valid_utf8(detail::committed_store_text(text, reads_as_envelope))) {
    return std::unexpected(EventStoreError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

// The event as the log will hold it. Text that is not UTF-8 cannot be stored as JSON; such an
// event is stored (and sealed) with U+FFFD in its place, as the log will read it back.
std::expected<CoreEvent, EventStoreError> storable(CoreEvent event) {
  if (kernel::json::to_json(event)) return event;
  auto fixed = kernel::json::from_json<CoreEvent>(kernel::json::to_json_lossy(event));
  if (!fixed) return std::unexpected(EventStoreError::io("encode event: " + fixed.error().message));
  return std::move(*fixed);
}

}  // namespace

namespace {

constexpr std::size_t kVerifyChunk = 1 << 20;

// An envelope line in the layout the store writes, {"offset":N,"ts":"T","event":{...},"prev_hash":"P",
// "hash":"H"}, cut into its parts as the bytes stand: the event is not read.
struct LineAsWritten {
  std::uint64_t offset = 0;
  std::string_view ts;
  std::string_view event;
  std::string_view prev_hash;
  std::string_view hash;
};

// None for a line in any other layout (other members, white space, escapes in the time stamp or the
// hashes, an offset not written as plain digits): such a line is read whole.
std::optional<LineAsWritten> split_as_written(std::string_view line) {
  constexpr std::string_view kHead = "{\"offset\":";
  constexpr std::string_view kTs = ",\"ts\":\"";
  constexpr std::string_view kEvent = "\",\"event\":";
  constexpr std::string_view kPrev = ",\"prev_hash\":\"";
  constexpr std::string_view kHash = "\",\"hash\":\"";
  constexpr std::string_view kTail = "\"}";
  constexpr std::size_t kHex = 64;
  constexpr std::size_t kSuffix = kPrev.size() + kHex + kHash.size() + kHex + kTail.size();
  if (!line.starts_with(kHead)) return std::nullopt;
  std::string_view rest = line.substr(kHead.size());
  LineAsWritten out;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
    if (out.offset > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out.offset = out.offset * 10 + digit;
  }
  if (digits == 0 || (digits > 1 && rest.front() == '0')) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(kTs)) return std::nullopt;
  rest.remove_prefix(kTs.size());
  const std::size_t ts_end = rest.find('"');
  if (ts_end == std::string_view::npos) return std::nullopt;
  out.ts = rest.substr(0, ts_end);
  for (const char c : out.ts) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  rest.remove_prefix(ts_end);
  if (!rest.starts_with(kEvent) || rest.size() < kEvent.size() + kSuffix + 2) return std::nullopt;
  rest.remove_prefix(kEvent.size());
  out.event = rest.substr(0, rest.size() - kSuffix);
  if (out.event.front() != '{' || out.event.back() != '}') return std::nullopt;
  std::string_view suffix = rest.substr(out.event.size());
  if (!suffix.starts_with(kPrev)) return std::nullopt;
  out.prev_hash = suffix.substr(kPrev.size(), kHex);
  suffix.remove_prefix(kPrev.size() + kHex);
  if (!suffix.starts_with(kHash)) return std::nullopt;
  out.hash = suffix.substr(kHash.size(), kHex);
  if (suffix.substr(kHash.size() + kHex) != kTail) return std::nullopt;
  return out;
}

// Follows the chain one line at a time. The first break is kept, and the caller reads on: text that
// is not UTF-8 anywhere in the log outranks a break, as it did when the log was checked whole first.
class ChainWalk {
 public:
  explicit ChainWalk(ChainTip& tip) : tip_(tip) {}

  void line(std::string_view text) {
    if (broken_ || kernel::text::is_blank(text)) return;
    const std::uint64_t expected = tip_.next_offset;
    // A line written with its event in canonical form is checked over its own bytes, and its event
    // must read as one this program knows (a newer program's kind does not); any other line (or one
    // that does not check that way) is read whole, and its verdict is the reading's.
    if (const auto written = split_as_written(text);
        written && written->offset == expected && written->prev_hash == tip_.tip &&
        audit::envelope_hash_of_json(written->offset, written->ts, written->event, written->prev_hash) ==
            written->hash &&
        kernel::json::from_json_direct<CoreEvent>(written->event).has_value()) {
      tip_.tip = std::string(written->hash);
      tip_.next_offset = expected == std::numeric_limits<std::uint64_t>::max() ? expected : expected + 1;
      return;
    }
    auto envelope = kernel::model::envelope_from_json(text);
    if (!envelope) {
      broken_ = EventStoreError::chain_broken(expected, "malformed envelope: " + envelope.error().message);
      return;
    }
    if (envelope->offset != expected) {
      broken_ = EventStoreError::chain_broken(
          expected, "expected offset " + std::to_string(expected) + ", got " + std::to_string(envelope->offset));
      return;
    }
    if (envelope->prev_hash != tip_.tip) {
      broken_ = EventStoreError::chain_broken(
          expected, "prev_hash mismatch: expected " + tip_.tip + ", got " + envelope->prev_hash);
      return;
    }
    const std::string hash = audit::envelope_hash(envelope->offset, envelope->ts, envelope->event, envelope->prev_hash);
    if (hash != envelope->hash) {
      broken_ = EventStoreError::chain_broken(expected, "hash mismatch at line " + std::to_string(expected));
      return;
    }
    tip_.tip = std::move(envelope->hash);
    tip_.next_offset =
        envelope->offset == std::numeric_limits<std::uint64_t>::max() ? envelope->offset : envelope->offset + 1;
  }

  [[nodiscard]] const std::optional<EventStoreError>& broken() const { return broken_; }

 private:
  ChainTip& tip_;
  std::optional<EventStoreError> broken_;
};

}  // namespace

// The log is read in pieces and each piece verified while it is still in the cache: reading a long
// log whole first and then walking it cost more than the hashing.
std::expected<ChainTip, EventStoreError> read_tip(const fs::path& path) {
  ChainTip tip{std::string(audit::kGenesisHash), 1};
  auto fd = detail::open_read(path);
  if (!fd) {
    if (fd.error().missing()) return tip;
    return std::unexpected(EventStoreError::io(std::move(fd.error().text)));
  }
  ChainWalk walk(tip);
  bool valid_utf8 = true;
  auto rest = detail::read_whole_lines(fd->get(), kVerifyChunk, [&](std::string_view whole) {
    // A line end never falls inside a UTF-8 sequence, so checking piece by piece checks the whole.
    if (valid_utf8 && !kernel::text::is_valid_utf8(whole)) valid_utf8 = false;
    if (valid_utf8 && !walk.broken()) {
      for (const auto line : kernel::text::split_lines(whole)) walk.line(line);
    }
  });
  if (!rest) return std::unexpected(EventStoreError::io(detail::os_text(rest.error())));
  // What is left is a last line without its line end, or nothing once a torn write is left out.
  const auto last = detail::unterminated_last_line(*rest, reads_as_envelope);
  if (!last.empty()) {
    if (!kernel::text::is_valid_utf8(last)) valid_utf8 = false;
    if (valid_utf8 && !kernel::text::is_blank(last)) walk.line(last);
  }
  if (!valid_utf8) return std::unexpected(EventStoreError::io("stream did not contain valid UTF-8"));
  if (walk.broken()) return std::unexpected(*walk.broken());
  return tip;
}

struct FsEventStore::Chain {
  std::mutex mutex;
  ChainTip tip;
  /// The log as the last append left it, kept open for the next one (see `ready_log`).
  detail::Fd log;
  dev_t device = 0;
  ino_t inode = 0;
  off_t end = 0;
};

namespace {

using AppendResults = std::vector<kernel::ports::EventStoreResult<kernel::model::Envelope>>;

// A batch handed to the blocking pool.
struct PooledAppend {
  std::vector<CoreEvent> events;
  std::atomic<bool> claimed{false};
};

// An event ready for sealing: its place in the caller's list (where the event stays) and its time
// stamp.
struct PendingLine {
  std::size_t index = 0;
  std::string ts;
};

// Lines sealed one after another from a tip, and the tip after the last of them. Their envelopes wait
// in the caller's result slots, which are given errors if the lines do not reach the log. Envelopes
// are large records: a batch keeps no second list of them.
struct SealedLines {
  std::string bytes;
  std::vector<std::size_t> indices;
  ChainTip tip;
};

// An event whose envelope cannot be written gets its error in `results` and leaves the tip alone.
SealedLines seal_lines(ChainTip tip, std::span<const PendingLine> lines, std::span<const CoreEvent> events,
                       AppendResults& results) {
  SealedLines out;
  out.indices.reserve(lines.size());
  for (const auto& line : lines) {
    auto envelope = audit::seal(tip.next_offset, line.ts, events[line.index], tip.tip);
    auto json = kernel::json::to_json(envelope);
    if (!json) {
      results[line.index] = std::unexpected(
          EventStoreError::io("audit envelopes contain only serializable CoreEvent fields: " + json.error().message));
      continue;
    }
    out.bytes += *json;
    out.bytes += '\n';
    tip.tip = envelope.hash;
    if (tip.next_offset != std::numeric_limits<std::uint64_t>::max()) ++tip.next_offset;
    results[line.index] = std::move(envelope);
    out.indices.push_back(line.index);
  }
  out.tip = std::move(tip);
  return out;
}

// The log, open for appending, under the chain's mutex. The file the last append left open is used
// again while the path still names it with the length and mode that append left: nothing else can
// have written to it or torn its tail since. Otherwise (replaced, removed, grown, mode changed) it
// is opened, protected and its tail settled afresh.
std::expected<int, EventStoreError> ready_log(const fs::path& path, FsEventStore::Chain& chain) {
  if (chain.log.valid()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == chain.device && st.st_ino == chain.inode &&
        st.st_size == chain.end && (st.st_mode & 07777) == 0600) {
      return chain.log.get();
    }
    chain.log.reset();
  }
  auto opened = detail::open_append(path);
  if (!opened) return std::unexpected(EventStoreError::io("open: " + opened.error()));
  detail::Fd fd = std::move(*opened);
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(EventStoreError::io("protect: " + last_os_text()));
  // A line cut short by an earlier crash or failed write is set aside, never glued onto.
  if (auto settled = detail::settle_tail(fd.get(), path, reads_as_envelope); !settled) {
    return std::unexpected(EventStoreError::io("write: " + settled.error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    chain.device = st.st_dev;
    chain.inode = st.st_ino;
    chain.end = st.st_size;
    chain.log = std::move(fd);
    return chain.log.get();
  }
  chain.log = std::move(fd);
  chain.end = -1;  // unknown: the next append opens the log again
  return chain.log.get();
}

// Writes and syncs the sealed lines at the end of the log; the chain moves on only once they are
// durable. On failure the file is cut back to its last whole line and the chain does not move, so
// the next envelope links to the last one actually in the log.
std::expected<void, EventStoreError> write_sealed(int fd, SealedLines& sealed, FsEventStore::Chain& chain) {
  if (sealed.indices.empty()) return {};
  if (auto appended = detail::append_or_cut_back(fd, sealed.bytes); !appended) {
    return std::unexpected(EventStoreError::io(std::string(appended.error().step) + ": " + appended.error().text));
  }
  if (chain.end >= 0) chain.end += static_cast<off_t>(sealed.bytes.size());
  chain.tip = std::move(sealed.tip);
  return {};
}

// The file work of appending `events` in order, under the chain's mutex: one write and one sync for
// all of them.
AppendResults append_events(const fs::path& path, FsEventStore::Chain& chain, std::vector<CoreEvent> events) {
  // Every slot is set below; an error is far cheaper to put in place than an empty envelope.
  AppendResults results(events.size(), std::unexpected(EventStoreError::io("not appended")));
  std::vector<PendingLine> pending;
  pending.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string ts = audit::rfc3339_utc(std::chrono::system_clock::now());
    auto event = storable(std::move(events[i]));
    if (!event) {
      results[i] = std::unexpected(event.error());
      continue;
    }
    events[i] = std::move(*event);
    pending.push_back(PendingLine{i, std::move(ts)});
  }
  if (pending.empty()) return results;

  std::lock_guard lock(chain.mutex);
  auto fail_all = [&](const EventStoreError& error) {
    for (const auto& line : pending) results[line.index] = std::unexpected(error);
    return results;
  };
  auto fd = ready_log(path, chain);
  if (!fd) {
    chain.log.reset();
    return fail_all(fd.error());
  }
  auto sealed = seal_lines(chain.tip, pending, events, results);
  auto written = write_sealed(*fd, sealed, chain);
  if (written) return results;
  if (sealed.indices.size() == 1) {
    results[sealed.indices.front()] = std::unexpected(written.error());
    return results;
  }
  // The lines did not go in together (a full disk, a size limit): one by one, each event gets what
  // an append of its own would have given. Those that could not be sealed keep their error.
  auto next_sealed = sealed.indices.begin();
  for (const auto& line : pending) {
    if (next_sealed == sealed.indices.end() || *next_sealed != line.index) continue;
    ++next_sealed;
    auto one = seal_lines(chain.tip, std::span(&line, 1), events, results);
    if (auto alone = write_sealed(*fd, one, chain); !alone) {
      results[line.index] = std::unexpected(alone.error());
    }
  }
  return results;
}

}  // namespace

FsEventStore::FsEventStore(fs::path folder, ChainTip tip, std::optional<kernel::async::BlockingHandle> pool)
    : folder_(std::move(folder)),
      path_(folder_ / "log.jsonl"),
      feed_(kernel::async::make_broadcast<kernel::model::Envelope>(kFeedCapacity).first),
      chain_(std::make_shared<Chain>()),
      pool_(std::move(pool)) {
  chain_->tip = std::move(tip);
}

std::expected<std::unique_ptr<FsEventStore>, EventStoreError> FsEventStore::open(
    const fs::path& folder, std::optional<kernel::async::BlockingHandle> pool) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(EventStoreError::io(ec.message()));
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(EventStoreError::io("protect " + folder.string() + ": " + last_os_text()));
  }
  const fs::path log = folder / "log.jsonl";
  // Only the log itself: a link in its place is refused when it is read, never given another's mode.
  struct stat st {};
  if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(log.c_str(), 0600) != 0) {
    return std::unexpected(EventStoreError::io("protect " + log.string() + ": " + last_os_text()));
  }
  auto tip = read_tip(log);
  if (!tip) return std::unexpected(tip.error());
  return std::unique_ptr<FsEventStore>(new FsEventStore(folder, std::move(*tip), std::move(pool)));
}

ChainTip FsEventStore::tip() const {
  std::lock_guard lock(chain_->mutex);
  return chain_->tip;
}

boost::asio::awaitable<AppendResults> FsEventStore::append_and_publish(std::vector<CoreEvent> events) {
  AppendResults results;
  bool appended = false;
  if (pool_) {
    // The job holds what it writes, so an abandoned wait leaves it nothing dangling. Whoever claims
    // the events first writes them: the job, or this task when the wait ends before the job started
    // (a pool that shut down drops its jobs unrun).
    const std::size_t count = events.size();
    auto shared = std::make_shared<PooledAppend>();
    shared->events = std::move(events);
    auto job = [path = path_, chain = chain_, shared] {
      if (shared->claimed.exchange(true)) return AppendResults{};
      return append_events(path, *chain, std::move(shared->events));
    };
    try {
      auto running = kernel::async::run_blocking(*pool_, std::move(job));  // named before the co_await
      results = co_await std::move(running);
      appended = true;
    } catch (const boost::system::system_error&) {
      if (shared->claimed.exchange(true)) {
        // The job has the events and writes them; their outcome cannot reach this caller.
        results.assign(count, std::unexpected(EventStoreError::io("append abandoned")));
        appended = true;
      } else {
        events = std::move(shared->events);
      }
    }
  }
  if (!appended) results = append_events(path_, *chain_, std::move(events));
  if (feed_.receiver_count() > 0) {
    for (const auto& result : results) {
      if (result) feed_.send(*result);
    }
  }
  co_return results;
}

boost::asio::awaitable<kernel::ports::EventStoreResult<kernel::model::Envelope>> FsEventStore::append(CoreEvent given) {
  std::vector<CoreEvent> events;
  events.push_back(std::move(given));
  auto appending = append_and_publish(std::move(events));
  auto results = co_await std::move(appending);
  co_return std::move(results.front());
}

boost::asio::awaitable<AppendResults> FsEventStore::append_batch(std::vector<CoreEvent> events) {
  auto appending = append_and_publish(std::move(events));
  co_return co_await std::move(appending);
}

std::expected<std::vector<kernel::model::Envelope>, EventStoreError> FsEventStore::read_all() const {
  auto text = read_log(path_);
  if (!text) return std::unexpected(text.error());
  std::vector<kernel::model::Envelope> out;
  if (!*text) return out;
  auto lines = detail::split_store_lines(**text, reads_as_envelope);
  out.reserve(lines.lines.size());
  for (const auto& line : lines.lines) {
    auto envelope = kernel::model::envelope_from_json(line.text);
    if (!envelope) {
      return std::unexpected(EventStoreError::chain_broken(line.number, "malformed: " + envelope.error().message));
    }
    out.push_back(std::move(*envelope));
  }
  return out;
}

boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> FsEventStore::scan() {
  co_return read_all();
}

boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> FsEventStore::scan_from(
    std::uint64_t offset) {
  auto all = read_all();
  if (!all) co_return std::unexpected(all.error());
  std::erase_if(*all, [offset](const kernel::model::Envelope& e) { return e.offset < offset; });
  co_return std::move(*all);
}

kernel::async::BroadcastReceiver<kernel::model::Envelope> FsEventStore::subscribe() { return feed_.subscribe(); }

boost::asio::awaitable<kernel::ports::EventStoreResult<void>> FsEventStore::flush() {
  co_return kernel::ports::EventStoreResult<void>{};  // every append is already on disk
}

}  // namespace mirvak::adapters
