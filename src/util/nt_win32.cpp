// Paths opened element by element through handles, and entry operations on held handles.
#include "util/nt_win32.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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
constexpr auto FILE_MODE_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(16);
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

// The path without a "\\?\" prefix, which only tells the system to take it whole: the elements are
// what matters here, and the root is put back in that form when it is opened.
fs::path without_prefix(const fs::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(LR"(\\?\UNC\)") || text.starts_with(LR"(\??\UNC\)")) {
    return fs::path(LR"(\\)" + text.substr(8));
  }
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\??\)")) return fs::path(text.substr(4));
  return path;
}

OsResult<Split> split(const fs::path& given) {
  std::error_code ec;
  const fs::path path = without_prefix(given);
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

// NtCreateFile of `name` relative to the folder `parent` holds (`parent` itself for an empty
// name); SYNCHRONIZE and synchronous I/O are always added.
NTSTATUS create_relative(HANDLE* out, HANDLE parent, std::wstring_view name, ACCESS_MASK access,
                         ULONG share, ULONG disposition, ULONG options, ULONG new_attributes) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  return NtCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, new_attributes, share,
                      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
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

bool nothing_there(const OsError& error) {
  return error.not_found || error.code == ERROR_DIRECTORY;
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
  if (name.empty() || name.find_first_of(L"\\/") != std::wstring_view::npos) {
    // One element: an empty name would open the parent itself, a separator reach below it.
    return std::unexpected(os_error_of(ERROR_INVALID_NAME));
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status = create_relative(&h, parent, name, access, share, disposition,
                                          options | FILE_OPEN_REPARSE_POINT, new_attributes);
  if (!NT_SUCCESS(status)) return failed_status(status);
  auto opened = describe(Handle(h));
  if (!opened) return opened;
  if (!opened->link) {
    // Wine: the handle is a link's target; only the path still shows the link.
    const DWORD by_path = GetFileAttributesW(long_form(full).c_str());
    if (by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(opened->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      opened->link = true;
      opened->itself = false;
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
  // Let go first: its sharing would stop an open for writing or deleting.
  opened.handle.close();
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status = create_relative(&h, parent, name, access, share, FILE_OPEN, options, 0);
  if (!NT_SUCCESS(status)) return failed_status(status);
  Handle data(h);
  // Swapped for a link between the two opens: this open went where the link leads.
  if (TRY(identity(data.get())) != want) return std::unexpected(link_error(full, full));
  return data;
}

OsResult<Handle> reopen(HANDLE held, ACCESS_MASK access, ULONG share, ULONG options) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status = create_relative(&h, held, L"", access, share, FILE_OPEN,
                                          options | FILE_OPEN_REPARSE_POINT, 0);
  if (!NT_SUCCESS(status)) return failed_status(status);
  return Handle(h);
}

namespace {

// open_folder and make_folder: the walk from the volume's root, each element opened with
// `disposition`.
OsResult<Held> walk_to(const fs::path& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                       const fs::path* meant = nullptr) {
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
                        last ? share : SHARE_ALL, disposition, FILE_DIRECTORY_FILE);
    if (!next) {
      // A missing folder on the way is the "path not found" of a path opened whole.
      if (!last && next.error().not_found)
        return std::unexpected(os_error_of(ERROR_PATH_NOT_FOUND));
      return std::unexpected(next.error());
    }
    if (next->link) return std::unexpected(link_error(at, meant ? *meant : parts.absolute));
    current = std::move(next->handle);
  }
  return Held{std::move(current), at};
}

}  // namespace

OsResult<Held> open_folder(const fs::path& path, ACCESS_MASK access, ULONG share) {
  return walk_to(path, access, share, FILE_OPEN);
}

OsResult<Held> make_folder(const fs::path& path, ACCESS_MASK access, ULONG share) {
  return walk_to(path, access, share, FILE_OPEN_IF);
}

OsResult<InFolder> hold_parent(const fs::path& path) {
  const Split parts = TRY(split(path));
  if (parts.elements.empty()) return std::unexpected(os_error_of(ERROR_INVALID_NAME));
  fs::path folder = parts.root;
  for (std::size_t i = 0; i + 1 < parts.elements.size(); ++i) folder /= parts.elements[i];
  auto held = walk_to(folder, FOLDER_ACCESS, SHARE_PINNED, FILE_OPEN, &parts.absolute);
  if (!held) {
    if (held.error().not_found) return std::unexpected(os_error_of(ERROR_PATH_NOT_FOUND));
    return std::unexpected(std::move(held).error());
  }
  std::wstring name = parts.elements.back();
  fs::path full = folder / name;
  return InFolder{std::move(*held), std::move(name), std::move(full)};
}

namespace {

// The one cached chain: the volume's root and the folders below it, each held pinned.
struct Chain {
  std::mutex mutex;
  fs::path root;
  std::shared_ptr<Handle> root_handle;
  std::vector<std::pair<std::wstring, std::shared_ptr<Handle>>> folders;
};

// Never destroyed: a thread may still resolve a path while the process ends.
Chain& chain() {
  static Chain* cached = new Chain;
  return *cached;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// `meant` is the path the operation is about, which a link error names beside the link.
OsResult<Pinned> through_chain(const fs::path& path, ULONG disposition, const fs::path* meant) {
  const Split parts = TRY(split(path));
  Chain& c = chain();
  std::lock_guard lock(c.mutex);
  if (!c.root_handle || c.root.native() != parts.root.native()) {
    c.folders.clear();
    c.root_handle.reset();
    c.root_handle = std::make_shared<Handle>(TRY(open_root(parts.root)));
    c.root = parts.root;
  }
  // Names are matched exactly: a cached folder is reused only for the very name it was opened
  // by, so that no rule of the file system's own about names needs to be repeated here.
  std::size_t shared = 0;
  while (shared < c.folders.size() && shared < parts.elements.size() &&
         c.folders[shared].first == parts.elements[shared]) {
    ++shared;
  }
  c.folders.erase(c.folders.begin() + static_cast<std::ptrdiff_t>(shared), c.folders.end());
  fs::path at = parts.root;
  for (std::size_t i = 0; i < shared; ++i) at /= parts.elements[i];
  for (std::size_t i = shared; i < parts.elements.size(); ++i) {
    at /= parts.elements[i];
    const HANDLE above = c.folders.empty() ? c.root_handle->get() : c.folders.back().second->get();
    auto next = open_at(above, parts.elements[i], at, FOLDER_ACCESS, SHARE_PINNED, disposition,
                        FILE_DIRECTORY_FILE);
    if (!next) {
      const bool last = i + 1 == parts.elements.size();
      // A missing folder on the way is the "path not found" of a path opened whole.
      if (!last && next.error().not_found)
        return std::unexpected(os_error_of(ERROR_PATH_NOT_FOUND));
      return std::unexpected(next.error());
    }
    if (next->link) return std::unexpected(link_error(at, meant ? *meant : parts.absolute));
    c.folders.emplace_back(parts.elements[i], std::make_shared<Handle>(std::move(next->handle)));
  }
  return Pinned{c.folders.empty() ? c.root_handle : c.folders.back().second, at};
}

}  // namespace

OsResult<Pinned> pin_folder(const fs::path& path) {
  return through_chain(path, FILE_OPEN, nullptr);
}

OsResult<Pinned> pin_made_folder(const fs::path& path) {
  return through_chain(path, FILE_OPEN_IF, nullptr);
}

OsResult<PinnedIn> pin_parent(const fs::path& path) {
  const Split parts = TRY(split(path));
  if (parts.elements.empty()) return std::unexpected(os_error_of(ERROR_INVALID_NAME));
  fs::path folder = parts.root;
  for (std::size_t i = 0; i + 1 < parts.elements.size(); ++i) folder /= parts.elements[i];
  auto held = through_chain(folder, FILE_OPEN, &parts.absolute);
  if (!held) {
    if (held.error().not_found) return std::unexpected(os_error_of(ERROR_PATH_NOT_FOUND));
    return std::unexpected(std::move(held).error());
  }
  std::wstring name = parts.elements.back();
  fs::path full = folder / name;
  return PinnedIn{std::move(*held), std::move(name), std::move(full)};
}

void let_go(const fs::path& path) {
  auto parts = split(path);
  Chain& c = chain();
  std::lock_guard lock(c.mutex);
  if (!parts) {
    // Nothing can be matched: let go of everything rather than keep what may be meant.
    c.folders.clear();
    return;
  }
  if (!c.root_handle || !same_name(c.root.native(), parts->root.native())) return;
  const std::size_t depth = parts->elements.size();
  if (depth > c.folders.size()) return;
  for (std::size_t i = 0; i < depth; ++i) {
    if (!same_name(c.folders[i].first, parts->elements[i])) return;
  }
  if (depth == 0) {
    c.folders.clear();
    c.root_handle.reset();
    return;
  }
  c.folders.erase(c.folders.begin() + static_cast<std::ptrdiff_t>(depth - 1), c.folders.end());
}

void let_go_all() {
  Chain& c = chain();
  std::lock_guard lock(c.mutex);
  c.folders.clear();
  c.root_handle.reset();
}

OsResult<AtPath> open_path(const fs::path& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                           ULONG options) {
  const Split parts = TRY(split(path));
  if (parts.elements.empty()) {
    Handle h(CreateFileW(long_form(parts.root).c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    Opened root = TRY(describe(std::move(h)));
    return AtPath{PinnedIn{Pinned{nullptr, parts.root}, L"", parts.root}, std::move(root)};
  }
  PinnedIn parent = TRY(pin_parent(parts.absolute));
  Opened entry = TRY(
      open_at(parent.folder.get(), parent.name, parent.path, access, share, disposition, options));
  return AtPath{std::move(parent), std::move(entry)};
}

OsResult<Handle> open_file(const fs::path& path, ACCESS_MASK access, ULONG share,
                           ULONG disposition) {
  const bool empty_it = disposition == FILE_OVERWRITE_IF;
  auto at = open_path(path, access, share, empty_it ? FILE_OPEN_IF : disposition,
                      FILE_NON_DIRECTORY_FILE);
  if (!at) {
    // The code CreateFileW gives for a name already taken, which callers and messages know.
    if (at.error().code == ERROR_ALREADY_EXISTS)
      return std::unexpected(os_error_of(ERROR_FILE_EXISTS));
    return std::unexpected(std::move(at).error());
  }
  if (!at->parent.folder.handle) return std::unexpected(os_error_of(ERROR_ACCESS_DENIED));
  if (at->entry.link) return std::unexpected(link_error(at->parent.path, at->parent.path));
  Handle file = TRY(as_data(std::move(at->entry), at->parent.folder.get(), at->parent.name,
                            at->parent.path, access, share, FILE_NON_DIRECTORY_FILE));
  if (empty_it) TRY(set_size(file.get(), 0));
  return file;
}

OsResult<Handle> open_to_list(const fs::path& path) {
  AtPath at = TRY(open_path(path, FOLDER_ACCESS, SHARE_PINNED, FILE_OPEN, FILE_DIRECTORY_FILE));
  if (at.entry.link) return std::unexpected(link_error(at.parent.path, at.parent.path));
  if (!at.parent.folder.handle) return std::move(at.entry.handle);  // a volume's root
  return as_data(std::move(at.entry), at.parent.folder.get(), at.parent.name, at.parent.path,
                 FOLDER_ACCESS, SHARE_PINNED, FILE_DIRECTORY_FILE);
}

OsResult<void> set_attributes(HANDLE entry, DWORD attributes) {
  FILE_BASIC_INFO info{};  // times of 0: left as they are
  info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(entry, FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(last_os_error());
  }
  return {};
}

OsResult<void> set_size(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &info, sizeof info)) {
    return std::unexpected(last_os_error());
  }
  return {};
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

namespace {

OsResult<ULONG> mode_of(HANDLE handle) {
  ULONG mode = 0;
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtQueryInformationFile(handle, &io, &mode, sizeof mode, FILE_MODE_INFORMATION_CLASS);
  if (!NT_SUCCESS(status)) return failed_status(status);
  return mode;
}

// Puts the handle in the write-through mode; false where the system does not let it be set.
// The mode's other flags are given as they are: the synchronous ones cannot change.
bool make_write_through(HANDLE handle) {
  auto mode = mode_of(handle);
  if (!mode) return false;
  if ((*mode & FILE_WRITE_THROUGH) != 0) return true;
  ULONG wanted = *mode | FILE_WRITE_THROUGH;
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(handle, &io, &wanted, sizeof wanted, FILE_MODE_INFORMATION_CLASS);
  return NT_SUCCESS(status);
}

// Writes the entries of the folder `held` holds to the disk, through a handle of its own that may
// add entries: a flush asks for write access, which for a folder is FILE_ADD_FILE.
OsResult<void> flush_folder(HANDLE held) {
  const Handle folder =
      TRY(reopen(held, FILE_ADD_FILE | SYNCHRONIZE, SHARE_ALL, FILE_DIRECTORY_FILE));
  if (!FlushFileBuffers(folder.get())) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

OsResult<bool> writes_through(HANDLE handle) {
  const ULONG mode = TRY(mode_of(handle));
  return (mode & FILE_WRITE_THROUGH) != 0;
}

OsResult<AtPath> open_to_rename(const fs::path& path) {
  return open_path(path, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_WRITE_THROUGH);
}

OsResult<Opened> create_to_replace(HANDLE folder, std::wstring_view name, const fs::path& full) {
  return open_at(folder, name, full, REPLACE_ACCESS, REPLACE_SHARE, FILE_OPEN_IF, REPLACE_OPTIONS);
}

OsResult<void> rename(HANDLE entry, HANDLE to, std::wstring_view name, bool replace) {
  const bool through_handle = make_write_through(entry);
  // The system refuses a buffer shorter than the structure itself, which a name of one
  // character would give.
  const std::size_t size =
      std::max(offsetof(RenameInfo, file_name) + name.size() * sizeof(wchar_t), sizeof(RenameInfo));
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
  if (!through_handle) TRY(flush_folder(to));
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
