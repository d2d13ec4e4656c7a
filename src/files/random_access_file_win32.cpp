// RandomAccessFile on Windows: opened through handles from the volume's root (no link followed),
// read with ReadFile at an offset given in OVERLAPPED.
#include <windows.h>

#include "files/random_access_file.h"
#include "util/nt_win32.h"

namespace kestrun::files {

namespace {
// Keeps a Windows handle as an integer, so that the header needs no windows.h, and turns it back
// with as_handle for each system call. open() passes ownership to the object, a move passes it on
// and leaves CLOSED behind, and close() skips that value. read_at states the offset in every
// ReadFile call, so it does not depend on where an earlier read stopped.
constexpr std::intptr_t CLOSED = -1;
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

OsResult<RandomAccessFile> RandomAccessFile::open(const std::filesystem::path& path, bool pinned) {
  const ULONG share = pinned ? FILE_SHARE_READ : nt::SHARE_ALL;
  nt::Handle h = TRY(nt::open_file(path, GENERIC_READ, share, FILE_OPEN));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(last_os_error());
  // release() gives up the handle, so that from here on close() ends it.
  return RandomAccessFile(reinterpret_cast<std::intptr_t>(h.release()),
                          static_cast<std::uint64_t>(size.QuadPart));
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_) {
  other.handle_ = CLOSED;
}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = CLOSED;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { close(); }

void RandomAccessFile::close() {
  if (handle_ != CLOSED) CloseHandle(as_handle(handle_));
  handle_ = CLOSED;
}

OsResult<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t at = offset + done;
    OVERLAPPED ov{};
    // The 64-bit offset goes in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    std::size_t left = out.size() - done;
    // ReadFile counts in a DWORD, so one call asks for at most 1 GiB and the loop fetches the
    // rest.
    DWORD want = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), out.data() + done, want, &got, &ov)) {
      DWORD code = GetLastError();
      // With an OVERLAPPED offset, a read starting at the end fails with this code; the bytes
      // already read are still returned.
      if (code == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_os_error());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace kestrun::files
