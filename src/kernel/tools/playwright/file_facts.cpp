// Small file-system questions the playwright_test helpers ask, answered without throwing.
#include "kernel/tools/playwright/file_facts.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

// Answers path questions in two ways: through the file system (canonical_path, stat_path,
// lstat_path) and on the text alone (file_name, file_extension, relative_below). Both stat calls
// hand their result to facts_of, which leaves the modification time absent when its seconds are
// negative. A failed system call comes back as an empty optional, with the errno value not passed
// on.
FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return f;
}

}  // namespace

std::optional<std::string> canonical_path(std::string_view path) {
  // A NUL inside the view would end the C string early, and realpath would then resolve a shorter,
  // different path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::optional<FileFacts> stat_path(std::string_view path) {
  struct stat st {};
  if (path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return facts_of(st);
}

std::optional<FileFacts> lstat_path(std::string_view path) {
  struct stat st {};
  if (path.find('\0') != std::string_view::npos || ::lstat(std::string(path).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return facts_of(st);
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // "/a/b/" gives "b", while "/" gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> file_extension(std::string_view path) {
  const std::string_view name = file_name(path);
  const auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz"; a name ending in a dot gives an empty string, not nothing.
  return std::string(name.substr(dot + 1));
}

std::optional<std::string> relative_below(std::string_view base, std::string_view path) {
  if (path.starts_with('/') != base.starts_with('/')) return std::nullopt;
  if (!path_starts_with(path, base)) return std::nullopt;
  const auto base_parts = path_components(base);
  const auto parts = path_components(path);
  std::string out;
  // When `path` has no components beyond those of `base`, the result is an empty string rather
  // than nothing.
  for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace mirvak::kernel::tools::playwright
