// Task store on POSIX files.
#include "adapters/fs_task_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::Fd;
using detail::last_os_text;
using kernel::model::TaskStoreSchema;
using kernel::ports::TaskStoreError;

// Stores a task list as one pretty-printed JSON file that is replaced whole, never edited in
// place. Loading answers from the copy in memory when there is one, and otherwise reads the file
// and fills that copy. Saving serializes first, stops early when the file already holds the same
// bytes, and otherwise goes through a temporary file that is synced and renamed over the old one.
// The copy changes only after the disk step has succeeded, so a failed save leaves it as it was.
std::unexpected<TaskStoreError> io(std::string text) { return std::unexpected(TaskStoreError::io(std::move(text))); }

// The open file must be a regular file without group or other bits.
std::expected<void, TaskStoreError> check_private(const fs::path& path, int fd) {
  struct stat st {};
  // Asks the descriptor, not the path, so the answer concerns the very file that is read or
  // written afterwards.
  if (::fstat(fd, &st) != 0) return io("inspect " + path.string() + ": " + last_os_text());
  if (!S_ISREG(st.st_mode)) return io(path.string() + " is not a regular file");
  // The mask covers the group and other bits: 0640 & 077 leaves 040 and is refused, while 0600
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return io(path.string() + " is group/world accessible");
  return {};
}

// Nothing when absent; otherwise the whole text of a private regular file.
std::expected<std::optional<std::string>, TaskStoreError> read_private(const fs::path& path) {
  auto fd = detail::open_read(path);
  if (!fd) {
    if (fd.error().missing()) return std::nullopt;
    // A folder, a FIFO or a device opens and then fails the check of the open file; only a link
    // fails the open itself.
    struct stat st {};
    if (fd.error().code == 0 && ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      return io(path.string() + " is not a regular file");
    }
    return io("open " + path.string() + ": " + fd.error().text);
  }
  if (auto c = check_private(path, fd->get()); !c) return std::unexpected(c.error());
  std::string text;
  if (!detail::read_all(fd->get(), text)) return io("read " + path.string() + ": " + last_os_text());
  // Bytes that are no text are a list that does not read, as one that does not parse.
  if (!kernel::text::is_valid_utf8(text)) {
    return std::unexpected(TaskStoreError::parse("read " + path.string() + ": stream did not contain valid UTF-8"));
  }
  return text;
}

std::string default_session_id(const fs::path& file) {
  fs::path parent = file.parent_path();
  std::string name = parent.filename().string();
  // For "/data/s1/tasks.json" the id is "s1"; a bare "tasks.json" has no parent, and "/tasks.json"
  // has a parent without a name, so both give "default".
  if (parent.empty() || name.empty() || !kernel::text::is_valid_utf8(name)) return "default";
  return name;
}

}  // namespace

// The saved bytes and the comparison in save_now both come from here, so equal lists must keep
// giving equal text or unchanged lists would be rewritten.
std::expected<std::string, TaskStoreError> task_list_text(const TaskStoreSchema& list) {
  auto compact = kernel::json::to_json(list);
  if (!compact) return std::unexpected(TaskStoreError::parse("serialize tasks: " + compact.error().message));
  return kernel::json::pretty_json(*compact);
}

std::expected<std::unique_ptr<FsTaskStore>, TaskStoreError> FsTaskStore::open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io("mkdir " + folder.string() + ": " + ec.message());
  return std::unique_ptr<FsTaskStore>(new FsTaskStore(folder / "tasks.json"));
}

boost::asio::awaitable<std::expected<TaskStoreSchema, TaskStoreError>> FsTaskStore::load() { co_return load_now(); }

boost::asio::awaitable<std::expected<void, TaskStoreError>> FsTaskStore::save(TaskStoreSchema list) {
  co_return save_now(std::move(list));
}

std::expected<TaskStoreSchema, TaskStoreError> FsTaskStore::load_now() {
  std::lock_guard lock(mutex_);
  // Once filled, the copy answers without touching the file. A failed load leaves it unset, so the
  // next call reads the file again.
  if (copy_) return *copy_;
  auto text = read_private(path_);
  if (!text) return std::unexpected(text.error());
  TaskStoreSchema list;
  // An absent file and a blank one both mean an empty list. The absence test must stay first,
  // since the second operand dereferences the text.
  if (!*text || kernel::text::is_blank(**text)) {
    list = TaskStoreSchema::empty(default_session_id(path_));
  } else {
    auto read = kernel::json::from_json<TaskStoreSchema>(**text);
    if (!read) {
      return std::unexpected(TaskStoreError::parse("parse " + path_.string() + ": " + read.error().message));
    }
    list = std::move(*read);
  }
  copy_ = list;
  return list;
}

std::expected<void, TaskStoreError> FsTaskStore::save_now(TaskStoreSchema list) {
  auto text = task_list_text(list);
  if (!text) return std::unexpected(text.error());

  struct stat st {};
  // lstat looks at the name itself, so a link is refused below instead of followed. ENOENT is the
  // one failure let through: it is the first save.
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return io("inspect " + path_.string() + ": " + last_os_text());
  } else {
    if (!S_ISREG(st.st_mode)) return io(path_.string() + " is not a regular file");
    auto current = read_private(path_);
    if (!current) return std::unexpected(current.error());
    // The file was there a moment ago, so an absent result here means it went away between the two
    // calls.
    if (!*current) return io(path_.string() + " disappeared");
    // The engine saves after every tool call, mostly an unchanged list: same bytes, no rewrite.
    if (**current == *text) {
      std::lock_guard lock(mutex_);
      // Set here too, because a save may come before any load has filled the copy.
      copy_ = std::move(list);
      return {};
    }
  }

  const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  // The same folder keeps the rename within one directory, where it replaces the target in a
  // single step; the random part gives each save its own name.
  const fs::path temp = folder / ("tasks.json." + kernel::util::random_uuid_v4() + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io("write " + temp.string() + ": " + last_os_text());

  auto commit = [&]() -> std::expected<void, TaskStoreError> {
    if (auto c = check_private(temp, fd.get()); !c) return c;
    // The bytes must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (!detail::write_all(fd.get(), *text) || !detail::sync_fd(fd.get())) {
      return io("write " + temp.string() + ": " + last_os_text());
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      return io("rename to " + path_.string() + ": " + last_os_text());
    }
    // The rename is a change to the folder, so the folder needs its own sync to make the new name
    // durable.
    if (!detail::sync_directory(folder)) return io("sync " + folder.string() + ": " + last_os_text());
    return {};
  };
  auto done = commit();
  fd.reset();
  if (!done) {
    ::unlink(temp.c_str());  // after a rename it names nothing; the error is harmless
    return std::unexpected(done.error());
  }
  {
    std::lock_guard lock(mutex_);
    copy_ = std::move(list);
  }
  return {};
}

}  // namespace mirvak::adapters
