// RandomAccessFile on POSIX: pread(2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/random_access_file.h"

namespace kestrun::files {

// Opens a regular file descriptor and keeps it in handle_ with the size fstat gave. Moving hands
// the descriptor on and leaves -1 behind, which close() skips, so one object closes it. read_at
// passes its offset to pread on each call and shares no file position between calls.
OsResult<RandomAccessFile> RandomAccessFile::open(const std::filesystem::path& path,
                                                  bool /*pinned*/) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before ::close, which may itself change errno.
    OsError err = last_os_error();
    ::close(fd);
    return std::unexpected(err);
  }
  // POSIX lets a directory be opened read-only, so it is refused here rather than at the first
  // read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return std::unexpected(last_os_error());
  }
  return RandomAccessFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_) {
  other.handle_ = -1;
}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = -1;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { close(); }

void RandomAccessFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

OsResult<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // End of file: 8 bytes asked at offset 6 of a 10-byte file give 4, then 0, and the result is
    // 4.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace kestrun::files
