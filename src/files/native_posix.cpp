// Status, listing, removal and tree copy on POSIX without following links: lstat, and folders
// opened with O_NOFOLLOW and walked through their descriptors (openat, fdopendir, unlinkat), so
// that a folder swapped for a link during a walk is never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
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

OsResult<std::vector<DirEntry>> list(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  auto opened = open_folder(AT_FDCWD, p.c_str());
  if (!opened) return std::unexpected(from_errno(opened.error()));
  std::vector<DirEntry> out;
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
    out.push_back(DirEntry{p / entry->d_name, kind});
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

OsResult<void> remove_tree(const fs::path& path) {
  auto walked = walk_tree(without_trailing_separators(path));
  if (!walked) return std::unexpected(from_errno(walked.error().e).at(walked.error().path));
  return {};
}

OsResult<void> flush_tree(const fs::path& folder) {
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

OsResult<void> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

namespace {

// A descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Large enough that most of a till's files take one read and one write; one per tree copy.
constexpr std::size_t TREE_COPY_CHUNK = 1024 * 1024;
// A copy this large has its write-back started as it is closed (File::close's bound).
constexpr std::uint64_t COPY_WRITE_BACK_FROM = 64 * 1024;

// A source folder whose entries are being copied, and the folder they go to; both held open.
struct Copying {
  OpenFolder from;
  Fd to;
  fs::path from_path;
  fs::path to_path;
  std::vector<std::pair<std::string, Kind>> entries;
  std::size_t next = 0;
};

// The folder's entries as its listing names them, with the kinds it gives.
std::vector<std::pair<std::string, Kind>> entries_of(OpenFolder& folder) {
  std::vector<std::pair<std::string, Kind>> out;
  while (dirent* entry = folder.next()) {
    Kind kind = Kind::File;
    if (entry->d_type == DT_LNK) {
      kind = Kind::Link;
    } else if (entry->d_type == DT_DIR) {
      kind = Kind::Folder;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = kind_of(st.st_mode);
    }
    out.emplace_back(entry->d_name, kind);
  }
  return out;
}

// Opens `name` in the folder `at` as itself: a link fails with ELOOP, a pipe does not wait for
// a writer. The error is an errno value.
std::expected<Fd, int> open_itself(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<Kind, int> kind_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

// Copies what is left of the open file `from` into the open file `to` inside the kernel
// (copy_file_range between the two descriptors: no pass through this process's memory, and a
// shared extent where the file system clones). Returns the bytes copied, and whether the copy
// reached the end; false where the kernel offers no such copy between these two (another file
// system on a kernel before 5.3, a file system or special file without it) or fails it: both
// descriptors' positions then stand after what was copied, and the caller goes on with read and
// write, which also names a real read or write error with its own path.
std::pair<std::uint64_t, bool> copy_in_kernel(int from, int to) {
  // At most 1 GiB a call, so that one large file is not one uninterruptible step.
  constexpr std::size_t STEP = std::size_t{1} << 30;
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, STEP, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end, except for a file that says it is empty while it is not (some kernels'
    // procfs and sysfs files): before anything was copied the reads below make sure.
    return {copied, n == 0 && copied > 0};
  }
}

// Copies the open file `from` into `name` in the folder `at` (created or emptied, never through
// a link there), in the kernel where it can, else through `buffer`; then starts the copy's
// write-back as File::close does for a file it wrote (64 KiB or more), so that the flush that
// makes the tree durable finds most of it on the disk already.
OsResult<void> copy_file_into(int from, int at, const char* name, std::span<char> buffer,
                              const fs::path& from_path, const fs::path& to_path) {
  const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(from_errno(errno).at(to_path));
  File out = File::adopt(fd);
  const auto [in_kernel, done] = copy_in_kernel(from, fd);
  while (!done) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno).at(from_path));
    }
    if (n == 0) break;
    if (auto w = out.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return std::unexpected(w.error().at(to_path));
    }
  }
  if (in_kernel >= COPY_WRITE_BACK_FROM) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (auto closed = out.close(); !closed) return std::unexpected(closed.error().at(to_path));
  return {};
}

