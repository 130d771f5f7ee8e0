// The event log on real files: sealing, verification on open, reading and the live feed.
#include "adapters/fs_event_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/model/envelope.hpp"
#include "audit/hash_chain.hpp"
#include "run_async.hpp"
#include "support/file_size_limit.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
namespace ev = kernel::model::events;
using kernel::model::CoreEvent;
using kernel::ports::EventStoreError;
using testing::run_async;
using testing::TempDir;

// Wraps a turn number and text as a `turn_input` event. The tests find the text again in the
// stored line as `content_preview`, so a distinct text per append lets them locate and edit one
// event.
CoreEvent input(std::uint32_t turn, std::string text) { return ev::TurnInput{turn, std::move(text)}; }

// Opens the store and appends "message 1" to "message N", so in a fresh folder the turn, the
// offset and the number in the text agree. The checks are `EXPECT` because gtest's `ASSERT` macros
// return without a value and cannot be used in a function that returns one. The caller owns the
// store, and a caller that keeps only `log_path()` drops it at the end of that statement.
std::unique_ptr<FsEventStore> open_with(const fs::path& folder, int appends) {
  auto store = FsEventStore::open(folder);
  EXPECT_TRUE(store) << store.error().to_string();
  for (int i = 1; i <= appends; ++i) {
    auto sealed = run_async((*store)->append(input(i, "message " + std::to_string(i))));
    EXPECT_TRUE(sealed) << sealed.error().to_string();
  }
  return std::move(*store);
}

// Returns only lines that end in a line feed: "a\nb" gives just "a", and an unfinished tail is
// dropped. Blank lines are kept, so an index plus one is the line number in the file.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::string text = read_text(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Ends every line, the last one too, with a line feed, so a log written here never has a torn tail
// unless the test cuts the file afterwards.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_text(path, text);
}

TEST(FsEventStore, NewLogStartsAtGenesis) {
  TempDir dir;
  auto store = open_with(dir.path() / "s", 0);
  // The tip pairs the hash the next envelope must link to with the offset it will get. Offsets
  // start at 1, so an empty log stands at the genesis hash and 1.
  EXPECT_EQ(store->tip(), (ChainTip{std::string(audit::kGenesisHash), 1}));
  // Opening makes the folder, here a subfolder that did not exist, but no log. The file appears
  // with the first append.
  EXPECT_FALSE(fs::exists(store->log_path()));
  EXPECT_EQ(mode_of(dir.path() / "s"), 0700u);

  auto first = run_async(store->append(input(1, "hi")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 1u);
  EXPECT_EQ(first->prev_hash, audit::kGenesisHash);
  EXPECT_EQ(mode_of(store->log_path()), 0600u);
  EXPECT_EQ(lines_of(store->log_path()).size(), 1u);
  // The line on disk is exactly the JSON text of the envelope that `append` returned, so either
  // one can stand for the other.
  EXPECT_EQ(lines_of(store->log_path())[0], kernel::model::to_json_text(*first));
}

TEST(FsEventStore, ReopenContinuesTheChain) {
  TempDir dir;
  std::string third_hash;
  {
    // The inner scope destroys the first store, so the tip seen after reopening can only come from
    // the file.
    auto store = open_with(dir.path(), 3);
    third_hash = store->tip().tip;
  }
  auto store = FsEventStore::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->tip(), (ChainTip{third_hash, 4}));
  auto fourth = run_async((*store)->append(input(4, "again")));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->offset, 4u);
  EXPECT_EQ(fourth->prev_hash, third_hash);
  // Opens the folder once more while the second store is still alive, which checks that the fourth
  // line, written after a reopen, links to the three before it.
  EXPECT_TRUE(FsEventStore::open(dir.path()));
}

