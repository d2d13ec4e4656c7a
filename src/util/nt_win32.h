// Windows only, for the *_win32.cpp files: a path opened one element at a time from its volume's
// root, each element relative to the folder handle above it and as itself
// (FILE_OPEN_REPARSE_POINT), so that no link on the way is ever followed and no rename of a folder
// on the way can redirect what is done inside it; and the entry operations (list, rename, delete)
// on the handles so held. The file code resolves every path through the cache of held folder
// chains below (pin_folder, pin_parent, open_path, open_file, open_to_list), so that a path in
// the folder the last one lay in costs one relative open, not one per element (about 170 us each
// under Wine).
//
// What Windows guarantees, and what this relies on:
// - A relative open (NtCreateFile with a root directory) names an entry of the folder object the
//   handle holds, wherever that folder has been moved since.
// - Share modes guard only handles with data or delete access (IoCheckShareAccess): a folder held
//   with FILE_LIST_DIRECTORY and without FILE_SHARE_DELETE cannot be renamed or deleted by anyone
//   until the handle is closed; one held with FILE_READ_ATTRIBUTES alone can.
// - Only name-surrogate reparse points (IsReparseTagNameSurrogate: symbolic links, junctions and
//   mount points) lead elsewhere. Other reparse points (cloud placeholders, compressed or
//   deduplicated files) are files and folders as they look.
// - A handle opened with FILE_OPEN_REPARSE_POINT on a link is the link itself; its
//   FILE_ATTRIBUTE_TAG_INFO names the tag.
// Wine 8 opens what a Unix symbolic link points to whatever the flags, and shows the link only in
// the attributes of its path and of its folder's listing (reparse point, tag 0): each element is
// therefore asked by its path too, which can only add a link, never take one away.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file.h"

namespace kestrun::nt {

// An owned handle, closed when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void close() {
    if (valid()) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Access of a held folder: list it, open entries relative to it, wait on it.
inline constexpr ACCESS_MASK FOLDER_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A pin: others may read and write below the folder but not rename or delete it.
inline constexpr ULONG SHARE_PINNED = FILE_SHARE_READ | FILE_SHARE_WRITE;

// IsReparseTagNameSurrogate: the tag's bit 29.
inline bool name_surrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

// Whether a listed entry is a link, from the attributes and the reparse tag its folder's listing
// gives. A reparse point listed with tag 0 is one too: Wine lists a Unix symbolic link so, and
// Windows gives every reparse point its tag.
inline bool listed_as_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || name_surrogate(tag));
}

// The error of a failed native call.
OsError from_status(NTSTATUS status);
// Whether an error of open_folder, hold_parent or open_path means that nothing is at the path:
// nothing there, or a file where a folder on the way was to be (the system's "not a
// directory"). A link on the way is something there.
bool nothing_there(const OsError& error);
// The error of a link met where the operation will not go through one: "is a link" when it is
// the path itself, else "{link} is a link", with the code Windows gives for a link it will not
// follow (ERROR_CANT_ACCESS_FILE).
OsError link_error(const std::filesystem::path& link, const std::filesystem::path& path);

// "\\?\C:\..." for an absolute path ("\\?\UNC\server\share\..." for a share), so that the
// system takes it whole, past 260 characters too; a path already in that form is kept.
std::wstring long_form(const std::filesystem::path& absolute);

