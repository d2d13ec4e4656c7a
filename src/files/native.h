// The system's own status, listing and removal of files, none of which ever crosses a link: what
// the real FileOps forwards to (native_posix.cpp, native_win32.cpp).
//
// A link is a symbolic link, a junction or any other reparse point. A path's trailing separators
// are dropped first, so "folder\link\" means the link itself, as "folder\link" does. Only the
// path's last element is checked: its parents are the caller's own folders (from Roots).
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "files/file_ops.h"
#include "util/file.h"

namespace kestrun::files::native {

// What is at the path itself; a link is Kind::Link whatever it points to, or whether it points
// anywhere. Nothing there (nor at a parent) is Kind::Missing, not an error. `size` is a file's;
// `read_only` is set for a file without the owner's write permission (POSIX) or with the
// read-only attribute (Windows). On POSIX an entry that is neither a folder nor a link (a pipe,
// a socket, a device) is reported as a file.
OsResult<Status> status(const std::filesystem::path& path);

// The folder's entries with their full paths and kinds, "." and ".." left out, a link reported as
// Kind::Link. An error only when the folder cannot be opened: not_found set when it is missing;
// a link in the folder's place is refused (the listing would show the link's target). An entry
// that cannot be read ends the listing with what was read.
OsResult<std::vector<Entry>> list(const std::filesystem::path& folder);

// Deletes a file (a read-only one too), an empty folder, or a link itself (to a folder or a file;
// what it points to is untouched). Nothing there is no error; a folder with entries is an error.
OsResult<void> remove(const std::filesystem::path& path);

// Deletes the path and everything under it. A link, at the path or anywhere in the tree, is
// removed as a link and never followed, also when a folder is swapped for a link during the
// walk. Nothing there is no error. On failure the walk stops: the error names the path that
// could not be opened, listed or removed, and what was removed before stays removed.
PathResult<void> remove_tree(const std::filesystem::path& path);

// FileOps::flush_tree. The folder must be there as a folder: a link at its place fails (POSIX:
// "too many levels of symbolic links"; Windows: the code of a link it will not follow). Its
// volume is then flushed whole, once (POSIX: syncfs, which also writes the folders' entries;
// Windows, as administrator: the volume's own handle). Where Windows refuses that, each file
// below the folder is flushed through a handle of its own, opened for writing (a read-only file
// fails then), the walk never entering a link; the error names the file or folder it stopped at.
PathResult<void> flush_tree(const std::filesystem::path& folder);

// The free space of the volume `path` lies on, for this process (POSIX: statvfs's blocks
// available to an unprivileged user; Windows: GetDiskFreeSpaceExW's bytes free to the caller).
// The volume is its root as Windows names it ("C:\"), or the path as given on POSIX.
OsResult<Space> free_space(const std::filesystem::path& path);

}  // namespace kestrun::files::native