TEST(FsEventStore, TamperingBreaksTheChainWhereItHappened) {
  TempDir dir;
  const fs::path log = open_with(dir.path(), 3)->log_path();
  const auto original = lines_of(log);

  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string error;
  };
  auto edited = original;
  // Both texts are 9 characters long and the JSON stays valid, so offset and link still fit and
  // only the hash can give the edit away.
  edited[1].replace(edited[1].find("message 2"), 9, "massage 2");
  auto deleted = original;
  deleted.erase(deleted.begin() + 1);
  auto garbled = original;
  garbled[2] = "not json";
  auto relinked = original;
  {
    // 13 is the length of `"prev_hash":"`, so `at` is the first character of the hash value. The
    // swap picks '1' for a '0' and '0' for anything else, so the character is sure to change.
    const auto at = relinked[1].find("\"prev_hash\":\"") + 13;
    relinked[1][at] = relinked[1][at] == '0' ? '1' : '0';
  }
  auto blank = original;
  // A line of nothing but spaces is skipped on open and does not use up an offset.
  blank.insert(blank.begin() + 1, "   ");
  auto extra = original;
  // Inserting at `size() - 1` puts the new field just before the closing brace of the envelope. A
  // field the envelope does not know is passed over, and the hash still checks without it.
  extra[0].insert(extra[0].size() - 1, ",\"note\":1");
  // The same envelopes written in other forms: read whole, they check as they always did.
  auto reordered = original;
  {
    const std::string turn = "\"turn\":2,", preview = "\"content_preview\":\"message 2\"";
    auto& line = reordered[1];
    // Turns `"turn":2,"content_preview":"message 2"` into `"content_preview":"message
    // 2","turn":2`, moving the comma between the fields. The open must accept it, so verification
    // cannot depend on the order of the bytes in the line.
    line.replace(line.find(turn + preview), turn.size() + preview.size(), preview + "," + turn.substr(0, turn.size() - 1));
  }
  auto spaced = original;
  // The first 10 characters are `{"offset":`, and the replacement adds spaces inside them without
  // changing any value.
  spaced[2].replace(0, 10, "{ \"offset\": ");
  auto escaped = original;
  escaped[1].replace(escaped[1].find("\"ts\":\"") + 6, 1, "\\u0032");

  std::vector<Case> cases = {
      {"edited event", edited, "chain broken at line 2: hash mismatch at line 2"},
      {"deleted line", deleted, "chain broken at line 2: expected offset 2, got 3"},
      {"relinked", relinked, "chain broken at line 2: prev_hash mismatch: expected "},
  };
  // Each case overwrites the same log and opens it afresh. Only the start of the message is
  // compared, because the `prev_hash` message goes on with hash values. The relinked case also
  // shows that a wrong link is reported as such and not as a hash mismatch.
  for (const auto& c : cases) {
    write_lines(log, c.lines);
    auto store = FsEventStore::open(dir.path());
    ASSERT_FALSE(store) << c.what;
    EXPECT_TRUE(store.error().to_string().starts_with(c.error)) << c.what << ": " << store.error().to_string();
  }

  write_lines(log, garbled);
  auto broken = FsEventStore::open(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("chain broken at line 3: malformed envelope: "))
      << broken.error().to_string();

  // These forms carry the same envelope values as the original, so each must open although its
  // bytes differ.
  for (const auto& fine : {blank, extra, reordered, spaced, escaped}) {
    write_lines(log, fine);
    auto store = FsEventStore::open(dir.path());
    EXPECT_TRUE(store) << store.error().to_string();
  }
}

// A line sealed over an event this program cannot read (a newer program's kind, a field of another
// type) checks byte for byte, yet it is no event of this log: the open fails there as for any line
// that does not read, whichever way the line is verified.
TEST(FsEventStore, AnEventThatDoesNotReadFailsTheOpenThoughItsHashChecks) {
  const std::string ts = "2025-03-01T09:15:02+00:00";
  // Builds a line by hand from raw event text, since `CoreEvent` offers no way to hold events that
  // do not read. The same `event` and `ts` text goes into both the hash and the line, so the hash
  // matches. It returns the hash too, because the next line needs it as its `prev`.
  const auto sealed_line = [&](std::uint64_t offset, const std::string& event, const std::string& prev) {
    const std::string hash = audit::envelope_hash_of_json(offset, ts, event, prev);
    return std::pair{"{\"offset\":" + std::to_string(offset) + ",\"ts\":\"" + ts + "\",\"event\":" + event +
                         ",\"prev_hash\":\"" + prev + "\",\"hash\":\"" + hash + "\"}",
                     hash};
  };
  const std::string readable = R"({"type":"turn_input","turn":1,"content_preview":"hello"})";
  struct Case {
    const char* what;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"a newer kind", R"({"type":"turn_forecast","turn":2,"horizon":3})"},
      {"a field of another type", R"({"type":"turn_input","turn":"two","content_preview":"hello"})"},
      {"a field missing", R"({"type":"turn_input","turn":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto [first, first_hash] = sealed_line(1, readable, std::string(audit::kGenesisHash));
    const auto [second, second_hash] = sealed_line(2, c.event, first_hash);
    const auto [third, third_hash] = sealed_line(3, readable, second_hash);
    write_lines(dir.path() / "log.jsonl", {first, second, third});
    const auto opened = FsEventStore::open(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().to_string().starts_with("chain broken at line 2: malformed envelope: "))
        << opened.error().to_string();
    // `read_tip` verifies the log without a store and must report the very same error as `open`.
    const auto tip = read_tip(dir.path() / "log.jsonl");
    ASSERT_FALSE(tip);
    EXPECT_EQ(tip.error(), opened.error());
    // The same bytes under a readable event verify: the hashes above are sound.
    const auto [good, good_hash] = sealed_line(2, readable, first_hash);
    // The third line is sealed again here because its link has to name the hash of the new second
    // line.
    write_lines(dir.path() / "log.jsonl", {first, good, sealed_line(3, readable, good_hash).first});
    EXPECT_TRUE(FsEventStore::open(dir.path()));
  }
}

