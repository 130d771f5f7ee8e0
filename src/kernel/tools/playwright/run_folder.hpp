// The run folder of one playwright_test call, held by its descriptor from its creation on. The
// project's Playwright runs in it, confined, and may leave links behind: every file mirvak, unconfined,
// then writes, reads or copies there is reached from that descriptor, never through a link, wherever
// the folder's name has been moved or whatever now stands in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools::playwright {

class RunFolder {
 public:
  /// Makes a fresh folder named `name` in ".mirvak/playwright-runs" below the working directory, which
  /// lies in the workspace, with every folder on the way from the workspace made or opened without
  /// following a link. Errors: "playwright_test run folder must stay within the workspace: {}" and
  /// "playwright_test run folder must lie below the working directory without a link: {}" (not
  /// executed: nothing was made through a link), "create Playwright run directory: {}", "create
  /// Playwright result directory: {}" (each with the cause).
  [[nodiscard]] static ToolExpected<std::shared_ptr<const RunFolder>> create(std::string_view workspace,
                                                                             std::string_view working_directory,
                                                                             const std::string& name);

  /// Where the folder was made (canonical); its files' paths are for messages and for the programs
  /// run in it, never for mirvak's own access.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return join_path(path_, name); }
  /// A file's path relative to the canonical workspace, as results show it, taken from the names alone.
  [[nodiscard]] std::string shown(std::string_view name) const;

  /// Replaces `name` in the folder with `bytes` (a temporary sibling renamed over it, so whatever had
  /// the name, a link included, is replaced and not written through). Errors of `atomic_write_at`.
  [[nodiscard]] ToolExpected<void> write(const std::string& name, std::string_view bytes) const;

  /// The content of `name` when it is a regular file with one link, of at most `limit` bytes; none
  /// for anything else (missing, a link, a folder, a second name of another file) or a read failure.
  [[nodiscard]] std::optional<std::string> read(const std::string& name, std::uint64_t limit) const;

  /// True when `name` is a regular file (not through a link).
  [[nodiscard]] bool holds_file(const std::string& name) const;

  /// Removes `name` (never a folder); a missing one is no failure. Error: the system's message.
  [[nodiscard]] std::expected<void, std::string> remove(const std::string& name) const;

  /// Makes the folder `name` inside this one and holds it. Error: the system's message.
  [[nodiscard]] std::expected<RunFolder, std::string> make_folder(const std::string& name) const;

  /// Copies `name`, which must be a regular file with one link of at most `limit` bytes, into `into`
  /// as the new file `as`; gives the bytes copied. Errors: "{path} is a link; only a regular file with
  /// one link is copied" (likewise "is not a regular file" and "has {n} links"), "{path} is larger
  /// than {limit} bytes", else the system's message.
  [[nodiscard]] std::expected<std::uint64_t, std::string> copy_to(const std::string& name, const RunFolder& into,
                                                                  const std::string& as, std::uint64_t limit) const;

  /// Writes `bytes` to the new file `name`. Error: the system's message.
  [[nodiscard]] std::expected<std::uint64_t, std::string> write_new(const std::string& name,
                                                                    std::string_view bytes) const;

 private:
  RunFolder(util::Fd fd, std::string path, std::string workspace)
      : fd_(std::move(fd)), path_(std::move(path)), workspace_(std::move(workspace)) {}

  util::Fd fd_;
  std::string path_;
  /// The canonical workspace.
  std::string workspace_;
};

}  // namespace mirvak::kernel::tools::playwright
