// Paths opened element by element through handles, and entry operations on held handles.
#include "util/nt_win32.h"

#include <fmt/format.h>

#include <cstring>

#include "util/text.h"

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context,
                                    PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS info_class, BOOLEAN single_entry,
                                    PUNICODE_STRING file_name, BOOLEAN restart_scan);
}

namespace kestrun::nt {

namespace fs = std::filesystem;

namespace {

// NtCreateFile's information classes and flags used here, as the system numbers them.
constexpr auto FILE_FULL_DIRECTORY_INFORMATION = static_cast<FILE_INFORMATION_CLASS>(2);
constexpr auto FILE_RENAME_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto FILE_DISPOSITION_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto FILE_DISPOSITION_INFORMATION_EX_CLASS = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto FILE_RENAME_INFORMATION_EX_CLASS = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr ULONG RENAME_POSIX_SEMANTICS = 0x2;
constexpr ULONG DISPOSITION_DELETE = 0x1;
constexpr ULONG DISPOSITION_POSIX_SEMANTICS = 0x2;
constexpr ULONG DISPOSITION_IGNORE_READONLY = 0x10;
constexpr NTSTATUS STATUS_NO_MORE_FILES_CODE = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS STATUS_NO_SUCH_FILE_CODE = static_cast<NTSTATUS>(0xC000000FL);
// What a system without the Ex classes answers for them.
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED_CODE = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS_CODE = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_CODE = static_cast<NTSTATUS>(0xC000000DL);

bool class_missing(NTSTATUS status) {
  return status == STATUS_NOT_IMPLEMENTED_CODE || status == STATUS_INVALID_INFO_CLASS_CODE ||
         status == STATUS_INVALID_PARAMETER_CODE;
}

// FILE_FULL_DIR_INFORMATION's fixed part; for a reparse point EaSize holds its tag.
struct FullDirInfo {
  ULONG next_entry_offset;
  ULONG file_index;
  LARGE_INTEGER creation_time;
  LARGE_INTEGER last_access_time;
  LARGE_INTEGER last_write_time;
  LARGE_INTEGER change_time;
  LARGE_INTEGER end_of_file;
  LARGE_INTEGER allocation_size;
  ULONG file_attributes;
  ULONG file_name_length;
  ULONG ea_size;
  WCHAR file_name[1];
};

// FILE_RENAME_INFORMATION and its Ex form share one layout: flags (or a BOOLEAN), the target
// folder, the name.
struct RenameInfo {
  ULONG flags;
  HANDLE root_directory;
  ULONG file_name_length;
  WCHAR file_name[1];
};

std::unexpected<OsError> failed_status(NTSTATUS status) {
  return std::unexpected(from_status(status));
}

OsResult<Opened> describe(Handle handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::unexpected(last_os_error());
  }
  Opened out;
  out.handle = std::move(handle);
  out.attributes = info.FileAttributes;
  out.tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
  out.link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && name_surrogate(out.tag);
  return out;
}

// The volume root a path starts from ("C:\", "\\server\share\") and its elements after it.
struct Split {
  fs::path absolute;  // normal
  fs::path root;
  std::vector<std::wstring> elements;
};

OsResult<Split> split(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  absolute = absolute.lexically_normal();
  Split out;
  out.absolute = absolute;
  out.root = absolute.root_path();
  for (const fs::path& part : absolute.relative_path()) {
    std::wstring name = part.wstring();
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!out.elements.empty()) out.elements.pop_back();
      continue;
    }
    out.elements.push_back(std::move(name));
  }
  return out;
}