TEST(FsEventStore, ReadAllDoesNotVerify) {
  TempDir dir;
  auto store = open_with(dir.path(), 3);
  auto lines = lines_of(store->log_path());
  lines[1].replace(lines[1].find("message 2"), 9, "massage 2");
  lines.insert(lines.begin() + 1, "");
  write_lines(store->log_path(), lines);
  auto all = store->read_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(std::get<ev::TurnInput>((*all)[1].event.value()).content_preview, "massage 2");

  lines[3] = "{";
  write_lines(store->log_path(), lines);
  all = store->read_all();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().to_string().starts_with("chain broken at line 4: malformed: "));
}

TEST(FsEventStore, ScanFrom) {
  TempDir dir;
  auto store = open_with(dir.path(), 3);
  // The start offset is inclusive, so 3 yields one event out of three. 0 reads the same as 1, and
  // 4, one past the end, is an empty result and not an error.
  for (auto [from, count] : {std::pair<std::uint64_t, std::size_t>{0, 3}, {1, 3}, {3, 1}, {4, 0}}) {
    auto events = run_async(store->scan_from(from));
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), count) << from;
  }
}

TEST(FsEventStore, TornLastLineIsSetAsideAndTheChainGoesOn) {
  TempDir dir;
  const fs::path log = open_with(dir.path(), 3)->log_path();
  // The cut takes the line feed and the last 29 characters of the third line, so what remains is
  // not a complete envelope.
  fs::resize_file(log, fs::file_size(log) - 30);  // crash in the middle of the third line
  auto store = FsEventStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().to_string();
  // The third envelope no longer counts, so its offset is free and is handed out again by the
  // append below.
  EXPECT_EQ((*store)->tip().next_offset, 3u);
  auto third = run_async((*store)->append(input(3, "after the crash")));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->offset, 3u);
  // This open would fail if the new line had been written straight after the leftover piece of the
  // old one.
  auto reopened = FsEventStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->tip().next_offset, 4u);
}

