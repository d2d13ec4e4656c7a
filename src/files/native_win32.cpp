// Status, listing and removal on Windows without following links: the attributes of the path
// itself, FILE_ATTRIBUTE_REPARSE_POINT checked on every listed entry, links removed with
// RemoveDirectoryW or DeleteFileW (which remove the link only), and every folder of a walk held
// open so that it cannot be swapped for a link while its entries are removed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "files/native.h"
#include "util/text.h"

namespace kestrun::files::native {

namespace fs = std::filesystem;

namespace {

OsError from_code(DWORD code) { return os_error_of(static_cast<long>(code)); }

std::unexpected<OsError> failed(DWORD code) { return std::unexpected(from_code(code)); }

// A missing path, or one under a missing folder: nothing is there.
bool nothing_there(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// "a\link\" names what the link points to; "a\link" names the link.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

Kind kind_of(DWORD attributes) {
  if (is_link(attributes)) return Kind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
  return Kind::File;
}

std::chrono::system_clock::time_point time_of(const FILETIME& t) {
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr long long EPOCH_1601 = 116444736000000000LL;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
  long long ticks =
      static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                             t.dwLowDateTime) -
      EPOCH_1601;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() { close(); }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void close() {
    if (valid()) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_;
};

// The path's own object (a link itself, not what it points to), open with `access`.
OsResult<Handle> open_itself(const fs::path& path, DWORD access, DWORD share) {
  Handle h(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return failed(GetLastError());
  return h;
}

OsResult<DWORD> attributes_of(const Handle& h) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) {
    return failed(GetLastError());
  }
  return info.FileAttributes;
}

OsResult<void> set_attributes(const Handle& h, DWORD attributes) {
  FILE_BASIC_INFO info{};  // times of 0: left as they are
  info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info)) {
    return failed(GetLastError());
  }
  return {};
}

// A folder held open without delete sharing: until it is closed, nobody can rename or delete it,
// so its path keeps naming this folder. What was opened is the path's own object; `attributes`
// tell whether that is a folder at all.
struct Pinned {
  Handle handle;
  DWORD attributes;
};

OsResult<Pinned> pin(const fs::path& path) {
  auto h = open_itself(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!h) return std::unexpected(h.error());
  auto attributes = attributes_of(*h);
  if (!attributes) return std::unexpected(attributes.error());
  // The path is asked too, now that it cannot change: Wine opens what a link points to whatever
  // the flags, and shows the link only in the path's attributes.
  DWORD by_path = GetFileAttributesW(path.c_str());
  if (by_path != INVALID_FILE_ATTRIBUTES) *attributes |= by_path & FILE_ATTRIBUTE_REPARSE_POINT;
  return Pinned{std::move(*h), *attributes};
}

// One listed entry with its attributes as the listing gave them.
struct RawEntry {
  fs::path path;
  DWORD attributes;
};

// Every entry of the folder; an entry that cannot be read ends the listing with what was read.
OsResult<std::vector<RawEntry>> read_entries(const fs::path& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<RawEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A drive's root has no "." entry: an empty one matches nothing.
    if (code == ERROR_FILE_NOT_FOUND) return out;
    return failed(code);
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(RawEntry{folder / name, data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

// Removes one file, empty folder or link, as the attributes read last describe it. A read-only
// one has that attribute cleared first, through a handle of its own (so never on what a link
// points to), and set again when the removal fails.
OsResult<void> remove_as(const fs::path& path, DWORD attributes) {
  std::optional<Handle> cleared;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    auto h = open_itself(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!h) return h.error().not_found ? OsResult<void>{} : std::unexpected(h.error());
    auto now = attributes_of(*h);
    if (!now) return std::unexpected(now.error());
    attributes = *now;
    if (auto set = set_attributes(*h, attributes & ~FILE_ATTRIBUTE_READONLY); !set) return set;
    cleared.emplace(std::move(*h));
  }
  // RemoveDirectoryW takes a folder or a link to a folder, DeleteFileW a file or a link to one;
  // neither follows a link.
  BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                         : DeleteFileW(path.c_str());
  if (removed) return {};
  DWORD code = GetLastError();
  if (nothing_there(code)) return {};
  if (cleared) (void)set_attributes(*cleared, attributes);
  return failed(code);
}

// What pin found when it was not a folder: a link or a file stands where a folder was meant. A
// link gets the code the system gives for a link it will not follow.
OsError not_a_folder(DWORD attributes) {
  return from_code(is_link(attributes) ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY);
}

// A folder being emptied during remove_tree.
struct Level {
  Pinned pinned;
  fs::path path;
  std::vector<RawEntry> entries;
  std::size_t next = 0;
};

// Pins the folder at `path` and lists it onto `walk`; a link or file found there instead (it
// was swapped since it was listed) is removed as what it is now.
PathResult<void> enter(const fs::path& path, std::vector<Level>& walk) {
  auto at = [&path](const OsError& e) { return std::unexpected(e.at(path)); };
  auto pinned = pin(path);
  if (!pinned) {
    if (pinned.error().not_found) return {};
    return at(pinned.error());
  }
  if (is_link(pinned->attributes) || !(pinned->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DWORD attributes = pinned->attributes;
    pinned->handle.close();
    if (auto removed = remove_as(path, attributes); !removed) return at(removed.error());
    return {};
  }
  auto entries = read_entries(path);
  if (!entries) return at(entries.error());
  walk.push_back(Level{std::move(*pinned), path, std::move(*entries)});
  return {};
}

}  // namespace

OsResult<Status> status(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The attributes of the path's own object: a link's are its own, with the reparse point flag.
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    if (nothing_there(code)) return Status{};
    return failed(code);
  }
  Status out;
  out.kind = kind_of(data.dwFileAttributes);
  out.modified = time_of(data.ftLastWriteTime);
  if (out.kind == Kind::File) {
    out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  }
  return out;
}

OsResult<std::vector<Entry>> list(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  auto pinned = pin(p);
  if (!pinned) return std::unexpected(pinned.error());
  if (kind_of(pinned->attributes) != Kind::Folder) {
    return std::unexpected(not_a_folder(pinned->attributes));
  }
  auto entries = read_entries(p);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Entry> out;
  out.reserve(entries->size());
  for (RawEntry& e : *entries) out.push_back(Entry{std::move(e.path), kind_of(e.attributes)});
  return out;
}

OsResult<void> remove(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (nothing_there(code)) return {};
    return failed(code);
  }
  return remove_as(p, attributes);
}

