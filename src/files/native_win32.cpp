// Status, listing, removal, folders made and trees copied on Windows, all through handles: every
// path is opened from its volume's root one element at a time, each relative to the folder
// above it and as itself (util/nt_win32.h), so that no link on the way is followed and no rename
// of a folder on the way can redirect the operation; every folder a walk works in is held
// (pinned: nobody renames or deletes it) while its entries are opened, deleted or copied
// relative to it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "files/native.h"
#include "util/nt_win32.h"
#include "util/text.h"

namespace kestrun::files::native {

namespace fs = std::filesystem;

namespace {

// "a\link\" names what the link points to; "a\link" names the link.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

Kind kind_of(const nt::Opened& opened) {
  if (opened.link) return Kind::Link;
  return opened.folder() ? Kind::Folder : Kind::File;
}

Kind kind_of(const nt::Listed& listed) {
  if (listed.link()) return Kind::Link;
  return listed.folder() ? Kind::Folder : Kind::File;
}

std::chrono::system_clock::time_point time_of(const LARGE_INTEGER& t) {
  // A FILETIME: 100 ns intervals since 1601-01-01 UTC.
  constexpr long long EPOCH_1601 = 116444736000000000LL;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
  const long long ticks = t.QuadPart - EPOCH_1601;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

// Access and sharing of a folder a walk works in: listed, entries opened relative to it, and
// deleted through this handle once emptied; nobody else may rename or delete it meanwhile.
constexpr ACCESS_MASK PIN_ACCESS = nt::FOLDER_ACCESS | DELETE;
// An entry to delete: no data access, so that only a holder without delete sharing stops it.
constexpr ACCESS_MASK DELETE_ACCESS = DELETE | FILE_READ_ATTRIBUTES;
// An entry to read: a file's data or a folder's listing (FILE_LIST_DIRECTORY is FILE_READ_DATA).
constexpr ACCESS_MASK READ_ACCESS = FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Under Wine the handle of a link is what the link points to: nothing may be done through it,
// and the link cannot be removed or moved as itself. The error names the link.
OsError link_not_itself(const fs::path& link) { return nt::link_error(link, link).at(link); }

// Deletes the entry `opened` holds as itself (with DELETE). A read-only one has that attribute
// cleared first, through a handle of its own on the same entry, and set again when the deletion
// fails (where the system cannot ignore it in the deletion itself).
OsResult<void> delete_opened(const nt::Opened& opened) {
  std::optional<nt::Handle> cleared;
  if (opened.attributes & FILE_ATTRIBUTE_READONLY) {
    auto h = nt::reopen(opened.handle.get(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        nt::SHARE_ALL);
    if (!h) return std::unexpected(h.error());
    TRY(nt::set_attributes(h->get(), opened.attributes & ~FILE_ATTRIBUTE_READONLY));
    cleared.emplace(std::move(*h));
  }
  auto deleted = nt::delete_entry(opened.handle.get());
  if (!deleted && cleared) (void)nt::set_attributes(cleared->get(), opened.attributes);
  return deleted;
}

// A folder being emptied during remove_tree, held with PIN_ACCESS.
struct Emptying {
  nt::Handle handle;
  fs::path path;
  std::vector<nt::Listed> entries;
  std::size_t next = 0;
};

// The entry `opened` (at `path`, named `name` in the folder `parent` holds) during remove_tree: a
// file or a link is deleted as itself; a folder is listed onto `walk`, to be emptied before it
// is deleted. `opened` was opened with PIN_ACCESS when `pinned`, else with DELETE_ACCESS.
OsResult<void> take(nt::Opened opened, bool pinned, HANDLE parent, const std::wstring& name,
                    const fs::path& path, std::vector<Emptying>& walk) {
  auto at = [&path](const OsError& e) { return std::unexpected(e.at(path)); };
  if (opened.link && !opened.itself) return std::unexpected(link_not_itself(path));
  if (!opened.folder()) {
    if (auto deleted = delete_opened(opened); !deleted) return at(deleted.error());
    return {};
  }
  if (!pinned) {
    // Listed as a file, a folder now: opened again to be held. Whatever stands there by then is
    // taken as what it is.
    opened.handle.close();
    auto again = nt::open_at(parent, name, path, PIN_ACCESS, nt::SHARE_PINNED, FILE_OPEN, 0);
    if (!again) return again.error().not_found ? OsResult<void>{} : at(again.error());
    return take(std::move(*again), true, parent, name, path, walk);
  }
  // A folder that is data (a cloud placeholder) lists what its filter shows.
  auto handle = nt::as_data(std::move(opened), parent, name, path, PIN_ACCESS, nt::SHARE_PINNED,
                            FILE_DIRECTORY_FILE);
  if (!handle) return handle.error().not_found ? OsResult<void>{} : at(handle.error());
  auto entries = nt::list(handle->get());
  if (!entries) return at(entries.error());
  walk.push_back(Emptying{std::move(*handle), path, std::move(*entries)});
  return {};
}

}  // namespace

OsResult<Status> status(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  auto at = nt::open_path(p, FILE_READ_ATTRIBUTES, nt::SHARE_ALL, FILE_OPEN, 0);
  if (!at) {
    if (nt::nothing_there(at.error())) return Status{};
    return std::unexpected(std::move(at).error());
  }
  Status out;
  out.kind = kind_of(at->entry);
  // Two small queries rather than GetFileInformationByHandle, which asks the volume too.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(at->entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_os_error());
  }
  out.modified = time_of(basic.LastWriteTime);
  if (out.kind == Kind::File) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(at->entry.handle.get(), FileStandardInfo, &standard,
                                      sizeof standard)) {
      return std::unexpected(last_os_error());
    }
    out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    out.read_only = (at->entry.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  }
  return out;
}

OsResult<std::vector<DirEntry>> list(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  const nt::Handle held = TRY(nt::open_to_list(p));
  const auto listed = TRY(nt::list(held.get()));
  std::vector<DirEntry> out;
  out.reserve(listed.size());
  for (const nt::Listed& entry : listed) out.push_back(DirEntry{p / entry.name, kind_of(entry)});
  return out;
}

OsResult<void> remove(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  nt::let_go(p);
  auto at = nt::open_path(p, DELETE_ACCESS, nt::SHARE_ALL, FILE_OPEN, 0);
  if (!at) {
    if (nt::nothing_there(at.error())) return {};
    return std::unexpected(std::move(at).error());
  }
  if (!at->entry.itself) return std::unexpected(nt::link_error(p, p));
  return delete_opened(at->entry);
}

OsResult<void> remove_tree(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  nt::let_go(p);
  auto top = nt::open_path(p, PIN_ACCESS, nt::SHARE_PINNED, FILE_OPEN, 0);
  if (!top) {
    if (nt::nothing_there(top.error())) return {};
    return std::unexpected(top.error().at(p));
  }
  // Depth first without recursion, so that no depth of folders can exhaust the stack.
  std::vector<Emptying> walk;
  TRY(take(std::move(top->entry), true, top->parent.folder.get(), top->parent.name, p, walk));
  while (!walk.empty()) {
    Emptying& level = walk.back();
    if (level.next < level.entries.size()) {
      const nt::Listed& entry = level.entries[level.next++];
      const fs::path child = level.path / entry.name;
      const bool pinned = entry.folder();
      auto opened =
          nt::open_at(level.handle.get(), entry.name, child, pinned ? PIN_ACCESS : DELETE_ACCESS,
                      pinned ? nt::SHARE_PINNED : nt::SHARE_ALL, FILE_OPEN, 0);
      if (!opened) {
        if (opened.error().not_found) continue;  // gone meanwhile: nothing left to remove
        return std::unexpected(opened.error().at(child));
      }
      // `take` may push onto `walk`, which moves `level`: the name is copied first.
      const std::wstring name = entry.name;
      TRY(take(std::move(*opened), pinned, walk.back().handle.get(), name, child, walk));
      continue;
    }
    // Emptied: deleted through the handle that held it.
    auto deleted = nt::delete_entry(level.handle.get());
    if (!deleted) return std::unexpected(deleted.error().at(level.path));
    walk.pop_back();
  }
  return {};
}

OsResult<void> create_directories(const fs::path& path) {
  TRY(nt::pin_made_folder(without_trailing_separators(path)));
  return {};
}

namespace {

// The root of the volume a folder lies on ("C:\", or a mounted folder's own path), as the
// system names it to an operator.
std::optional<fs::path> volume_root(const fs::path& folder) {
  std::wstring root(32768, L'\0');
  if (!GetVolumePathNameW(nt::long_form(folder).c_str(), root.data(),
                          static_cast<DWORD>(root.size()))) {
    return std::nullopt;
  }
  root.resize(root.find(L'\0'));
  if (root.starts_with(LR"(\\?\UNC\)")) return fs::path(LR"(\\)" + root.substr(8));
  if (root.starts_with(LR"(\\?\)")) return fs::path(root.substr(4));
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
  nt::Handle h(CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr));
  return h.valid() && FlushFileBuffers(h.get());
}

struct Flushing {
  nt::Handle handle;
  fs::path path;
};

}  // namespace

