// Managed Playwright processes and their evidence files.
#include "kernel/tools/playwright/managed_process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/confined_command.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/playwright/sorted_walk.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using error::Error;
using Json = nlohmann::json;

// Runs one Playwright child under a per-session owner and turns what is on disk into evidence: a
// log of both streams, JSON artifact records and a hash of the project tree. A run confines the
// command first, then builds the request and clears the owner's processes on both sides of the
// child. Attachment paths are made full against the working directory, and a record is built only
// from a file opened through the containment check. No state is kept between calls.
constexpr std::array<std::string_view, 7> kFingerprintSkipped{".git",         ".mirvak", ".next",       "coverage",
                                                              "node_modules", "target",  "test-results"};

/// The record of a contained bounded file, its size read from the descriptor the check opened, so a
/// name swapped meanwhile cannot show another file's.
std::optional<Json> artifact_record(std::string_view workspace, const std::string& path) {
  const util::Fd fd = open_contained_file(workspace, path, kContainedFileLimit);
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::nullopt;
  const auto ext = file_extension(path);
  // A missing extension, or one that is not valid UTF-8, becomes "file"; by default nlohmann::json
  // throws when it serialises a string with invalid UTF-8.
  const std::string kind = ext && text::is_valid_utf8(*ext) ? ascii_lower(*ext) : std::string("file");
  return Json{{"path", relative_display(workspace, path)},
              {"kind", kind},
              {"size", static_cast<std::uint64_t>(info.st_size)}};
}

std::string full_path(std::string_view working_directory, const std::string& path) {
  return path.starts_with('/') ? path : join_path(working_directory, path);
}

