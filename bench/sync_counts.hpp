// The counters the sync-count preload keeps (bench/sync_count_preload.cpp) and the sync benchmark
// reads: one 64-bit counter each, in a file both map.
#pragma once

#include <cstddef>

enum SyncCounter : int {
  kSyncAll = 0,
  kSyncEventLog = 1,
  kSyncJournal = 2,
  kSyncFolder = 3,
  kSyncOther = 4,
};
inline constexpr std::size_t kSyncCounters = 8;