OsResult<void> flush_tree(const fs::path& folder) {
  const fs::path p = without_trailing_separators(folder);
  auto held = nt::open_to_list(p);
  if (!held) return std::unexpected(held.error().at(folder));
  if (auto root = volume_root(p); root && flush_volume(*root)) return {};
  // Not an administrator, or a volume that cannot be opened: each file below the folder through
  // a handle of its own, opened relative to its held folder; a link is neither entered nor
  // flushed. NTFS logs a folder's entries before a file's flush returns, so the entries need no
  // flush of their own.
  std::vector<Flushing> folders;
  folders.push_back(Flushing{std::move(*held), p});
  while (!folders.empty()) {
    Flushing at = std::move(folders.back());
    folders.pop_back();
    auto entries = nt::list(at.handle.get());
    if (!entries) return std::unexpected(entries.error().at(at.path));
    for (const nt::Listed& entry : *entries) {
      if (entry.link()) continue;
      const fs::path child = at.path / entry.name;
      const bool folder_entry = entry.folder();
      auto opened = nt::open_at(at.handle.get(), entry.name, child,
                                folder_entry ? nt::FOLDER_ACCESS : GENERIC_WRITE,
                                folder_entry ? nt::SHARE_PINNED : nt::SHARE_ALL, FILE_OPEN, 0);
      if (!opened) return std::unexpected(opened.error().at(child));
      if (opened->link) continue;
      if (opened->folder()) {
        folders.push_back(Flushing{std::move(opened->handle), child});
        continue;
      }
      if (folder_entry) continue;  // a file now, opened without write access: not ours to flush
      auto data = nt::as_data(std::move(*opened), at.handle.get(), entry.name, child, GENERIC_WRITE,
                              nt::SHARE_ALL, FILE_NON_DIRECTORY_FILE);
      if (!data) return std::unexpected(data.error().at(child));
      if (!FlushFileBuffers(data->get())) return std::unexpected(last_os_error().at(child));
    }
  }
  return {};
}