// Writes the lowest byte first whatever the host's byte order, so hashed numbers have a fixed
// form: 258 in 4 bytes becomes 02 01 00 00.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Comparing by component differs from comparing the text: "a/b" sorts before "a-b" here, since "a"
// is less than "a-b", although the byte "-" is less than "/".
bool component_less(const std::string& a, const std::string& b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace

std::string playwright_process_owner(std::string_view session_id) {
  return std::string(session_id) + ":playwright_test";
}

std::vector<std::pair<std::string, std::optional<std::string>>> managed_playwright_env(std::string_view workspace,
                                                                                       std::string_view session_id,
                                                                                       std::string_view report_path) {
  EnvChanges env;
  inject_agent_env(env, workspace, session_id);
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("PLAYWRIGHT_JSON_OUTPUT_FILE", text::utf8_lossy(report_path));
  for (const char* removed : {"MIRVAK_PLAYWRIGHT_CAPTURE_DIR", "MIRVAK_PLAYWRIGHT_CAPTURE_KEY", "FORCE_COLOR",
                              "PLAYWRIGHT_JSON_OUTPUT_NAME", "PLAYWRIGHT_JSON_OUTPUT_DIR"}) {
    // An empty optional asks for removal, which differs from setting an empty value. An inherited
    // FORCE_COLOR could work against NO_COLOR, and the other report names could compete with the
    // path set above.
    env.emplace_back(removed, std::nullopt);
  }
  return env;
}

boost::asio::awaitable<ToolExpected<PlaywrightRunOutput>> run_managed_playwright_process(
    std::string program, std::vector<std::string> args, std::string working_directory, std::string report_path,
    std::uint64_t timeout_secs, model::ToolContext context) {
  if (!context.subprocess_runner) {
    co_return std::unexpected(Error::tool("playwright_test requires a subprocess runner in ToolContext"));
  }
  // This must finish before the request is filled, because the working directory is moved into the
  // request further down.
  auto wrapping =
      acceptance::confined_command_line(CommandLine{std::move(program), std::move(args)}, context, working_directory);
  auto line = co_await std::move(wrapping);
  if (!line) co_return std::unexpected(line.error());

  ports::RunRequest request;
  request.program = std::move(line->program);
  request.args = std::move(line->args);
  request.cwd = std::move(working_directory);
  request.env = managed_playwright_env(context.workspace_root, context.session_id, report_path);
  request.timeout = std::chrono::seconds(timeout_secs);
  const std::string owner = playwright_process_owner(context.session_id);
  request.session_id = owner;
  auto& runner = *context.subprocess_runner;

  const auto started = std::chrono::steady_clock::now();
  // Whatever an earlier run of this session left behind (a web server, say) goes first.
  co_await runner.cleanup(owner);
  auto running = runner.run(std::move(request));
  auto outcome = co_await std::move(running);
  // The outcome is inspected only after this cleanup, so the scope is also cleared when the runner
  // reports an error.
  co_await runner.cleanup(owner);
  // The measured time spans both cleanups as well as the run, so it can exceed the time-out given
  // to the child.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  if (!outcome) co_return std::unexpected(Error::tool(outcome.error().to_string()));
  PlaywrightRunOutput out;
  out.stdout_bytes = std::move(outcome->stdout_text);
  out.stderr_bytes = std::move(outcome->stderr_text);
  out.exit_code = outcome->exit_code;
  out.timed_out = outcome->timed_out;
  out.duration_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  co_return out;
}

ToolExpected<void> persist_process_log(const RunFolder& folder, const std::string& name,
                                       std::string_view stdout_bytes, std::string_view stderr_text) {
  std::string log = "[stdout]\n";
  // The streams are cut separately, so a very long stdout cannot push stderr out of the log.
  log += truncate(text::utf8_lossy(stdout_bytes), kProcessLogChars);
  log += "\n[stderr]\n";
  log += truncate(text::utf8_lossy(stderr_text), kProcessLogChars);
  log += "\n";
  return folder.write(name, log);
}

std::vector<Json> artifacts_from_attachments(std::string_view workspace, std::string_view working_directory,
                                             const std::set<std::string>& attachment_paths) {
  std::vector<Json> out;
  std::size_t examined = 0;
  for (const auto& attachment : attachment_paths) {
    // The count covers paths looked at, not records made: if the first 20 paths in set order give
    // no record, the result is empty even when a later one would have qualified.
    if (examined++ == kArtifactLimit) break;
    const std::string path = full_path(working_directory, attachment);
    if (auto record = artifact_record(workspace, path)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<Json> select_png_artifacts(const std::vector<Json>& artifacts) {
  for (const auto& record : artifacts) {
    // The type test comes first because value() throws on JSON that is not an object.
    if (record.is_object() && record.value("kind", std::string()) == "png") return {record};
  }
  return {};
}

std::vector<Json> collect_artifacts(std::string_view workspace, std::string_view working_directory,
                                    std::chrono::system_clock::time_point reference,
                                    const std::set<std::string>& attachment_paths) {
  // With a reference of 100 s the cutoff is 99 s, so a file stamped 99.5 s still counts. The
  // second of slack leaves room for file systems that store times more coarsely than the clock.
  const auto cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((reference - std::chrono::seconds(1)).time_since_epoch())
          .count();
  // Being an ordered set, this holds a path once even if it is both attached and found by the
  // walk, and the records come out in path order.
  std::set<std::string> candidates;
  for (const auto& attachment : attachment_paths) {
    std::string path = full_path(working_directory, attachment);
    // Attachments enter without the extension and age tests that the walk applies below.
    if (is_contained_bounded_file(workspace, path)) candidates.insert(std::move(path));
  }
  const std::string root(working_directory);
  walk_sorted(root, 0, [&](const SortedEntry& e) {
    if (is_path_skipped(e.relative)) return WalkStep::prune;
    // Attachments count towards this limit too: with 20 of them already accepted, the walk adds
    // nothing.
    if (candidates.size() >= kArtifactLimit) return WalkStep::stop;
    if (e.kind != EntryKind::file) return WalkStep::proceed;
    const auto ext = file_extension(e.name);
    if (!ext) return WalkStep::proceed;
    const std::string lower = ascii_lower(*ext);
    if (lower != "png" && lower != "webm" && lower != "zip") return WalkStep::proceed;
    const auto facts = stat_path(e.path);
    if (!facts || !facts->mtime_sec) return WalkStep::proceed;
    // Seconds and nanoseconds are joined to match the unit of the cutoff: 99 s and 500,000,000 ns
    // become 99,500,000,000.
    const std::int64_t mtime_ns = *facts->mtime_sec * 1'000'000'000 + facts->mtime_nsec;
    if (mtime_ns < cutoff_ns || !is_contained_bounded_file(workspace, e.path)) return WalkStep::proceed;
    candidates.insert(std::string(e.path));
    return WalkStep::proceed;
  });
  std::vector<Json> out;
  for (const auto& path : candidates) {
    if (out.size() == kArtifactLimit) break;
    // The file is opened afresh here, so a candidate that has disappeared since it was collected
    // is left out.
    if (auto record = artifact_record(workspace, path)) out.push_back(std::move(*record));
  }
  return out;
}

std::string project_fingerprint(std::string_view working_directory) {
  std::vector<std::string> files;
  const std::string root(working_directory);
  walk_sorted(root, 0, [&](const SortedEntry& e) {
    const std::string lower = ascii_lower(e.name);
    // The test comes before the kind check and uses the lower-cased name, so "Coverage" is left
    // out as well, be it a folder or a plain file. New entries in the list must be lower case to
    // match.
    if (std::find(kFingerprintSkipped.begin(), kFingerprintSkipped.end(), lower) != kFingerprintSkipped.end()) {
      return WalkStep::prune;
    }
    if (e.kind == EntryKind::file) files.emplace_back(e.path);
    return WalkStep::proceed;
  });
  // The digest depends on the order in which files are fed in, so that order is fixed here.
  std::sort(files.begin(), files.end(), component_less);
  util::Sha256 hasher;
  for (const auto& path : files) {
    // Hashing the path below the root keeps the location of the project itself out of the digest.
    hasher.update(text::utf8_lossy(relative_below(root, path).value_or(path)));
    const auto facts = stat_path(path);
    if (!facts) {
      // A file that disappears after the walk still leaves its name and this marker in the hash.
      hasher.update("missing");
      continue;
    }
    std::string fixed;
    append_le(fixed, facts->size, 8);
    // A time at or before the epoch adds no bytes, so `fixed` holds 8 bytes instead of 8 + 8 + 4 =
    // 20.
    if (facts->mtime_sec && (*facts->mtime_sec > 0 || facts->mtime_nsec > 0)) {
      append_le(fixed, static_cast<std::uint64_t>(*facts->mtime_sec), 8);
      append_le(fixed, facts->mtime_nsec, 4);
    }
    hasher.update(fixed);
    // Above 4 MiB, the path, size and time alone stand for the file.
    if (facts->size > kFingerprintContentLimit) continue;
    if (auto bytes = read_file_bounded(path, kFingerprintContentLimit)) {
      // Feeding in a digest of fixed length, rather than the contents, keeps memory to one bounded
      // file at a time and marks off where each file's part ends.
      const auto digest = util::sha256(*bytes);
      hasher.update(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    } else {
      hasher.update("unreadable");
    }
  }
  return hasher.finish_hex();
}

}  // namespace mirvak::kernel::tools::playwright