OsResult<Handle> open_root(const fs::path& root) {
  Handle h(CreateFileW(long_form(root).c_str(), FOLDER_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return std::unexpected(last_os_error());
  return h;
}

}  // namespace

OsError from_status(NTSTATUS status) {
  return os_error_of(static_cast<long>(RtlNtStatusToDosError(status)));
}

OsError link_error(const fs::path& link, const fs::path& path) {
  OsError e = os_error_of(ERROR_CANT_ACCESS_FILE);
  e.text = link == path ? "is a link" : fmt::format("{} is a link", display(link));
  return e;
}

std::wstring long_form(const fs::path& absolute) {
  std::wstring text = absolute.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\??\)")) return text;
  if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

OsResult<Opened> open_at(HANDLE parent, std::wstring_view name, const fs::path& full,
                         ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                         ULONG new_attributes) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status = NtCreateFile(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, new_attributes, share, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return failed_status(status);
  auto opened = describe(Handle(h));
  if (!opened) return opened;
  if (!opened->link) {
    // Wine: the handle is a link's target; only the path still shows the link.
    const DWORD by_path = GetFileAttributesW(long_form(full).c_str());
    if (by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(opened->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      opened->link = true;
      opened->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
  }
  return opened;
}

OsResult<Handle> as_data(Opened opened, HANDLE parent, std::wstring_view name, const fs::path& full,
                         ACCESS_MASK access, ULONG share, ULONG options) {
  if (opened.link) return std::unexpected(link_error(full, full));
  if (!(opened.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::move(opened.handle);
  const auto want = TRY(identity(opened.handle.get()));
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                   options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return failed_status(status);
  Handle data(h);
  // Swapped for a link between the two opens: this open went where the link leads.
  if (TRY(identity(data.get())) != want) return std::unexpected(link_error(full, full));
  return data;
}

OsResult<Held> open_folder(const fs::path& path, ACCESS_MASK access, ULONG share) {
  const Split parts = TRY(split(path));
  if (parts.elements.empty()) {
    Handle h(CreateFileW(long_form(parts.root).c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    return Held{std::move(h), parts.root};
  }
  Handle current = TRY(open_root(parts.root));
  fs::path at = parts.root;
  for (std::size_t i = 0; i < parts.elements.size(); ++i) {
    const bool last = i + 1 == parts.elements.size();
    at /= parts.elements[i];
    auto next = open_at(current.get(), parts.elements[i], at, last ? access : FOLDER_ACCESS,
                        last ? share : SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!next) return std::unexpected(next.error());
    if (next->link) return std::unexpected(link_error(at, parts.absolute));
    current = std::move(next->handle);
  }
  return Held{std::move(current), at};
}

OsResult<InFolder> hold_parent(const fs::path& path) {
  const Split parts = TRY(split(path));
  if (parts.elements.empty()) return std::unexpected(os_error_of(ERROR_INVALID_NAME));
  fs::path folder = parts.root;
  for (std::size_t i = 0; i + 1 < parts.elements.size(); ++i) folder /= parts.elements[i];
  Held held = TRY(open_folder(folder));
  std::wstring name = parts.elements.back();
  fs::path full = folder / name;
  return InFolder{std::move(held), std::move(name), std::move(full)};
}

OsResult<std::vector<Listed>> list(HANDLE folder) {
  std::vector<Listed> out;
  // Large enough that a folder of a few hundred entries takes one call.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  bool restart = true;
  while (true) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
                             static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                             FILE_FULL_DIRECTORY_INFORMATION, FALSE, nullptr, restart);
    restart = false;
    if (status == STATUS_NO_MORE_FILES_CODE || status == STATUS_NO_SUCH_FILE_CODE) break;
    if (!NT_SUCCESS(status)) return failed_status(status);
    if (io.Information == 0) break;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    std::size_t offset = 0;
    while (true) {
      FullDirInfo info;
      std::memcpy(&info, bytes + offset, offsetof(FullDirInfo, file_name));
      std::wstring name(info.file_name_length / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), bytes + offset + offsetof(FullDirInfo, file_name),
                  info.file_name_length);
      if (name != L"." && name != L"..") {
        const DWORD tag = (info.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ea_size : 0;
        out.push_back(Listed{std::move(name), info.file_attributes, tag});
      }
      if (info.next_entry_offset == 0) break;
      offset += info.next_entry_offset;
    }
  }
  return out;
}

OsResult<void> rename(HANDLE entry, HANDLE to, std::wstring_view name, bool replace) {
  const std::size_t size = offsetof(RenameInfo, file_name) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->root_directory = to;
  info->file_name_length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->file_name, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  info->flags = (replace ? RENAME_REPLACE_IF_EXISTS : 0) | RENAME_POSIX_SEMANTICS;
  NTSTATUS status = NtSetInformationFile(entry, &io, info, static_cast<ULONG>(size),
                                         FILE_RENAME_INFORMATION_EX_CLASS);
  if (class_missing(status)) {
    // The older class reads a BOOLEAN where the flags were.
    info->flags = 0;
    *reinterpret_cast<BOOLEAN*>(&info->flags) = replace ? TRUE : FALSE;
    status = NtSetInformationFile(entry, &io, info, static_cast<ULONG>(size),
                                  FILE_RENAME_INFORMATION_CLASS);
  }
  if (!NT_SUCCESS(status)) return failed_status(status);
  return {};
}

OsResult<void> delete_entry(HANDLE entry) {
  IO_STATUS_BLOCK io{};
  ULONG flags = DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS | DISPOSITION_IGNORE_READONLY;
  NTSTATUS status =
      NtSetInformationFile(entry, &io, &flags, sizeof flags, FILE_DISPOSITION_INFORMATION_EX_CLASS);
  if (class_missing(status)) {
    BOOLEAN doomed = TRUE;
    status = NtSetInformationFile(entry, &io, &doomed, sizeof doomed,
                                  FILE_DISPOSITION_INFORMATION_CLASS);
  }
  if (!NT_SUCCESS(status)) return failed_status(status);
  return {};
}

OsResult<std::pair<std::uint64_t, std::uint64_t>> identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::unexpected(last_os_error());
  return std::pair<std::uint64_t, std::uint64_t>{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace kestrun::nt