void let_go_held() { nt::let_go_all(); }

OsResult<Space> free_space(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(nt::long_form(absolute).c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(last_os_error());
  }
  // The volume's root ("C:\", or a mounted folder's own path) names it to the operator.
  const auto root = volume_root(absolute);
  return Space{root ? display(*root) : display(path), available.QuadPart};
}

namespace {

// Large enough that most of a till's files take one read and one write, and a large file few
// trips through the system; one per tree copy.
constexpr std::size_t COPY_CHUNK = 1024 * 1024;

// Copies the bytes of the open file `from` into the open file `to` (emptied) and closes `to`,
// reporting its close. Errors name `from_path` when reading failed, `to_path` otherwise.
// The bytes go through this process: between two open handles Windows has no in-system copy a
// till's NTFS volume takes. FSCTL_DUPLICATE_EXTENTS_TO_FILE clones blocks on ReFS volumes (Dev
// Drives among them) only, the offload FSCTLs need a storage array that takes them, and
// NtCopyFileChunk is in recent Windows 11 releases alone (and not in Wine 8, which the tests run
// on); CopyFile2 and CopyFileEx open the files again by path, which the walk's handles exist to
// avoid.
OsResult<void> copy_bytes(HANDLE from, nt::Handle to, std::span<char> buffer,
                          const fs::path& from_path, const fs::path& to_path) {
  File out = File::adopt(reinterpret_cast<std::intptr_t>(to.release()));
  while (true) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return std::unexpected(os_error_of(static_cast<long>(code)).at(from_path));
    }
    if (got == 0) break;
    if (auto w = out.write_all(std::string_view(buffer.data(), got)); !w) {
      return std::unexpected(w.error().at(to_path));
    }
  }
  if (auto closed = out.close(); !closed) return std::unexpected(closed.error().at(to_path));
  return {};
}

