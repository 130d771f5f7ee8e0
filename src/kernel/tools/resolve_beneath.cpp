// Tool paths resolved from the workspace folder's descriptor without leaving it.
#include "kernel/tools/resolve_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "kernel/tools/quoted_path.hpp"

namespace mirvak::kernel::tools {
namespace beneath_detail {

using error::Error;

// The kernel's own bound on the links one resolution follows.
constexpr int kLinkLimit = 40;
// A name that keeps changing between being opened and being read as a link is looked at again
// this many times before the walk gives up on it.
constexpr int kChangedNameRetries = 16;
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

Error refusal(const std::string& text) { return Error::tool_not_executed(text); }

Error escape_refusal(const std::string& named) { return refusal("path escapes workspace: " + quote_path(named)); }

std::string os_text(int err) { return std::strerror(err); }

util::Fd duplicate(int fd) { return util::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

std::optional<std::string> real_path(const std::string& path, int& err) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

ToolExpected<void> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(refusal("path contains a NUL byte: " + quote_path(path)));
  }
  return {};
}

/// The path without trailing "/" and "/." pieces (the root stays "/").
std::string_view without_trailing(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

/// The lexical parent: none for the root or an empty text, "" for a single relative name.
std::optional<std::string> lexical_parent(std::string_view path) {
  path = without_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(without_trailing(parent));
}

std::optional<std::string> lexical_name(std::string_view path) {
  path = without_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return std::string(name);
}

/// `path` with its last `drop` names taken off, as the messages name a folder on the way.
std::string lexical_prefix(std::string path, std::size_t drop) {
  for (; drop > 0; --drop) {
    auto parent = lexical_parent(path);
    if (!parent) break;
    path = std::move(*parent);
  }
  return path;
}

// openat2 where the kernel offers it. A kernel without it, or a filter that refuses it, turns it
// off for the rest of the process; the component walk does the same work then.
std::atomic<bool> openat2_unavailable{false};

int openat2_call(int dirfd, const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
  if (openat2_unavailable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    openat2_unavailable.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

/// The names below the workspace of an absolute text that begins with the workspace's canonical
/// or given path; none when it names somewhere else.
std::optional<std::vector<std::string_view>> below_workspace(const WorkspaceFolder& ws, std::string_view text) {
  const auto parts = path_components(text);
  for (const std::string* base : {&ws.canonical(), &ws.given()}) {
    if (!base->starts_with('/')) continue;
    const auto prefix = path_components(*base);
    if (prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin())) {
      return std::vector<std::string_view>(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()), parts.end());
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> names_of(const WorkspaceFolder& ws, std::string_view text) {
  if (text.starts_with('/')) return below_workspace(ws, text);
  return path_components(text);
}

std::optional<std::string> read_link(int folder, const char* name) {
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlinkat(folder, name, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) >= buf.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

/// One name still to walk: which name of the given path it stands for, and whether it comes
/// from the text of a link.
struct Piece {
  std::string name;
  std::size_t origin = 0;
  bool from_link = false;
};

struct Frame {
  util::Fd fd;
  std::string name;
};

enum class Stop { reached, missing, escaped, failed };

/// A walk down from the workspace folder, one name at a time. The folders on the way are held
/// open, so ".." is taken back from them rather than looked up.
class Walk {
 public:
  explicit Walk(const WorkspaceFolder& ws) : ws_(ws) {}

  /// Stop::escaped when an absolute text names no place in the workspace.
  Stop run(std::string_view text, OpenAs as) {
    auto names = names_of(ws_, text);
    if (!names) return Stop::escaped;
    for (std::size_t i = 0; i < names->size(); ++i) {
      todo_.push_back(Piece{std::string((*names)[i]), i, false});
      if ((*names)[i] == "..") dot_dot_ = true;
    }
    components_ = names->size();
    while (!todo_.empty()) {
      Piece piece = std::move(todo_.front());
      todo_.pop_front();
      if (piece.name.empty() || piece.name == ".") continue;
      if (piece.name == "..") {
        if (frames_.empty()) return Stop::escaped;
        frames_.pop_back();
        continue;
      }
      if (auto stop = step(std::move(piece), todo_.empty(), as)) return *stop;
    }
    // Ended on ".." or on no name at all: the target is the folder reached.
    target_ = as == OpenAs::any ? duplicate(folder()) : util::Fd(::openat(folder(), ".", kReadFlags | O_CLOEXEC));
    if (!target_.valid()) target_error_ = errno;
    target_is_folder_ = true;
    return Stop::reached;
  }

  [[nodiscard]] int folder() const { return frames_.empty() ? ws_.fd() : frames_.back().fd.get(); }
  [[nodiscard]] std::string folder_path() const {
    std::string out = ws_.canonical();
    for (const Frame& frame : frames_) out = join_path(out, frame.name);
    return out;
  }
  [[nodiscard]] util::Fd take_folder() { return frames_.empty() ? duplicate(ws_.fd()) : std::move(frames_.back().fd); }

  Reached take_reached() {
    Reached out;
    out.fd = std::move(target_);
    out.open_error = target_error_;
    int holder_error = 0;
    auto take_holder = [&] {
      out.folder = take_folder();
      if (!out.folder.valid()) holder_error = errno;
    };
    if (target_is_folder_) {
      out.path = folder_path();
      if (!frames_.empty()) {
        out.name = frames_.back().name;
        frames_.pop_back();
        take_holder();
      }
    } else {
      out.name = target_name_;
      out.path = join_path(folder_path(), target_name_);
      take_holder();
    }
    if (out.fd.valid() && ::fstat(out.fd.get(), &out.info) != 0) {
      out.open_error = errno;
      out.fd.reset();
    } else if (out.fd.valid() && holder_error != 0 && !S_ISDIR(out.info.st_mode)) {
      // The checks of the folders around a file start from the folder holding it: a file whose
      // folder could not be kept (no descriptor left) is not used.
      out.open_error = holder_error;
      out.fd.reset();
      out.info = {};
    }
    return out;
  }

  /// The names from the first missing one on, ".." taken lexically (back up through the folders
  /// held when no missing name is left); false when that climbs above the workspace.
  bool settle_missing(std::vector<std::string>& names) {
    std::deque<Piece> rest = todo_;
    rest.push_front(stopped_);
    for (const Piece& piece : rest) {
      if (piece.name.empty() || piece.name == ".") continue;
      if (piece.name == "..") {
        if (!names.empty()) {
          names.pop_back();
        } else if (frames_.empty()) {
          return false;
        } else {
          frames_.pop_back();
        }
        continue;
      }
      names.push_back(piece.name);
    }
    return true;
  }

  [[nodiscard]] const Piece& stopped() const { return stopped_; }
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] bool had_dot_dot() const { return dot_dot_; }
  [[nodiscard]] std::size_t components() const { return components_; }
  /// The link the given path itself ended on, when the walk followed one there.
  [[nodiscard]] bool final_link_met() const { return final_link_.fd.valid(); }
  [[nodiscard]] Frame take_final_link() { return std::move(final_link_); }
  [[nodiscard]] const std::string& final_link_path() const { return final_link_path_; }

 private:
  std::optional<Stop> fail(const Piece& piece, int err) {
    stopped_ = piece;
    error_ = err;
    return Stop::failed;
  }

  std::optional<Stop> step(Piece piece, bool last, OpenAs as) {
    for (int tries = 0;; ++tries) {
      const int flags = last ? (as == OpenAs::any ? O_PATH : kReadFlags) : O_PATH | O_DIRECTORY;
      util::Fd fd(::openat(folder(), piece.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      const int err = fd.valid() ? 0 : errno;
      std::optional<std::string> link;
      if (fd.valid()) {
        if (!last) {
          frames_.push_back(Frame{std::move(fd), std::move(piece.name)});
          return std::nullopt;
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return fail(piece, errno);
        if (!S_ISLNK(info.st_mode)) {
          target_ = std::move(fd);
          target_name_ = std::move(piece.name);
          return Stop::reached;
        }
        // O_PATH opened the link itself: read that very link.
        link = read_link(fd.get(), "");
        if (!link) return fail(piece, errno);
      } else if (err == ELOOP || err == ENOTDIR) {
        link = read_link(folder(), piece.name.c_str());
        if (!link) {
          const int why = errno;
          if (why == EINVAL && err == ENOTDIR) return fail(piece, ENOTDIR);               // no folder, no link
          if ((why == EINVAL || why == ENOENT) && tries < kChangedNameRetries) continue;  // changed meanwhile
          if (why == ENOENT) {
            stopped_ = std::move(piece);
            return Stop::missing;
          }
          return fail(piece, err);
        }
      } else if (err == ENOENT) {
        stopped_ = std::move(piece);
        return Stop::missing;
      } else if (last) {
        // The target is there but cannot be opened as asked (a socket, no read permission).
        target_error_ = err;
        target_name_ = std::move(piece.name);
        return Stop::reached;
      } else {
        return fail(piece, err);
      }
      if (last && !final_link_.fd.valid()) {
        final_link_path_ = join_path(folder_path(), piece.name);
        final_link_ = Frame{duplicate(folder()), piece.name};
      }
      return follow(*link, piece);
    }
  }

  std::optional<Stop> follow(const std::string& text, const Piece& from) {
    if (++links_ > kLinkLimit) return fail(from, ELOOP);
    if (text.empty()) {
      stopped_ = Piece{"", from.origin, true};
      return Stop::missing;
    }
    std::vector<std::string_view> names;
    if (text.starts_with('/')) {
      auto below = below_workspace(ws_, text);
      if (!below) return Stop::escaped;
      frames_.clear();
      names = std::move(*below);
    } else {
      names = path_components(text);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      todo_.push_front(Piece{std::string(*it), from.origin, true});
    return std::nullopt;
  }

  const WorkspaceFolder& ws_;
  std::vector<Frame> frames_;
  std::deque<Piece> todo_;
  int links_ = 0;
  bool dot_dot_ = false;
  std::size_t components_ = 0;
  util::Fd target_;
  int target_error_ = 0;
  std::string target_name_;
  bool target_is_folder_ = false;
  Piece stopped_;
  int error_ = 0;
  Frame final_link_;
  std::string final_link_path_;
};

/// The common case in one or two calls: a path without links and without "..", whose folder the
/// kernel opens beneath the workspace refusing every link. None sends the caller to the walk.
std::optional<Reached> open_plain(const WorkspaceFolder& ws, std::string_view text, OpenAs as) {
  const auto names = names_of(ws, text);
  if (!names || names->empty()) return std::nullopt;
  std::string folder_text;
  for (std::size_t i = 0; i < names->size(); ++i) {
    if ((*names)[i] == "..") return std::nullopt;
    if (i + 1 == names->size()) break;
    if (!folder_text.empty()) folder_text.push_back('/');
    folder_text.append((*names)[i]);
  }
  util::Fd folder = folder_text.empty()
                        ? duplicate(ws.fd())
                        : util::Fd(openat2_call(ws.fd(), folder_text, O_PATH | O_DIRECTORY,
                                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  if (!folder.valid()) return std::nullopt;
  const std::string name(names->back());
  util::Fd fd(::openat(folder.get(), name.c_str(), (as == OpenAs::any ? O_PATH : kReadFlags) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Reached out;
  if (::fstat(fd.get(), &out.info) != 0 || S_ISLNK(out.info.st_mode)) return std::nullopt;
  out.fd = std::move(fd);
  out.folder = std::move(folder);
  out.name = name;
  out.path = ws.canonical();
  for (const auto part : *names) out.path = join_path(out.path, part);
  return out;
}

bool inside(const std::string& path, const WorkspaceFolder& ws) { return path_starts_with(path, ws.canonical()); }

/// A text ending in "/" names a folder: a file reached by it is refused, as the system would.
bool names_a_folder(std::string_view path) { return path.ends_with('/') || path.ends_with("/."); }

}  // namespace beneath_detail

using namespace beneath_detail;

ToolExpected<Reached> open_beneath(const WorkspaceFolder& ws, std::string_view path, OpenAs as) {
  if (auto clean = refuse_nul(path); !clean) return std::unexpected(clean.error());
  const std::string candidate = join_path(ws.given(), path);
  auto folder_only = [&](Reached reached) -> ToolExpected<Reached> {
    if (names_a_folder(path) && reached.fd.valid() && !reached.is_folder()) {
      return std::unexpected(refusal("canonicalize " + quote_path(candidate) + ": " + os_text(ENOTDIR)));
    }
    return reached;
  };
  std::string text(path);
  for (int attempt = 0;; ++attempt) {
    if (auto plain = open_plain(ws, text, as)) return folder_only(std::move(*plain));
    Walk walk(ws);
    switch (walk.run(text, as)) {
      case Stop::reached:
        return folder_only(walk.take_reached());
      case Stop::missing:
        return std::unexpected(refusal("canonicalize " + quote_path(candidate) + ": " + os_text(ENOENT)));
      case Stop::failed:
        return std::unexpected(refusal("canonicalize " + quote_path(candidate) + ": " + os_text(walk.error())));
      case Stop::escaped:
        break;
    }
    // Refused whatever the name leads to now; its canonical form only words the message, or, when
    // it lies inside after all (a way out and back in), is walked again.
    int err = 0;
    auto canonical = real_path(candidate, err);
    if (!canonical) return std::unexpected(refusal("canonicalize " + quote_path(candidate) + ": " + os_text(err)));
    if (attempt == 0 && inside(*canonical, ws)) {
      text = std::move(*canonical);
      continue;
    }
    return std::unexpected(escape_refusal(*canonical));
  }
}

ToolExpected<std::variant<Reached, Unreached>> open_beneath_allow_missing(const WorkspaceFolder& ws,
                                                                          std::string_view path, OpenAs as) {
  if (auto clean = refuse_nul(path); !clean) return std::unexpected(clean.error());
  const std::string candidate = join_path(ws.canonical(), path);
  std::string text(path);
  for (int attempt = 0;; ++attempt) {
    if (auto plain = open_plain(ws, text, as)) return std::move(*plain);
    Walk walk(ws);
    switch (walk.run(text, as)) {
      case Stop::reached:
        return walk.take_reached();
      case Stop::missing: {
        // Only plain names may lead to a target that does not exist yet.
        if (walk.had_dot_dot()) return std::unexpected(escape_refusal(candidate));
        if (walk.stopped().from_link) {
          const std::string link = lexical_prefix(candidate, walk.components() - walk.stopped().origin - 1);
          return std::unexpected(refusal("canonicalize " + quote_path(link) + ": " + os_text(ENOENT)));
        }
        std::vector<std::string> names;
        (void)walk.settle_missing(names);
        Unreached out;
        out.path = walk.folder_path();
        for (const auto& name : names) out.path = join_path(out.path, name);
        out.folder = walk.take_folder();
        return out;
      }
      case Stop::failed:
        if (walk.error() != ENOTDIR) {
          return std::unexpected(refusal("inspect path " + quote_path(candidate) + ": " + os_text(walk.error())));
        }
        if (walk.had_dot_dot()) return std::unexpected(escape_refusal(candidate));
        return std::unexpected(
            refusal("missing path has a non-directory ancestor: " +
                    quote_path(lexical_prefix(candidate, walk.components() - walk.stopped().origin - 1))));
      case Stop::escaped:
        break;
    }
    int err = 0;
    auto canonical = real_path(candidate, err);
    if (canonical && attempt == 0 && inside(*canonical, ws)) {
      text = std::move(*canonical);
      continue;
    }
    if (canonical) return std::unexpected(escape_refusal(*canonical));
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(escape_refusal(candidate));
    return std::unexpected(refusal("inspect path " + quote_path(candidate) + ": " + os_text(err)));
  }
}

ToolExpected<Reached> open_workspace(const WorkspaceFolder& ws, std::string shown, OpenAs as) {
  Reached out;
  out.fd = as == OpenAs::any ? duplicate(ws.fd()) : util::Fd(::openat(ws.fd(), ".", kReadFlags | O_CLOEXEC));
  if (!out.fd.valid() || ::fstat(out.fd.get(), &out.info) != 0) {
    return std::unexpected(refusal("canonicalize workspace: " + os_text(errno)));
  }
  out.path = std::move(shown);
  return out;
}

ToolExpected<WriteTarget> plan_write_beneath(const WorkspaceFolder& ws, std::string_view path) {
  if (auto clean = refuse_nul(path); !clean) return std::unexpected(clean.error());
  const std::string candidate = join_path(ws.canonical(), path);
  const auto parent = lexical_parent(candidate);
  const auto name = lexical_name(candidate);
  auto name_refusal = [&]() -> std::optional<Error> {
    if (!parent) return refusal("write path has no parent: " + quote_path(candidate));
    if (!name) return refusal("write path has no file name: " + quote_path(candidate));
    return std::nullopt;
  };
  // A link the path ends on, whose target does not exist, is replaced itself.
  auto replace_link = [&](Walk& walk) {
    WriteTarget out;
    out.path = walk.final_link_path();
    Frame link = walk.take_final_link();
    out.folder = std::move(link.fd);
    out.name = std::move(link.name);
    return out;
  };
  std::string text(path);
  for (int attempt = 0;; ++attempt) {
    if (auto plain = open_plain(ws, text, OpenAs::any)) {
      WriteTarget out;
      out.path = std::move(plain->path);
      out.folder = std::move(plain->folder);
      out.name = std::move(plain->name);
      return out;
    }
    Walk walk(ws);
    switch (walk.run(text, OpenAs::any)) {
      case Stop::reached: {
        Reached reached = walk.take_reached();
        if (!reached.folder.valid())
          return std::unexpected(refusal("write path has no file name: " + quote_path(candidate)));
        WriteTarget out;
        out.path = std::move(reached.path);
        out.folder = std::move(reached.folder);
        out.name = std::move(reached.name);
        return out;
      }
      case Stop::missing: {
        if (auto refused = name_refusal()) return std::unexpected(*refused);
        if (walk.final_link_met()) return replace_link(walk);
        // A folder on the way is a link to nothing: no folder can be made there.
        if (walk.stopped().from_link)
          return std::unexpected(refusal("mkdir " + quote_path(*parent) + ": " + os_text(EEXIST)));
        std::vector<std::string> names;
        if (!walk.settle_missing(names) || names.empty()) return std::unexpected(escape_refusal(candidate));
        WriteTarget out;
        out.name = std::move(names.back());
        names.pop_back();
        out.path = walk.folder_path();
        for (const auto& folder : names) out.path = join_path(out.path, folder);
        out.path = join_path(out.path, out.name);
        out.folder = walk.take_folder();
        out.missing_folders = std::move(names);
        out.creates_parents = !out.missing_folders.empty();
        out.shown_parent = *parent;
        out.shown = candidate;
        return out;
      }
      case Stop::failed:
        if (walk.error() == ENOTDIR && parent) {
          return std::unexpected(refusal("mkdir " + quote_path(*parent) + ": " + os_text(ENOTDIR)));
        }
        return std::unexpected(refusal("canonicalize " + quote_path(candidate) + ": " + os_text(walk.error())));
      case Stop::escaped: {
        int err = 0;
        auto canonical = real_path(candidate, err);
        if (canonical && attempt == 0 && inside(*canonical, ws)) {
          text = std::move(*canonical);
          continue;
        }
        if (!canonical && walk.final_link_met()) {
          if (auto refused = name_refusal()) return std::unexpected(*refused);
          return replace_link(walk);
        }
        return std::unexpected(escape_refusal(canonical ? *canonical : candidate));
      }
    }
  }
}

ToolExpected<WritePlace> make_write_place(const WriteTarget& target) {
  WritePlace out;
  out.name = target.name;
  out.path = target.path;
  util::Fd current = duplicate(target.folder.get());
  if (!current.valid())
    return std::unexpected(refusal("mkdir " + quote_path(target.shown_parent) + ": " + os_text(errno)));
  // Until the first folder exists nothing has changed; after it a failure leaves a change behind.
  bool created = false;
  auto failed = [&](int err) {
    const std::string text = "mkdir " + quote_path(target.shown_parent) + ": " + os_text(err);
    return std::unexpected(created ? Error::tool(text) : refusal(text));
  };
  for (const std::string& name : target.missing_folders) {
    if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return failed(errno);
    }
    util::Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failed(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
    current = std::move(next);
  }
  out.folder = std::move(current);
  return out;
}

util::Fd open_file_at(int folder, const std::string& name) {
  return util::Fd(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW | O_CLOEXEC));
}

util::Fd open_listing(int folder) { return util::Fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

util::Fd open_canonical(const std::string& path, int flags) {
  if (!path.starts_with('/')) {
    errno = EINVAL;
    return {};
  }
  const int fd = openat2_call(AT_FDCWD, path, static_cast<std::uint64_t>(flags | O_NOFOLLOW),
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) return util::Fd(fd);
  // Without openat2: one name at a time from the root, none of them a link.
  const auto names = path_components(path);
  util::Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; current.valid() && i < names.size(); ++i) {
    if (names[i] == "..") {
      errno = EINVAL;
      return {};
    }
    const std::string name(names[i]);
    const bool last = i + 1 == names.size();
    current =
        util::Fd(::openat(current.get(), name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

namespace {

/// Words why `name` in `folder` could not be taken as a folder without following a link: a refusal
/// for a link, something else than a folder or nothing at all, else the system's failure.
Error no_link_refusal(int folder, const std::string& name, const std::string& shown, int err) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return refusal(quote_path(shown) + " is a link");
    if (err == ENOTDIR) return refusal(quote_path(shown) + " is not a folder");
  }
  if (err == ENOENT) return refusal(quote_path(shown) + ": " + os_text(err));
  return Error::tool(quote_path(shown) + ": " + os_text(err));
}

}  // namespace

ToolExpected<util::Fd> open_folder_no_links(int root, std::string_view relative, bool create, std::string_view shown) {
  if (auto clean = refuse_nul(relative); !clean) return std::unexpected(clean.error());
  util::Fd current = duplicate(root);
  if (!current.valid()) return std::unexpected(Error::tool(quote_path(shown) + ": " + os_text(errno)));
  std::string at(shown);
  for (const std::string_view part : path_components(relative)) {
    if (part.empty() || part == ".") continue;
    const std::string name(part);
    at = join_path(at, name);
    if (part == "..") return std::unexpected(escape_refusal(at));
    if (create && ::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(Error::tool(quote_path(at) + ": " + os_text(errno)));
    }
    util::Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(no_link_refusal(current.get(), name, at, errno));
    current = std::move(next);
  }
  return current;
}

ToolExpected<Reached> open_beneath_no_links(const WorkspaceFolder& ws, std::string_view path, OpenAs as) {
  if (auto clean = refuse_nul(path); !clean) return std::unexpected(clean.error());
  const auto names = names_of(ws, path);
  if (!names) return std::unexpected(escape_refusal(std::string(path)));
  std::vector<std::string_view> parts;
  for (const std::string_view part : *names) {
    if (part == "..") return std::unexpected(escape_refusal(join_path(ws.given(), path)));
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.empty()) return open_workspace(ws, ws.canonical(), as);
  std::string folder_text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder_text = join_path(folder_text, parts[i]);
  auto folder = open_folder_no_links(ws.fd(), folder_text, /*create=*/false, ws.canonical());
  if (!folder) return std::unexpected(folder.error());
  Reached out;
  out.name = std::string(parts.back());
  out.path = join_path(join_path(ws.canonical(), folder_text), out.name);
  const int flags = (as == OpenAs::any ? O_PATH : kReadFlags) | O_NOFOLLOW | O_CLOEXEC;
  util::Fd fd(::openat(folder->get(), out.name.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(refusal(quote_path(out.path) + " is a link"));
    return std::unexpected(refusal("open " + quote_path(out.path) + ": " + os_text(err)));
  }
  if (::fstat(fd.get(), &out.info) != 0) {
    return std::unexpected(refusal("open " + quote_path(out.path) + ": " + os_text(errno)));
  }
  // O_PATH opens a link itself rather than refusing it.
  if (S_ISLNK(out.info.st_mode)) return std::unexpected(refusal(quote_path(out.path) + " is a link"));
  out.fd = std::move(fd);
  out.folder = std::move(*folder);
  return out;
}

}  // namespace mirvak::kernel::tools