TEST(FsEventStore, FailedWriteLeavesTheChainWhereItWas) {
  TempDir dir;
  auto store = open_with(dir.path(), 2);
  const ChainTip before = store->tip();
  // A folder in place of the log makes the next append fail.
  fs::rename(store->log_path(), dir.path() / "kept.jsonl");
  fs::create_directory(store->log_path());
  auto failed = run_async(store->append(input(3, "lost")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("io: open: ")) << failed.error().to_string();
  // The tip may move only once the line is written. Had it moved here, the next envelope would
  // link to one that is not in the file and the final open would fail.
  EXPECT_EQ(store->tip(), before);
  fs::remove(store->log_path());
  fs::rename(dir.path() / "kept.jsonl", store->log_path());
  ASSERT_TRUE(run_async(store->append(input(3, "kept"))));
  EXPECT_TRUE(FsEventStore::open(dir.path()));  // still verifies
}

TEST(FsEventStore, ExistingLooseLogIsMadePrivateOnOpen) {
  TempDir dir;
  const fs::path log = open_with(dir.path(), 1)->log_path();
  ::chmod(log.c_str(), 0644);
  // Opening alone tightens the mode from 0644 to 0600; no append is needed.
  ASSERT_TRUE(FsEventStore::open(dir.path()));
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(FsEventStore, TimeStampsAreUtcWithOffset) {
  TempDir dir;
  auto store = open_with(dir.path(), 1);
  auto all = store->read_all();
  ASSERT_TRUE(all);
  const std::string& ts = (*all)[0].ts;
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
  // The date takes the first ten characters, as in "2025-03-01", so index 10 is the separator.
  EXPECT_EQ(ts[10], 'T');
  const auto dot = ts.find('.');
  if (dot != std::string::npos) {
    // Counts the digits between the dot and the 6 characters of "+00:00". For
    // "2025-03-01T09:15:02.123+00:00" that is 29 - 6 - 19 - 1 = 3. Without a fraction the stamp is
    // 19 + 6 = 25 characters long.
    const auto digits = ts.size() - 6 - dot - 1;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << ts;
  } else {
    EXPECT_EQ(ts.size(), 25u) << ts;
  }
}

TEST(FsEventStore, SubscribersSeeOnlyLaterAppendsOnce) {
  TempDir dir;
  auto store = open_with(dir.path(), 1);
  // One event is already in the log at this point. `early` must not be given it, so its first item
  // is offset 2.
  auto early = store->subscribe();
  ASSERT_TRUE(run_async(store->append(input(2, "two"))));
  auto late = store->subscribe();
  // `try_recv` does not wait, so the item has to be in the feed by the time the append has
  // finished.
  auto got = early.try_recv();
  ASSERT_TRUE(got.is_item());
  EXPECT_EQ(got.item->offset, 2u);
  EXPECT_TRUE(early.try_recv().is_empty());
  EXPECT_TRUE(late.try_recv().is_empty());
}

TEST(FsEventStore, TextThatIsNotUtf8IsStoredReplaced) {
  TempDir dir;
  auto store = open_with(dir.path(), 0);
  auto sealed = run_async(store->append(input(1, "bad \xFF byte")));
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  // The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The returned envelope already
  // carries the replaced text, so the hash covers what is stored and the reopen below verifies.
  EXPECT_EQ(std::get<ev::TurnInput>(sealed->event.value()).content_preview, "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(FsEventStore::open(dir.path()));
}

// A write cut short (a full disk) leaves the log at its last whole line and the chain in memory
// where the log is: the next envelope links to the last one on disk.
TEST(FsEventStore, WriteCutShortLeavesLogAndChainAtTheLastWholeLine) {
  TempDir dir;
  auto store = open_with(dir.path(), 2);
  const std::string before = read_text(store->log_path());
  const ChainTip tip = store->tip();
  {
    // Leaves room for 16 bytes more, so the write can begin but not finish. The scope ends the
    // limit before the next append, which needs more room than that.
    test_support::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.active());
    auto failed = run_async(store->append(input(3, std::string(4096, 'x'))));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("io: write: ")) << failed.error().to_string();
  }
  EXPECT_EQ(read_text(store->log_path()), before);
  EXPECT_EQ(store->tip(), tip);
  // Reads the tip from the file on its own, to show that disk and memory agree and not merely that
  // memory did not move.
  auto on_disk = read_tip(store->log_path());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store->tip());

  ASSERT_TRUE(run_async(store->append(input(3, "kept"))));
  auto reopened = FsEventStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->tip(), store->tip());
  EXPECT_EQ((*reopened)->tip().next_offset, 4u);
  // The cut-off piece is taken out of the log by the failed append itself, so nothing is left for
  // a later open to set aside.
  EXPECT_FALSE(fs::exists(dir.path() / "log.jsonl.torn"));
}

