// Status, listing and removal on POSIX without following links: lstat, and folders opened with
// O_NOFOLLOW and walked through their descriptors (openat, fdopendir, unlinkat), so that a folder
// swapped for a link during a walk is never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "files/native.h"
#include "util/text.h"

namespace kestrun::files::native {

namespace fs = std::filesystem;

namespace {

OsError from_errno(int e) { return os_error_of(e); }

// A failed step of a walk: where, and the errno value. Made into an OsError only once the
// walk's descriptors are closed.
struct Failure {
  fs::path path;
  int e;
};
using Step = std::expected<void, Failure>;

std::unexpected<Failure> failed_at(const fs::path& path, int e) {
  return std::unexpected(Failure{path, e});
}

// "a/link/" names what the link points to; "a/link" names the link.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// A missing path, or one under something that is not a folder: nothing is there.
bool nothing_there(int e) { return e == ENOENT || e == ENOTDIR; }

bool dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

Kind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return Kind::Link;
  if (S_ISDIR(mode)) return Kind::Folder;
  return Kind::File;
}

std::chrono::system_clock::time_point time_of(const struct timespec& t) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

// A folder open for reading its entries; closed when dropped.
class OpenFolder {
 public:
  explicit OpenFolder(DIR* dir) : dir_(dir) {}
  OpenFolder(OpenFolder&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  OpenFolder& operator=(OpenFolder&&) = delete;
  ~OpenFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end, or with errno set when the next
  // entry cannot be read.
  dirent* next() {
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir_);
      if (entry == nullptr || !dot_or_dot_dot(entry->d_name)) return entry;
    }
  }

 private:
  DIR* dir_;
};

// Opens the folder `name` in the folder `at` (or the path `name` with AT_FDCWD), never through a
// link: a link there fails with ELOOP, a file with ENOTDIR. The error is an errno value.
std::expected<OpenFolder, int> open_folder(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return OpenFolder(dir);
}

// A folder being emptied during remove_tree.
struct Level {
  OpenFolder folder;
  fs::path path;
};

// Removes `name` in the folder `at` when it is not a folder (unlinkat removes a link itself);
// a folder is opened and pushed onto `walk` to be emptied first. `folder` is what the listing
// said; when it is stale (the entry was swapped meanwhile), the system's answer decides.
Step take(int at, const char* name, const fs::path& path, bool folder, std::vector<Level>& walk) {
  if (!folder) {
    if (::unlinkat(at, name, 0) == 0 || nothing_there(errno)) return {};
    if (errno != EISDIR) return failed_at(path, errno);
  }
  auto opened = open_folder(at, name);
  if (opened) {
    walk.push_back(Level{std::move(*opened), path});
    return {};
  }
  int e = opened.error();
  if (e == ENOENT) return {};
  if (e == ELOOP || e == ENOTDIR) {
    // Not a folder any more: a link or a file stands there now, and goes as one.
    if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return {};
    e = errno;
  }
  return failed_at(path, e);
}

// Depth first through descriptors, without recursion: a deep tree ends the walk with an error
// (out of descriptors) rather than the stack.
Step walk_tree(const fs::path& p) {
  std::vector<Level> walk;
  if (auto taken = take(AT_FDCWD, p.c_str(), p, false, walk); !taken) return taken;
  while (!walk.empty()) {
    dirent* entry = walk.back().folder.next();
    if (entry != nullptr) {
      fs::path child = walk.back().path / entry->d_name;
      auto taken =
          take(walk.back().folder.fd(), entry->d_name, child, entry->d_type == DT_DIR, walk);
      if (!taken) return taken;
      continue;
    }
    if (errno != 0) return failed_at(walk.back().path, errno);
    // Emptied: closed, then removed from its parent's descriptor (the path for the top).
    fs::path done = std::move(walk.back().path);
    walk.pop_back();
    const fs::path name = done.filename();
    int at = walk.empty() ? AT_FDCWD : walk.back().folder.fd();
    const char* which = walk.empty() ? p.c_str() : name.c_str();
    if (::unlinkat(at, which, AT_REMOVEDIR) != 0 && errno != ENOENT) return failed_at(done, errno);
  }
  return {};
}

}  // namespace

OsResult<Status> status(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (nothing_there(errno)) return Status{};
    return std::unexpected(from_errno(errno));
  }
  Status out;
  out.kind = kind_of(st.st_mode);
  out.modified = time_of(st.st_mtim);
  if (out.kind == Kind::File) {
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.read_only = (st.st_mode & S_IWUSR) == 0;
  }
  return out;
}

OsResult<std::vector<Entry>> list(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  auto opened = open_folder(AT_FDCWD, p.c_str());
  if (!opened) return std::unexpected(from_errno(opened.error()));
  std::vector<Entry> out;
  while (dirent* entry = opened->next()) {
    Kind kind = Kind::File;
    if (entry->d_type == DT_LNK) {
      kind = Kind::Link;
    } else if (entry->d_type == DT_DIR) {
      kind = Kind::Folder;
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the kind to a look at the entry itself.
      struct stat st {};
      if (::fstatat(opened->fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = kind_of(st.st_mode);
    }
    out.push_back(Entry{p / entry->d_name, kind});
  }
  return out;
}

OsResult<void> remove(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  // unlink removes a file or a link itself and refuses a folder (EISDIR); rmdir refuses a link.
  if (::unlink(p.c_str()) == 0 || nothing_there(errno)) return {};
  if (errno != EISDIR) return std::unexpected(from_errno(errno));
  if (::rmdir(p.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(from_errno(errno));
}

PathResult<void> remove_tree(const fs::path& path) {
  auto walked = walk_tree(without_trailing_separators(path));
  if (!walked) return std::unexpected(from_errno(walked.error().e).at(walked.error().path));
  return {};
}

PathResult<void> flush_tree(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  // O_NOFOLLOW: a link at the folder's place fails (ELOOP) rather than flushing where it points.
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(from_errno(errno).at(folder));
  // syncfs writes back every file of the volume and the file system's own records and waits for
  // them: one pass, whatever the number of files, the folders' entries in it too. What is
  // written back already (a file's close starts that for a large one) is only waited for.
  const int synced = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(from_errno(e).at(folder));
  return {};
}

OsResult<Space> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
  // f_bavail: what an unprivileged writer may still use, the root's own reserve left out.
  return Space{display(path), static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

}  // namespace kestrun::files::native