// One entry opened as itself.
struct Opened {
  Handle handle;
  DWORD attributes = 0;  // the entry's own, a link's included
  DWORD tag = 0;         // its reparse tag where it is a reparse point
  bool link = false;     // a name surrogate, or a link seen only by its path (Wine)
  // Whether the handle is the entry itself. False where the system opened what a link points to
  // although the link itself was asked for (Wine): nothing may be changed through that handle.
  bool itself = true;
  bool folder() const { return !link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  // A reparse point that is data (a cloud placeholder, a compressed or deduplicated file): its
  // bytes come through as_data, not through this handle.
  bool data_reparse() const { return !link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// Opens `name` (one element, no separator) in the folder held by `parent`, relative to it and as
// itself (FILE_OPEN_REPARSE_POINT is added to `options`). `full` is the entry's full path, asked
// by path too (see above) and used for nothing else. `disposition` and `options` are
// NtCreateFile's (FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE_IF; FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE, ...); FILE_SYNCHRONOUS_IO_NONALERT is always added, so `access` must
// hold SYNCHRONIZE (added too). A link is opened, not refused: `link` says so, and the caller
// decides. Nothing there: not_found set.
OsResult<Opened> open_at(HANDLE parent, std::wstring_view name, const std::filesystem::path& full,
                         ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                         ULONG new_attributes = FILE_ATTRIBUTE_NORMAL);

// For data: an entry that open_at found to be a reparse point but not a link (a cloud
// placeholder, a compressed file) opened again without FILE_OPEN_REPARSE_POINT, so that its
// filter serves its data, and checked to be the same file as `opened` (its file index); else
// the handle is `opened`'s own. Fails as an open fails, or with link_error when the entry was
// swapped meanwhile.
OsResult<Handle> as_data(Opened opened, HANDLE parent, std::wstring_view name,
                         const std::filesystem::path& full, ACCESS_MASK access, ULONG share,
                         ULONG options);

// Opens the object `held` holds once more, as itself, with other access, sharing and options
// (a relative open with an empty name): the same file or folder whatever was renamed since.
OsResult<Handle> reopen(HANDLE held, ACCESS_MASK access, ULONG share, ULONG options = 0);

// A folder held open: its handle and its path.
struct Held {
  Handle handle;
  std::filesystem::path path;
};

// Opens the folder at `path` (made absolute) through every element from its volume's root, each
// relative to the one above it and none through a link: a link on the way, or at the path,
// fails with link_error naming it; a file on the way fails as the system fails it (not a
// folder); nothing there sets not_found. The elements above are opened for traversal only and
// closed as soon as the next is open; the folder itself is opened with `access` and `share` (by
// default a pin: nobody renames or deletes it until the handle is closed).
OsResult<Held> open_folder(const std::filesystem::path& path, ACCESS_MASK access = FOLDER_ACCESS,
                           ULONG share = SHARE_PINNED);

// The folder a path lies in, held as open_folder holds it, and the path's last element.
struct InFolder {
  Held folder;
  std::wstring name;
  std::filesystem::path path;  // the entry's full, absolute path
};
// A path without a last element (a volume's root) is refused as an invalid name.
OsResult<InFolder> hold_parent(const std::filesystem::path& path);

// Opens the folder at `path` as open_folder does, making each missing folder on the way and the
// folder itself, each relative to the one above it (FILE_OPEN_IF) and checked not to be a link
// once open. Fails as open_folder does; a file on the way fails with the system's "not a
// directory".
OsResult<Held> make_folder(const std::filesystem::path& path, ACCESS_MASK access = FOLDER_ACCESS,
                           ULONG share = SHARE_PINNED);

// Folders held through the process's cache of held chains. Every folder of the one cached chain
// (from the volume's root down to the folder last asked for) is held pinned, so nobody renames
// or deletes any of them while it is cached, and a path below it can be resolved from the
// deepest folder it shares with the chain instead of from the root: the path is resolved as
// open_folder resolves it, each folder not yet cached opened relative to the one above it and
// refused when it is a link. A folder of the chain that the path does not go through is dropped
// (its handle closes once the last operation using it lets go), so the chain is always the
// path of the last folder asked for. Safe from several threads.
//
// This process must let go of a cached folder before it renames or deletes it, or the pin would
// stop it (let_go), and of every folder before it starts a program, which may rename or delete
// folders of its own (let_go_all).
struct Pinned {
  std::shared_ptr<Handle> handle;  // shared with the cache: closed when both let go
  std::filesystem::path path;
  HANDLE get() const { return handle ? handle->get() : nullptr; }
};
struct PinnedIn {
  Pinned folder;
  std::wstring name;           // the path's last element
  std::filesystem::path path;  // the entry's full, absolute path
};
// open_folder, make_folder and hold_parent through the cache: the folder is held with
// FOLDER_ACCESS and SHARE_PINNED. Errors as theirs.
OsResult<Pinned> pin_folder(const std::filesystem::path& path);
OsResult<Pinned> pin_made_folder(const std::filesystem::path& path);
OsResult<PinnedIn> pin_parent(const std::filesystem::path& path);
// Drops the cached folder at `path` and every cached folder below it (names compared without
// regard to case), so that this process may rename or delete it.
void let_go(const std::filesystem::path& path);
// Drops every cached folder.
void let_go_all();

// The entry at a path opened as open_at opens it, relative to its folder held as pin_parent
// holds it; a volume's root is opened by itself (`parent` then holds no handle and `entry` is
// the root). Errors: those of pin_parent, then of open_at.
struct AtPath {
  PinnedIn parent;
  Opened entry;
};
OsResult<AtPath> open_path(const std::filesystem::path& path, ACCESS_MASK access, ULONG share,
                           ULONG disposition, ULONG options);

// A file at `path` opened for its data: resolved as open_path resolves it, a link there refused
// (link_error), a non-link reparse point opened through as_data. `disposition` is FILE_OPEN,
// FILE_CREATE, FILE_OPEN_IF, or FILE_OVERWRITE_IF, which opens or creates the file as itself
// and then empties it (so that a link is never overwritten, only refused). Errors as CreateFileW
// gives them: a name already taken under FILE_CREATE is ERROR_FILE_EXISTS, a folder there
// access denied.
OsResult<Handle> open_file(const std::filesystem::path& path, ACCESS_MASK access, ULONG share,
                           ULONG disposition);

// The folder at `path` opened with a handle of its own, to be listed (a listing's position
// belongs to its handle, so a cached folder's handle, which other operations share, is never
// listed): resolved as open_path resolves it, held with FOLDER_ACCESS and SHARE_PINNED, a link
// there refused (link_error), a folder that is data (a cloud placeholder) opened through as_data.
// Nothing there: not_found; a file there: the system's "not a directory".
OsResult<Handle> open_to_list(const std::filesystem::path& path);

// Sets the attributes of the file or folder the handle holds (opened with
// FILE_WRITE_ATTRIBUTES); its times stay as they are.
OsResult<void> set_attributes(HANDLE entry, DWORD attributes);
// Sets the size of the file the handle holds (opened for writing).
OsResult<void> set_size(HANDLE file, std::uint64_t size);

// One entry of a held folder's listing, "." and ".." left out.
struct Listed {
  std::wstring name;
  DWORD attributes = 0;
  DWORD tag = 0;  // the reparse tag of a reparse point
  bool link() const { return listed_as_link(attributes, tag); }
  bool folder() const { return !link() && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};
// Every entry of the folder the handle holds (opened with FILE_LIST_DIRECTORY), read through
// the handle itself; the scan restarts at its first entry. The scan's position is the handle's:
// never list through a handle another thread may list through (a cached one; open_to_list).
OsResult<std::vector<Listed>> list(HANDLE folder);

// Renames the entry held by `entry` (opened with DELETE) to `name` in the folder held by `to`.
// `replace`: a file or link of that name is replaced (a folder never is). POSIX semantics where
// the system has them (FileRenameInformationEx), so that a replaced file still open elsewhere
// does not stop it; else FileRenameInformation.
// Written through: it returns once the new name is on the disk, so that a power cut after it
// never finds the old one. MoveFileExW's MOVEFILE_WRITE_THROUGH promises that ("the function does
// not return until the file is actually moved on the disk") for a rename through a source handle
// in the write-through mode; so a handle opened with FILE_WRITE_THROUGH (open_to_rename,
// create_to_replace) is renamed as it is, and any other is first put in that mode
// (FileModeInformation, which sets a handle's mode, FILE_WRITE_THROUGH among it). Where the system
// refuses that (Wine), the folder renamed into is flushed after the rename: FlushFileBuffers on a
// handle of the folder opened for adding entries (the write access a flush asks for), which
// writes the folder's entries and the file system's records (NtFlushBuffersFileEx: "file data
// and metadata ... will be written"); a failure of that flush fails the call with the rename
// made.
OsResult<void> rename(HANDLE entry, HANDLE to, std::wstring_view name, bool replace);

// Whether the handle is in the write-through mode (FILE_WRITE_THROUGH in its FileModeInformation).
OsResult<bool> writes_through(HANDLE handle);

// The entry at `path` opened to be renamed through its handle: as open_path opens it (itself,
// relative to its held folder), with DELETE and FILE_READ_ATTRIBUTES, shared with all as
// MoveFileExW opens its source, and in the write-through mode.
OsResult<AtPath> open_to_rename(const std::filesystem::path& path);

// The file `name` in the folder `folder` holds, opened (made when missing, FILE_OPEN_IF) as
// open_at opens it, to be written, flushed and then renamed over another: GENERIC_WRITE and
// DELETE, shared for reading only (nobody else writes, renames or deletes it meanwhile), a file
// and not a folder, in the write-through mode. A link there is opened, not refused, as by
// open_at.
OsResult<Opened> create_to_replace(HANDLE folder, std::wstring_view name,
                                   const std::filesystem::path& full);
// The access and sharing create_to_replace opens with, for reopening its file as data.
inline constexpr ACCESS_MASK REPLACE_ACCESS = GENERIC_WRITE | DELETE;
inline constexpr ULONG REPLACE_SHARE = FILE_SHARE_READ;
inline constexpr ULONG REPLACE_OPTIONS = FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH;

// Deletes the entry held by `entry` (opened with DELETE): at once and whatever its read-only
// attribute where the system can (FileDispositionInformationEx with POSIX semantics), else once
// the last handle closes (FileDispositionInformation; a read-only file fails then). A folder
// with entries fails (directory not empty).
OsResult<void> delete_entry(HANDLE entry);

// The file's identity on its volume, to tell two handles of one file apart from two files.
OsResult<std::pair<std::uint64_t, std::uint64_t>> identity(HANDLE file);

}  // namespace kestrun::nt