// Whatever happened to the file at the log's path since the last append, the next one lands in the
// file the path names now, made private and after a whole last line, as a fresh open would.
TEST(FsEventStore, AppendGoesToTheFileThePathNamesNow) {
  struct Case {
    const char* name;
    // Runs on the log's path while the store is open, between its second and third append.
    std::function<void(const fs::path&)> meddle;
    bool still_verifies;
  };
  const std::vector<Case> cases = {
      {"replaced by a copy",
       [](const fs::path& log) {
         // The rename puts a different file with the same content at the path. A store that went
         // on writing through a handle to the old file would lose the third line.
         fs::copy_file(log, log.string() + ".copy");
         fs::rename(log.string() + ".copy", log);
       },
       true},
      {"written to by someone else, cut short",
       [](const fs::path& log) { write_text(log, read_text(log) + R"({"offset":3,"ts":"2025)"); }, true},
      {"made readable by others", [](const fs::path& log) { ::chmod(log.c_str(), 0644); }, true},
      {"removed", [](const fs::path& log) { fs::remove(log); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open_with(dir.path(), 2);
    c.meddle(store->log_path());
    auto third = run_async(store->append(input(3, "after")));
    ASSERT_TRUE(third) << third.error().to_string();
    const auto lines = lines_of(store->log_path());
    ASSERT_FALSE(lines.empty());
    auto last = kernel::model::envelope_from_json(lines.back());
    ASSERT_TRUE(last) << lines.back();
    EXPECT_EQ(last->offset, 3u);
    EXPECT_EQ(mode_of(store->log_path()), 0600u);
    // Only removal ends in a log that does not verify: the store keeps its tip in memory, so the
    // new file begins with offset 3 where a fresh open expects 1.
    EXPECT_EQ(FsEventStore::open(dir.path()).has_value(), c.still_verifies);
  }
}

// A batch is sealed in order from the tip, one line per event as single appends write them, and
// reaches subscribers in order.
TEST(FsEventStore, BatchAppendsInOrderAsSingleAppendsWould) {
  TempDir dir;
  auto opened = FsEventStore::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  ASSERT_TRUE(run_async(store.append(input(1, "one"))));
  const std::string first_hash = store.tip().tip;
  // Subscribed after the first append, so the feed should hold exactly the three events of the
  // batch.
  auto feed = store.subscribe();

  auto results = run_async(store.append_batch({input(2, "two"), input(3, "bad \xFF three"), input(4, "four")}));
  ASSERT_EQ(results.size(), 3u);
  // Carries the expected link through the loop: the first batch event links to the single append
  // before it, and each later one to its neighbour.
  std::string prev = first_hash;
  const auto lines = lines_of(store.log_path());
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().to_string();
    EXPECT_EQ(results[i]->offset, i + 2);
    EXPECT_EQ(results[i]->prev_hash, prev);
    EXPECT_EQ(lines[i + 1], kernel::model::to_json_text(*results[i]));
    auto got = feed.try_recv();
    ASSERT_TRUE(got.is_item());
    EXPECT_EQ(*got.item, *results[i]);
    prev = results[i]->hash;
  }
  EXPECT_TRUE(feed.try_recv().is_empty());
  EXPECT_EQ(std::get<ev::TurnInput>(results[1]->event.value()).content_preview, "bad \xEF\xBF\xBD three");
  EXPECT_EQ(store.tip(), (ChainTip{prev, 5}));

  // An empty batch gives no results and must leave the tip alone, which the link of the fifth
  // event confirms.
  EXPECT_TRUE(run_async(store.append_batch({})).empty());
  auto fifth = run_async(store.append(input(5, "five")));
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->prev_hash, prev);
  auto reopened = FsEventStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->tip(), store.tip());
}

// With a blocking pool the file work runs there and the chain reads as if written inline; once the
// pool has shut down (a session ending), appends are still written, inline.
TEST(FsEventStore, AppendsOnThePoolAndAfterItShutDown) {
  TempDir dir;
  // Declared before the store, so it is destroyed after it and outlives the store that holds its
  // handle.
  kernel::async::BlockingPool pool(2);
  auto opened = FsEventStore::open(dir.path(), pool.handle());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& store = **opened;
  auto feed = store.subscribe();
  auto pooled = run_async(store.append_batch({input(1, "one"), input(2, "two")}));
  ASSERT_EQ(pooled.size(), 2u);
  ASSERT_TRUE(pooled[0] && pooled[1]);
  EXPECT_EQ(pooled[1]->offset, 2u);
  EXPECT_EQ(pooled[1]->prev_hash, pooled[0]->hash);
  // Events reach the feed in batch order even though the pool has two threads.
  for (const auto& result : pooled) {
    auto got = feed.try_recv();
    ASSERT_TRUE(got.is_item());
    EXPECT_EQ(*got.item, *result);
  }

  pool.shutdown();
  // The append must still succeed and link to the last pooled one, so the move from pool to inline
  // writing leaves no gap in the chain.
  auto after = run_async(store.append(input(3, "three")));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->offset, 3u);
  EXPECT_EQ(after->prev_hash, pooled[1]->hash);
  const auto lines = lines_of(store.log_path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], kernel::model::to_json_text(*after));
  auto reopened = FsEventStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->tip(), (ChainTip{after->hash, 4}));
}

