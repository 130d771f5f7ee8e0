// What a session folder's records say, read back line by line: the journal, the events of one type,
// and whether the session was closed.
#pragma once

#include "support/file_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::e2e {

/// The journal lines of a session folder, each checked to read back as JSON.
inline std::vector<nlohmann::json> journal_lines(const std::filesystem::path& folder) {
  std::istringstream journal(test_support::file_text(folder / "journal.jsonl"));
  std::vector<nlohmann::json> lines;
  std::string line;
  while (std::getline(journal, line)) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    if (nlohmann::json::accept(line)) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

inline bool ends_with_session_end(const std::vector<nlohmann::json>& lines) {
  return !lines.empty() && lines.back()["payload"].value("type", "") == "session_end";
}

/// The events of one type on a session's event log, in order.
inline std::vector<nlohmann::json> events_of_type(const std::filesystem::path& folder, std::string_view type) {
  std::istringstream log(test_support::file_text(folder / "log.jsonl"));
  std::vector<nlohmann::json> events;
  std::string line;
  while (std::getline(log, line)) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record["event"].value("type", "") == type) events.push_back(record["event"]);
  }
  return events;
}

}  // namespace mirvak::e2e
