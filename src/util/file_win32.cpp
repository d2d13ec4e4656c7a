// Files on Windows: opened, renamed and replaced through handles held from the volume's root
// (util/nt_win32.h), with the system's own error texts.
#include <fmt/format.h>
#include <windows.h>

#include <optional>

#include "util/file.h"
#include "util/nt_win32.h"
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

OsResult<std::intptr_t> open_handle(const std::filesystem::path& path, ACCESS_MASK access,
                                    ULONG disposition) {
  auto h = nt::open_file(path, access, nt::SHARE_ALL, disposition);
  if (!h) return std::unexpected(std::move(h).error());
  return reinterpret_cast<std::intptr_t>(h->release());
}

OsResult<void> write_whole(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    DWORD done = 0;
    if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return std::unexpected(last_os_error());
    data.remove_prefix(done);
  }
  return {};
}

// The numeric value of INVALID_HANDLE_VALUE, which a successful open does not return.
constexpr std::intptr_t CLOSED = -1;
}  // namespace

OsError last_os_error() { return from_code(GetLastError()); }

OsError os_error_of(long code) { return from_code(static_cast<DWORD>(code)); }

static OsResult<void> rename_path_steps(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  // Shared with everyone, as MoveFileExW opens it: a program holding the file without delete
  // sharing makes this a sharing violation, as there.
  // A folder being moved is let go of first: held in the cache, it could not move.
  nt::let_go(from);
  // In the write-through mode: the rename is on the disk before this returns (nt::rename).
  auto source = TRY(nt::open_to_rename(from));
  if (!source.parent.folder.handle) return std::unexpected(from_code(ERROR_ACCESS_DENIED));
  // Wine: the handle is what the link points to, which must not move.
  if (!source.entry.itself) {
    return std::unexpected(nt::link_error(source.parent.path, source.parent.path));
  }
  const nt::PinnedIn target = TRY(nt::pin_parent(to));
  return nt::rename(source.entry.handle.get(), target.folder.get(), target.name, true);
}

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return named(from, rename_path_steps(from, to));
}

OsResult<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view text) {
  auto at_temp = [&temp](const OsError& e) { return std::unexpected(e.at(temp)); };
  auto folder = nt::pin_parent(temp);
  if (!folder) return at_temp(folder.error());
  // Others may read the file while it is written, not write, rename or delete it; written
  // through, so that its rename over the target is on the disk when this returns.
  auto opened = nt::create_to_replace(folder->folder.get(), folder->name, folder->path);
  // Nothing of ours is at `temp` yet: whatever stands there (a folder, a link) is left alone.
  if (!opened) return at_temp(opened.error());
  if (opened->link) return at_temp(nt::link_error(folder->path, folder->path));
  auto file = nt::as_data(std::move(*opened), folder->folder.get(), folder->name, folder->path,
                          nt::REPLACE_ACCESS, nt::REPLACE_SHARE, nt::REPLACE_OPTIONS);
  if (!file) return at_temp(file.error());
  auto discard = [&file](OsError failure) {
    (void)nt::delete_entry(file->get());
    file->close();
    return std::unexpected(std::move(failure));
  };
  auto written = nt::set_size(file->get(), 0);
  if (written) written = write_whole(file->get(), text);
  // Flushed before the rename, so that after a power loss the target's name never shows a file
  // whose bytes did not reach the disk.
  if (written && !FlushFileBuffers(file->get())) written = std::unexpected(last_os_error());
  if (!written) return discard(written.error().at(temp));
  // The same folder, held once, when the two lie side by side (the usual case).
  std::optional<nt::PinnedIn> other;
  HANDLE into = folder->folder.get();
  std::wstring name = target.filename().wstring();
  if (target.parent_path().lexically_normal() != temp.parent_path().lexically_normal() ||
      name.empty()) {
    auto held = nt::pin_parent(target);
    if (!held) return discard(held.error().at(target));
    other.emplace(std::move(*held));
    into = other->folder.get();
    name = other->name;
  }
  if (auto renamed = nt::rename(file->get(), into, name, true); !renamed) {
    return discard(renamed.error().at(target));
  }
  return {};
}

static OsResult<std::vector<std::filesystem::path>> list_folder_steps(
    const std::filesystem::path& folder) {
  const nt::Handle held = TRY(nt::open_to_list(folder));
  const auto entries = TRY(nt::list(held.get()));
  std::vector<std::filesystem::path> out;
  out.reserve(entries.size());
  for (const nt::Listed& entry : entries) out.push_back(folder / entry.name);
  return out;
}

OsResult<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  return named(folder, list_folder_steps(folder));
}

std::string error_text(const std::error_code& ec) {
  // Here a system_category value is a Windows code. Other categories number their errors
  // differently, so their own message is used.
  if (ec.category() == std::system_category()) return windows_error(static_cast<DWORD>(ec.value()));
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

OsResult<File> File::open_read(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_READ, FILE_OPEN);
  if (!h) return std::unexpected(h.error().at(path));
  return File(*h);
}

OsResult<File> File::create(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, FILE_OVERWRITE_IF);
  if (!h) return std::unexpected(h.error().at(path));
  return File(*h);
}

OsResult<File> File::create_new(const std::filesystem::path& path) {
  auto h = open_handle(path, GENERIC_WRITE, FILE_CREATE);
  if (!h) return std::unexpected(h.error().at(path));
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
static OsResult<void> touch_file_steps(const std::filesystem::path& path,
                                       std::chrono::system_clock::time_point time) {
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr long long EPOCH_1601 = 116444736000000000LL;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
  long long ticks = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count() + EPOCH_1601;
  if (ticks < 0) ticks = 0;
  FILETIME written{static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xFFFFFFFFu),
                   static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
  // The path's own object, a folder too; a link is refused, not what it points to touched.
  auto at = nt::open_path(path, FILE_WRITE_ATTRIBUTES, nt::SHARE_ALL, FILE_OPEN, 0);
  if (!at) return std::unexpected(std::move(at).error());
  if (at->entry.link) return std::unexpected(nt::link_error(at->parent.path, at->parent.path));
  if (!SetFileTime(at->entry.handle.get(), nullptr, nullptr, &written)) {
    return std::unexpected(last_os_error());
  }
  return {};
}

OsResult<void> touch_file(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point time) {
  return named(path, touch_file_steps(path, time));
}

}  // namespace kestrun
