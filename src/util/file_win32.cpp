// Files on Windows: CreateFileW and friends, with the system's own error texts.
#include <windows.h>

#include <fmt/format.h>

#include "util/file.h"
#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun {

namespace {

// Keeps Win32 file handles as std::intptr_t inside File and turns failed calls into OsError values
// through from_code. The File factories share open_handle and differ in access and disposition;
// the File they return owns the handle. Moving a File leaves CLOSED in the source, so one object
// closes each handle. Errors from here carry no path, which callers add.
OsError from_code(DWORD code) {
  OsError err{.text = windows_error(code), .code = static_cast<long>(code)};
  // Windows tells a missing file from a missing folder on the way to it; both count as not_found.
  err.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  err.already_exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  return err;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

OsResult<std::intptr_t> open_handle(const std::filesystem::path& path, DWORD access,
                                    DWORD disposition) {
  // Sharing delete access lets others rename or delete the path while this handle is open; without
  // it they would get a sharing violation.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(from_code(GetLastError()));
  return reinterpret_cast<std::intptr_t>(h);
}

// The numeric value of INVALID_HANDLE_VALUE, which a successful open does not return.
constexpr std::intptr_t CLOSED = -1;
}  // namespace

OsError last_os_error() { return from_code(GetLastError()); }

OsError os_error_of(long code) { return from_code(static_cast<DWORD>(code)); }

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without the flag an existing target makes the move fail. Copying is not allowed for, so a file
  // cannot be moved to another volume.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return std::unexpected(from_code(GetLastError()));
}

std::string error_text(const std::error_code& ec) {
  // Here a system_category value is a Windows code. Other categories number their errors
  // differently, so their own message is used.
  if (ec.category() == std::system_category()) return windows_error(static_cast<DWORD>(ec.value()));
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

OsResult<File> File::open_read(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  return File(*h);
}

OsResult<File> File::create(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return std::unexpected(h.error());
  return File(*h);
}

OsResult<File> File::create_new(const std::filesystem::path& path) {
  // The existence check and the creation are one step: of two callers racing for a path one wins,
  // and the other gets already_exists.
  auto h = open_handle(path, GENERIC_WRITE, CREATE_NEW);
  if (!h) return std::unexpected(h.error());
  return File(*h);
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = CLOSED; }

File& File::operator=(File&& other) noexcept {
  // Self-assignment would otherwise close the handle it is meant to keep.
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = CLOSED;
  }
  return *this;
}

// A close error is dropped here; a caller that needs it must call close() first.
File::~File() { (void)close(); }

OsResult<std::size_t> File::read(std::span<char> buffer) {
  // ReadFile takes a 32-bit count. Uncapped, a 4 GiB buffer would wrap to 0 and look like end of
  // file.
  DWORD want = static_cast<DWORD>(buffer.size() < (1u << 30) ? buffer.size() : (1u << 30));
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has closed reports an error rather than zero bytes; callers see 0, as at
    // the end of a file.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(from_code(code));
  }
  return got;
}

OsResult<void> File::write_all(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    DWORD done = 0;
    if (!WriteFile(as_handle(handle_), data.data(), chunk, &done, nullptr)) {
      return std::unexpected(last_os_error());
    }
    // Advances by what was written, so a short write continues with the rest.
    data.remove_prefix(done);
  }
  return {};
}

OsResult<void> File::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_os_error());
  return {};
}

OsResult<void> File::close() {
  if (handle_ == CLOSED) return {};
  HANDLE h = as_handle(handle_);
  // Cleared before the call, so a failed close is not repeated on a handle value that may since
  // have been reused.
  handle_ = CLOSED;
  if (!CloseHandle(h)) return std::unexpected(last_os_error());
  return {};
}

// Through a handle of our own rather than the standard library's time setter: mingw-w64's goes
// through the C runtime, which opens the file without delete sharing, so a rename or delete of
// the file by another thread at that moment fails.
OsResult<void> touch_file(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point time) {
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr long long EPOCH_1601 = 116444736000000000LL;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
  // One second after the Unix epoch gives 10000000 + EPOCH_1601 = 116444736010000000.
  long long ticks = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count() + EPOCH_1601;
  if (ticks < 0) ticks = 0;
  FILETIME written{static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xFFFFFFFFu),
                   static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
  // The backup flag lets folders be opened too, and OPEN_EXISTING keeps a missing path from being
  // created.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  OsError failure;
  bool set = SetFileTime(h, nullptr, nullptr, &written) != 0;
  // Read before CloseHandle, which may overwrite the thread's last error.
  if (!set) failure = last_os_error();
  CloseHandle(h);
  if (!set) return std::unexpected(std::move(failure));
  return {};
}

}  // namespace kestrun