// When a batch's lines do not fit together, each event gets what an append of its own would have:
// the event that does not fit fails and the others go in, chained past it.
TEST(FsEventStore, BatchThatDoesNotFitGoesInOneByOne) {
  TempDir dir;
  auto store = open_with(dir.path(), 2);
  const std::string before = read_text(store->log_path());
  // The added 1 is the line feed that `lines_of` strips.
  const std::size_t line_size = lines_of(store->log_path()).front().size() + 1;
  std::vector<kernel::ports::EventStoreResult<kernel::model::Envelope>> results;
  {
    // Leaves room for three short lines. Events 3 and 5 need about two, while the 4096-character
    // event fits neither alone nor as part of the batch.
    test_support::FileSizeLimit limit(before.size() + 3 * line_size);
    ASSERT_TRUE(limit.active());
    results = run_async(
        store->append_batch({input(3, "message 3"), input(4, std::string(4096, 'x')), input(5, "message 5")}));
  }
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().to_string();
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(results[1].error().to_string().starts_with("io: write: ")) << results[1].error().to_string();
  ASSERT_TRUE(results[2]) << results[2].error().to_string();
  EXPECT_EQ(results[0]->offset, 3u);
  // The failed event uses up no offset: turn 5 is sealed with offset 4 and links to turn 3.
  EXPECT_EQ(results[2]->offset, 4u);
  EXPECT_EQ(results[2]->prev_hash, results[0]->hash);
  EXPECT_EQ(lines_of(store->log_path()).size(), 4u);
  auto reopened = FsEventStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->tip(), (ChainTip{results[2]->hash, 5}));
  EXPECT_FALSE(fs::exists(dir.path() / "log.jsonl.torn"));
}

// Long logs are verified piece by piece: lines that straddle a piece, a line longer than a piece,
// breaks and bad text far from the start, and a torn tail must read as they do in a short log.
TEST(FsEventStore, LongLogsVerifyAcrossPieces) {
  TempDir dir;
  const fs::path log = dir.path() / "log.jsonl";
  std::vector<std::string> lines;
  std::string tip(audit::kGenesisHash);
  // Seals in memory and moves `tip` on, so calls must be made with `i` rising by one from 1.
  // Writing the lines directly avoids thousands of separate appends.
  const auto seal_line = [&](std::uint32_t i, std::string text) {
    auto envelope = audit::seal(i, "2026-01-01T00:00:00Z", input(i, std::move(text)), tip);
    tip = envelope.hash;
    lines.push_back(kernel::model::to_json_text(envelope));
  };
  // Text lengths run from 900 to 996 characters, so line ends fall at shifting positions and not
  // at a regular step that might always miss the edge of a piece.
  for (std::uint32_t i = 1; i <= 2500; ++i) seal_line(i, std::string(900 + i % 97, static_cast<char>('a' + i % 26)));
  seal_line(2501, std::string(3 << 20, 'z'));  // longer than a piece
  // Gives the reader a two-byte character and a normal line to pick up again after the 3 MiB one.
  seal_line(2502, "caf\xC3\xA9 after the long line");
  write_lines(log, lines);

  auto whole = read_tip(log);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->tip, tip);
  EXPECT_EQ(whole->next_offset, 2503u);

  auto late_edit = lines;
  late_edit[2399][late_edit[2399].find("\"content_preview\":\"") + 20] = '#';
  write_lines(log, late_edit);
  auto edited = read_tip(log);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().to_string(), "chain broken at line 2400: hash mismatch at line 2400");

  // Text that is not UTF-8 outranks a break, wherever each is.
  auto both = lines;
  both[1][both[1].find("\"content_preview\":\"") + 20] = '#';
  both[2450][both[2450].find("\"content_preview\":\"") + 20] = '\xFF';
  write_lines(log, both);
  auto bad_text = read_tip(log);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().to_string(), "io: stream did not contain valid UTF-8");

  // A crash in the middle of the last line: set aside, and the chain ends at the line before.
  write_lines(log, lines);
  fs::resize_file(log, fs::file_size(log) - 12);
  auto torn = read_tip(log);
  ASSERT_TRUE(torn) << torn.error().to_string();
  EXPECT_EQ(torn->next_offset, 2502u);

  // The same log without its final line end still reads its last line.
  write_lines(log, lines);
  // Only the line feed goes, so the last envelope is still complete. A missing line end alone does
  // not make a line torn; here the tip is the same as for the whole log.
  fs::resize_file(log, fs::file_size(log) - 1);
  auto unterminated = read_tip(log);
  ASSERT_TRUE(unterminated) << unterminated.error().to_string();
  EXPECT_EQ(unterminated->tip, tip);
}

}  // namespace
}  // namespace mirvak::adapters
