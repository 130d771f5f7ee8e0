// The four trace scanners over a trace archive holding 50 MB of events, timed, with the peak
// memory of the process; and a 50 MB archive file, which the scanners refuse by its size.
// Usage: trace_scan_bench
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"

namespace {

namespace fs = std::filesystem;
namespace diag = mirvak::kernel::tools::playwright::diagnostics;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

/// The peak resident size since the last reset (VmHWM), in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value follows as padding, digits and " kB"; stol skips the padding and stops after the
    // digits, so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the status file cannot be read or has no VmHWM line; ru_maxrss is in KiB on Linux
  // too.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

/// Starts a fresh peak, so building the fixture does not count.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// Writes one entry's text to `path` line by line, so the fixture never sits whole in memory.
void write_trace_entry(const fs::path& path, std::size_t bytes, int seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  // The size is checked before each event, so the entry ends with a whole line and may pass
  // `bytes` by less than one line.
  for (int i = 0; written < bytes; ++i) {
    Json event;
    // Four event kinds take turns. Each "after" names the "before" just ahead of it: i = 5 writes
    // callId "c4", with endTime 8 against startTime 4.
    switch (i % 4) {
      case 0:
        event = {{"type", "before"},
                 {"callId", "c" + std::to_string(i)},
                 {"method", "click"},
                 {"startTime", i},
                 {"params", {{"selector", "button#b" + std::to_string(i % 50)}}}};
        break;
      case 1:
        event = {{"type", "after"}, {"callId", "c" + std::to_string(i - 1)}, {"endTime", i + 3}};
        break;
      case 2:
        event = {{"type", "console"}, {"messageType", "log"}, {"text", "line " + std::to_string(i + seed)}};
        break;
      default: {
        // A node is an array of a tag, an attribute object and then its children, so the forty
        // DIVs are appended to BODY and make this the longest of the four lines.
        Json body = Json::array({"BODY", Json::object()});
        for (int k = 0; k < 40; ++k) {
          body.push_back(Json::array({"DIV", {{"id", "n" + std::to_string(k)}}, "text " + std::to_string(k)}));
        }
        event = {{"type", "frame-snapshot"},
                 {"snapshot",
                  {{"isMainFrame", true},
                   {"timestamp", i},
                   {"frameUrl", "http://localhost:3000/"},
                   {"html", Json::array({"HTML", Json::object(), body})}}}};
      }
    }
    // dump() escapes line feeds inside strings, so one event stays one line; binary mode keeps
    // `written` equal to the bytes in the file.
    const std::string line = event.dump() + "\n";
    out << line;
    written += line.size();
  }
}

void add_file(zip_t* archive, const std::string& name, const fs::path& file) {
  // Offset 0 and length -1 take the whole file. libzip reads it only in zip_close, so the file
  // must stay in place until then.
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
}

// Correlation comes after the first two scanners because it needs both their results. `summary` is
// replaced, not extended, so a second call keeps none of the first one's counts.
double scan_all(const std::string& root, const std::set<std::string>& paths, Json& summary) {
  const auto start = Clock::now();
  const auto page = diag::page_diagnostics_from_attachments(root, root, paths);
  Json actions = diag::action_diagnostics_from_attachments(root, root, paths);
  diag::correlate_action_selectors(actions, page);
  const Json browser = diag::browser_diagnostics_from_attachments(root, root, paths);
  const Json network = diag::network_diagnostics_from_attachments(root, root, paths);
  summary = {{"page_elements", page ? (*page)["body_elements"].size() : 0},
             {"actions", actions.size()},
             {"browser", browser.size()},
             {"network_scanned", network["network_entries_scanned"]}};
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("mirvak-trace-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "parts");
  const std::string root = dir.string();

  // 50 MB of events: twelve .trace entries just under the 4 MiB entry bound and one .network entry.
  constexpr std::size_t kEntryBytes = 4'000'000;
  std::size_t raw = 0;
  zip_t* archive = zip_open((dir / "trace.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  for (int i = 0; i < 12; ++i) {
    const fs::path part = dir / "parts" / ("p" + std::to_string(i));
    write_trace_entry(part, kEntryBytes, i);
    raw += fs::file_size(part);
    add_file(archive, std::to_string(i) + "-trace.trace", part);
  }
  {
    const fs::path part = dir / "parts" / "net";
    std::ofstream out(part, std::ios::binary);
    // The twelve entries hold at least 48,000,000 bytes, so this one gets at most about 2,000,000.
    // tellp counts text still in the buffer, so the total is right before any flush.
    for (int i = 0; raw + static_cast<std::size_t>(out.tellp()) < 50'000'000; ++i) {
      out << Json{{"type", "resource-snapshot"},
                  {"snapshot",
                   {{"request", {{"method", "GET"}, {"url", "http://h/r" + std::to_string(i)}}},
                    {"response", {{"status", 200}}}}}}
                 .dump()
          << "\n";
    }
    // Closing flushes the tail of the text, which file_size would otherwise miss.
    out.close();
    raw += fs::file_size(part);
    add_file(archive, "0-trace.network", part);
  }
  zip_close(archive);
  fs::remove_all(dir / "parts");

  // A 50 MB archive file: random (incompressible) bytes stored beside a small trace.
  {
    std::mt19937_64 random(7);
    // The source below only borrows this buffer (its last argument is 0), so the string must live
    // until zip_close has written it out.
    std::string noise(50'000'000, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    zip_t* big = zip_open((dir / "big.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    zip_source_t* source = zip_source_buffer(big, noise.data(), noise.size(), 0);
    const zip_int64_t index = zip_file_add(big, "screencast/frame.jpeg", source, 0);
    zip_set_file_compression(big, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_close(big);
  }

  // Both archives are written and `noise` is gone by now, so the new peak starts from what the
  // process still holds, which `before` records.
  reset_peak_rss();
  const long before = peak_rss_kib();
  Json summary;
  const double seconds = scan_all(root, {(dir / "trace.zip").string()}, summary);
  // The peak is read here, ahead of the second scan, so the printed figure belongs to the first
  // archive alone.
  std::printf(
      "trace events %.1f MB in an archive of %.1f MB: four scanners %.3f s, peak RSS %ld KiB (%ld KiB at the start) "
      "%s\n",
      raw / 1e6, fs::file_size(dir / "trace.zip") / 1e6, seconds, peak_rss_kib(), before, summary.dump().c_str());
  const double refused = scan_all(root, {(dir / "big.zip").string()}, summary);
  std::printf("archive file of %.1f MB (over the 16 MiB bound): four scanners %.3f s %s\n",
              fs::file_size(dir / "big.zip") / 1e6, refused, summary.dump().c_str());
  fs::remove_all(dir);
  return 0;
}
