// Files on POSIX: open(2) and friends, replacing by rename, listing a folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/expected.h"
#include "util/file.h"
#include "util/posix_error.h"

namespace kestrun {

namespace {
// From this many bytes written on, closing a file starts its write-back (File::close).
constexpr std::uint64_t WRITE_BACK_FROM = 64 * 1024;

OsError from_errno(int e) {
  OsError err{.text = posix_error(e), .code = e};
  err.not_found = e == ENOENT;
  err.already_exists = e == EEXIST;
  return err;
}

OsResult<std::intptr_t> open_fd(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(from_errno(errno));
  return fd;
}
}  // namespace

OsError last_os_error() { return from_errno(errno); }

OsError os_error_of(long code) { return from_errno(static_cast<int>(code)); }

namespace {
// Writes a folder's entries to the disk: POSIX makes a rename durable only through an fsync of
// the folders it changed.
OsResult<void> sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(from_errno(errno));
  const int synced = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(from_errno(e));
  return {};
}
}  // namespace

static OsResult<void> rename_path_steps(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(from_errno(errno));
  const std::filesystem::path into = to.parent_path();
  TRY(sync_folder(into));
  if (from.parent_path().lexically_normal() != into.lexically_normal()) {
    TRY(sync_folder(from.parent_path()));
  }
  return {};
}

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return named(from, rename_path_steps(from, to));
}

std::string error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

OsResult<File> File::open_read(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error().at(path));
  return File(*fd);
}

OsResult<File> File::create(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error().at(path));
  return File(*fd);
}

OsResult<File> File::create_new(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(fd.error().at(path));
  return File(*fd);
}

File::File(File&& other) noexcept : handle_(other.handle_), unsynced_(other.unsynced_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    unsynced_ = other.unsynced_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { (void)close(); }

OsResult<std::size_t> File::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(from_errno(errno));
  }
}

OsResult<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    unsynced_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

OsResult<void> File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(from_errno(errno));
  unsynced_ = 0;
  return {};
}

OsResult<void> File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  handle_ = -1;
#ifdef SYNC_FILE_RANGE_WRITE
  // Only a hint: whatever it fails at, the flush that follows writes and reports.
  if (unsynced_ >= WRITE_BACK_FROM) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  unsynced_ = 0;
  if (::close(fd) != 0) return std::unexpected(from_errno(errno));
  return {};
}

static OsResult<void> touch_file_steps(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  auto s = ns / 1'000'000'000;
  auto rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  times[1].tv_sec = static_cast<time_t>(s);
  times[1].tv_nsec = static_cast<long>(rest);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::unexpected(from_errno(errno));
  return {};
}

OsResult<void> touch_file(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point time) {
  return named(path, touch_file_steps(path, time));
}

OsResult<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view text) {
  auto file = File::create(temp);
  // Nothing of ours is at `temp` yet: whatever stands there (a folder, say) is left alone.
  if (!file) return std::unexpected(file.error().at(temp));
  auto written = file->write_all(text);
  // Flushed before the rename, so that after a power loss the target's name never shows a file
  // whose bytes did not reach the disk.
  if (written) written = file->sync();
  if (written) written = file->close();
  OsError failure;
  if (!written) {
    (void)file->close();
    failure = written.error().at(temp);
  } else {
    auto renamed = rename_path(temp, target);
    if (renamed) return {};
    failure = renamed.error().at(target);
  }
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  return std::unexpected(std::move(failure));
}

static OsResult<std::vector<std::filesystem::path>> list_folder_steps(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::vector<std::filesystem::path> out;
  // Only the names are read here, never an entry's status, so an entry whose metadata cannot be
  // read (a dangling link, a file the caller may not open) is listed like any other. A failure
  // to read the next entry leaves the iterator at its end: the system cannot be asked for the
  // entries after it, so the listing ends with what was read.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

OsResult<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  return named(folder, list_folder_steps(folder));
}

}  // namespace kestrun