PathResult<void> remove_tree(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  // Depth first without recursion, so that no depth of folders can exhaust the stack.
  std::vector<Level> walk;
  if (auto entered = enter(p, walk); !entered) return entered;
  while (!walk.empty()) {
    Level& top = walk.back();
    if (top.next < top.entries.size()) {
      RawEntry entry = std::move(top.entries[top.next++]);
      if (kind_of(entry.attributes) == Kind::Folder) {
        if (auto entered = enter(entry.path, walk); !entered) return entered;
      } else if (auto removed = remove_as(entry.path, entry.attributes); !removed) {
        return std::unexpected(removed.error().at(entry.path));
      }
      continue;
    }
    // Emptied: let go of it (a folder held open cannot be removed), then remove it.
    fs::path done = std::move(top.path);
    DWORD attributes = top.pinned.attributes;
    walk.pop_back();
    if (auto removed = remove_as(done, attributes); !removed) {
      return std::unexpected(removed.error().at(done));
    }
  }
  return {};
}

namespace {

// The root of the volume a folder lies on ("C:\", or a mounted folder's own path).
std::optional<fs::path> volume_root(const fs::path& folder) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(folder.c_str(), root, MAX_PATH + 1)) return std::nullopt;
  return fs::path(root);
}

// Flushes a whole volume through its own handle: every file's cached data and the file
// system's records. Windows allows it to administrators only; false when it did not happen.
bool flush_volume(const fs::path& root) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH + 1)) return false;
  // "\\?\Volume{...}\" names the volume's root folder; without the last separator, the volume.
  std::wstring volume(name);
  if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  Handle h(CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr));
  return h.valid() && FlushFileBuffers(h.get());
}

}  // namespace

PathResult<void> flush_tree(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  auto pinned = pin(p);
  if (!pinned) return std::unexpected(pinned.error().at(folder));
  if (kind_of(pinned->attributes) != Kind::Folder) {
    return std::unexpected(not_a_folder(pinned->attributes).at(folder));
  }
  if (auto root = volume_root(p); root && flush_volume(*root)) return {};
  // Not an administrator, or a volume that cannot be opened: each file below the folder through
  // a handle of its own, depth first; a link is neither entered nor flushed. NTFS logs a
  // folder's entries before a file's flush returns, so the entries need no flush of their own.
  std::vector<fs::path> folders{p};
  while (!folders.empty()) {
    const fs::path at = std::move(folders.back());
    folders.pop_back();
    auto entries = read_entries(at);
    if (!entries) return std::unexpected(entries.error().at(at));
    for (const RawEntry& entry : *entries) {
      if (is_link(entry.attributes)) continue;
      if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(entry.path);
        continue;
      }
      auto h = open_itself(entry.path, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
      if (!h) return std::unexpected(h.error().at(entry.path));
      if (!FlushFileBuffers(h->get())) {
        return std::unexpected(from_code(GetLastError()).at(entry.path));
      }
    }
  }
  return {};
}

OsResult<Space> free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return failed(GetLastError());
  }
  // The volume's root ("C:\", or a mounted folder's own path) names it to the operator.
  wchar_t root[MAX_PATH + 1] = {};
  std::string volume = display(path);
  if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1)) volume = display(fs::path(root));
  return Space{std::move(volume), available.QuadPart};
}

}  // namespace kestrun::files::native