// The file `name` in the folder `folder` holds, created or emptied for writing as itself: a link
// there is refused, not written through.
OsResult<nt::Handle> create_in(HANDLE folder, const std::wstring& name, const fs::path& path) {
  auto at = [&path](const OsError& e) { return std::unexpected(e.at(path)); };
  auto opened = nt::open_at(folder, name, path, GENERIC_WRITE, nt::SHARE_ALL, FILE_OPEN_IF,
                            FILE_NON_DIRECTORY_FILE);
  if (!opened) return at(opened.error());
  if (opened->link) return at(nt::link_error(path, path));
  auto file = nt::as_data(std::move(*opened), folder, name, path, GENERIC_WRITE, nt::SHARE_ALL,
                          FILE_NON_DIRECTORY_FILE);
  if (!file) return at(file.error());
  if (auto emptied = nt::set_size(file->get(), 0); !emptied) return at(emptied.error());
  return std::move(*file);
}

// The folder `name` in the folder `folder` holds, made if missing and held; a link there is
// refused.
OsResult<nt::Handle> make_in(HANDLE folder, const std::wstring& name, const fs::path& path) {
  auto at = [&path](const OsError& e) { return std::unexpected(e.at(path)); };
  auto opened = nt::open_at(folder, name, path, nt::FOLDER_ACCESS, nt::SHARE_PINNED, FILE_OPEN_IF,
                            FILE_DIRECTORY_FILE);
  if (!opened) return at(opened.error());
  if (opened->link) return at(nt::link_error(path, path));
  return std::move(opened->handle);
}

// A source folder whose entries are being copied, and the folder they go to; both held.
struct Copying {
  nt::Handle from;
  std::shared_ptr<nt::Handle> to;  // the top one is the cache's
  fs::path from_path;
  fs::path to_path;
  std::vector<nt::Listed> entries;
  std::size_t next = 0;
};