// The folder `name` in the folder `at`, made if missing and opened, never through a link.
OsResult<Fd> make_in(int at, const char* name, const fs::path& path) {
  if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) {
    return std::unexpected(from_errno(errno).at(path));
  }
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(from_errno(errno).at(path));
  return Fd(fd);
}

const char* changed(Kind listed, Kind found) {
  if (found == Kind::Link) return "is a link";
  return listed == Kind::Folder ? "is no longer a folder" : "is no longer a file";
}

}  // namespace

OsResult<std::vector<LeftOut>> copy_tree(const fs::path& from, const fs::path& to,
                                         const OnListed& listed) {
  const fs::path source = without_trailing_separators(from);
  const fs::path target = without_trailing_separators(to);
  std::vector<LeftOut> left_out;
  std::unique_ptr<char[]> buffer(new char[TREE_COPY_CHUNK]);
  const std::span<char> chunk(buffer.get(), TREE_COPY_CHUNK);

  auto top = open_itself(AT_FDCWD, source.c_str());
  if (!top) {
    if (top.error() == ELOOP) {
      left_out.push_back({from, "is a link"});
      return left_out;
    }
    return std::unexpected(from_errno(top.error()).at(from));
  }
  auto kind = kind_of_fd(top->get());
  if (!kind) return std::unexpected(from_errno(kind.error()).at(from));
  if (*kind == Kind::File) {
    TRY(copy_file_into(top->get(), AT_FDCWD, target.c_str(), chunk, from, to));
    return left_out;
  }
  DIR* dir = ::fdopendir(top->get());
  if (dir == nullptr) return std::unexpected(from_errno(errno).at(from));
  (void)top->release();
  OpenFolder source_folder(dir);
  if (auto made = native::create_directories(target); !made) {
    return std::unexpected(made.error().at(to));
  }
  const int target_fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (target_fd < 0) return std::unexpected(from_errno(errno).at(to));
  Fd target_folder(target_fd);
  auto entries = entries_of(source_folder);
  if (listed) listed(source);
  std::vector<Copying> walk;
  walk.push_back(Copying{std::move(source_folder), std::move(target_folder), source, target,
                         std::move(entries)});

  while (!walk.empty()) {
    Copying& level = walk.back();
    if (level.next == level.entries.size()) {
      walk.pop_back();
      continue;
    }
    const auto [name, said] = level.entries[level.next++];
    const fs::path from_child = level.from_path / name;
    const fs::path to_child = level.to_path / name;
    if (said == Kind::Link) {
      left_out.push_back({from_child, "is a link"});
      continue;
    }
    auto opened = open_itself(level.from.fd(), name.c_str());
    if (!opened) {
      const int e = opened.error();
      if (e == ENOENT || e == ELOOP) {
        left_out.push_back({from_child, e == ENOENT ? "is gone" : "is a link"});
        continue;
      }
      // As the tree copy over the seam: a folder that cannot be looked into is left out with
      // the reason, a file that cannot be read ends the copy.
      if (said == Kind::Folder) {
        left_out.push_back({from_child, from_errno(e).text});
        continue;
      }
      return std::unexpected(from_errno(e).at(from_child));
    }
    auto found = kind_of_fd(opened->get());
    if (!found) return std::unexpected(from_errno(found.error()).at(from_child));
    if (*found != said) {
      left_out.push_back({from_child, changed(said, *found)});
      continue;
    }
    if (said == Kind::File) {
      TRY(copy_file_into(opened->get(), level.to.get(), name.c_str(), chunk, from_child, to_child));
      continue;
    }
    DIR* inner = ::fdopendir(opened->get());
    if (inner == nullptr) {
      left_out.push_back({from_child, from_errno(errno).text});
      continue;
    }
    (void)opened->release();
    OpenFolder held(inner);
    auto dest = make_in(level.to.get(), name.c_str(), to_child);
    if (!dest) return std::unexpected(dest.error());
    auto inside = entries_of(held);
    if (listed) listed(from_child);
    // The push may move `level`: nothing of it is used after.
    walk.push_back(
        Copying{std::move(held), std::move(*dest), from_child, to_child, std::move(inside)});
  }
  return left_out;
}

void let_go_held() {}

OsResult<Space> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
  // f_bavail: what an unprivileged writer may still use, the root's own reserve left out.
  return Space{display(path), static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

}  // namespace kestrun::files::native