// Why an entry the listing called `listed` is left out when it was found to be `found`.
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
  std::unique_ptr<char[]> buffer(new char[COPY_CHUNK]);
  const std::span<char> chunk(buffer.get(), COPY_CHUNK);

  auto top = nt::open_path(source, READ_ACCESS, nt::SHARE_ALL, FILE_OPEN, 0);
  if (!top) return std::unexpected(top.error().at(from));
  if (top->entry.link) {
    left_out.push_back({from, "is a link"});
    return left_out;
  }
  if (!top->entry.folder()) {
    // A file: copied as FileOps::copy copies one, to a path resolved as File::create resolves it.
    auto data = nt::as_data(std::move(top->entry), top->parent.folder.get(), top->parent.name,
                            top->parent.path, READ_ACCESS, nt::SHARE_ALL, FILE_NON_DIRECTORY_FILE);
    if (!data) return std::unexpected(data.error().at(from));
    auto out = nt::open_file(target, GENERIC_WRITE, nt::SHARE_ALL, FILE_OVERWRITE_IF);
    if (!out) return std::unexpected(out.error().at(to));
    TRY(copy_bytes(data->get(), std::move(*out), chunk, from, to));
    return left_out;
  }
  // The source folder held from here on: a folder of the same name put in its place later is
  // not what is copied.
  auto pinned =
      top->entry.data_reparse()
          ? nt::as_data(std::move(top->entry), top->parent.folder.get(), top->parent.name,
                        top->parent.path, nt::FOLDER_ACCESS, nt::SHARE_PINNED, FILE_DIRECTORY_FILE)
          : nt::reopen(top->entry.handle.get(), nt::FOLDER_ACCESS, nt::SHARE_PINNED,
                       FILE_DIRECTORY_FILE);
  if (!pinned) return std::unexpected(pinned.error().at(from));
  auto made = nt::pin_made_folder(target);
  if (!made) return std::unexpected(made.error().at(to));
  auto entries = nt::list(pinned->get());
  if (!entries) return std::unexpected(entries.error().at(from));
  if (listed) listed(source);
  std::vector<Copying> walk;
  walk.push_back(
      Copying{std::move(*pinned), std::move(made->handle), source, target, std::move(*entries)});

  while (!walk.empty()) {
    Copying& level = walk.back();
    if (level.next == level.entries.size()) {
      walk.pop_back();
      continue;
    }
    const nt::Listed entry = level.entries[level.next++];
    const fs::path from_child = level.from_path / entry.name;
    const fs::path to_child = level.to_path / entry.name;
    const Kind said = kind_of(entry);
    if (said == Kind::Link) {
      left_out.push_back({from_child, "is a link"});
      continue;
    }
    const bool folder = said == Kind::Folder;
    auto opened = nt::open_at(level.from.get(), entry.name, from_child, READ_ACCESS,
                              folder ? nt::SHARE_PINNED : nt::SHARE_ALL, FILE_OPEN,
                              folder ? 0 : FILE_SEQUENTIAL_ONLY);
    if (!opened) {
      if (opened.error().not_found) {
        left_out.push_back({from_child, "is gone"});
        continue;
      }
      // As the tree copy over the seam: a folder that cannot be looked into is left out with
      // the reason, a file that cannot be read ends the copy.
      if (folder) {
        left_out.push_back({from_child, opened.error().text});
        continue;
      }
      return std::unexpected(opened.error().at(from_child));
    }
    const Kind found = kind_of(*opened);
    if (found != said) {
      left_out.push_back({from_child, changed(said, found)});
      continue;
    }
    if (!folder) {
      auto data = nt::as_data(std::move(*opened), level.from.get(), entry.name, from_child,
                              READ_ACCESS, nt::SHARE_ALL, FILE_SEQUENTIAL_ONLY);
      if (!data) {
        if (data.error().not_found) {
          left_out.push_back({from_child, "is gone"});
          continue;
        }
        return std::unexpected(data.error().at(from_child));
      }
      auto out = create_in(level.to->get(), entry.name, to_child);
      if (!out) return std::unexpected(out.error());
      TRY(copy_bytes(data->get(), std::move(*out), chunk, from_child, to_child));
      continue;
    }
    auto held = nt::as_data(std::move(*opened), level.from.get(), entry.name, from_child,
                            READ_ACCESS, nt::SHARE_PINNED, FILE_DIRECTORY_FILE);
    if (!held) {
      left_out.push_back({from_child, held.error().not_found ? "is gone" : held.error().text});
      continue;
    }
    auto dest = make_in(level.to->get(), entry.name, to_child);
    if (!dest) return std::unexpected(dest.error());
    auto inside = nt::list(held->get());
    if (!inside) {
      left_out.push_back({from_child, inside.error().not_found ? "is gone" : inside.error().text});
      continue;
    }
    if (listed) listed(from_child);
    // The push may move `level`: nothing of it is used after.
    walk.push_back(Copying{std::move(*held), std::make_shared<nt::Handle>(std::move(*dest)),
                           from_child, to_child, std::move(*inside)});
  }
  return left_out;
}

}  // namespace kestrun::files::native
