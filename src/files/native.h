// The system's own status, listing, removal, folder making and tree copy, none of which ever
// crosses a link: what the real FileOps forwards to (native_posix.cpp, native_win32.cpp).
//
// A link is a symbolic link or a junction (on Windows a name-surrogate reparse point, or what
// Wine shows as a reparse point: a Unix symbolic link); another reparse point (a cloud
// placeholder, a compressed or deduplicated file) is the file or folder it looks like, read
// for its data. A path's trailing separators are dropped first, so "folder\link\" means the
// link itself, as "folder\link" does.
//
// On Windows every operation resolves its path when it runs, through handles from the volume's
// root, each element opened relative to the folder above it and as itself (util/nt_win32.h): a
// link on the way fails with the code of a link the system will not follow ("{link} is a link"),
// and the entry itself is opened, changed and deleted through its own handle, relative to its
// held folder. Under Wine, which opens what a link points to whatever is asked, a link cannot be
// removed or moved as itself: those operations fail naming it and touch nothing through it. On
// POSIX only the path's last element is checked (its parents are the caller's own folders, from
// Roots), and the walks go through descriptors opened with O_NOFOLLOW.
#pragma once

#include <filesystem>
#include <functional>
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
OsResult<std::vector<DirEntry>> list(const std::filesystem::path& folder);

// Deletes a file (a read-only one too), an empty folder, or a link itself (to a folder or a file;
// what it points to is untouched). Nothing there is no error; a folder with entries is an error.
OsResult<void> remove(const std::filesystem::path& path);

// Deletes the path and everything under it. A link, at the path or anywhere in the tree, is
// removed as a link and never followed, also when a folder is swapped for a link during the
// walk. Nothing there is no error. On failure the walk stops: the error names the path that
// could not be opened, listed or removed, and what was removed before stays removed.
OsResult<void> remove_tree(const std::filesystem::path& path);

// FileOps::flush_tree. The folder must be there as a folder: a link at its place fails (POSIX:
// "too many levels of symbolic links"; Windows: the code of a link it will not follow). Its
// volume is then flushed whole, once (POSIX: syncfs, which also writes the folders' entries;
// Windows, as administrator: the volume's own handle). Where Windows refuses that, each file
// below the folder is flushed through a handle of its own, opened for writing (a read-only file
// fails then), the walk never entering a link; the error names the file or folder it stopped at.
OsResult<void> flush_tree(const std::filesystem::path& folder);

// The folder with every missing parent. Windows: each missing folder made relative to the one
// above it, none through a link (a link on the way or at the path fails); POSIX:
// std::filesystem's.
OsResult<void> create_directories(const std::filesystem::path& path);

// Called by copy_tree with each source folder's path once it is held and listed, before any of
// its entries is copied: a test's moment to change the tree.
using OnListed = std::function<void(const std::filesystem::path&)>;

// FileOps::copy_tree through held folders: each source folder is held (on Windows pinned: nobody
// renames or deletes it) while its entries are opened relative to it as themselves and copied,
// each destination folder held while its entries are created relative to it. An entry that is
// not what the listing said when it is opened is left out with why ("is a link", "is gone", "is
// no longer a folder", "is no longer a file"), as is a listed link and a folder that cannot be
// opened or listed (with the system's reason); the first other failure ends the copy, naming
// its path. A link at a destination path is refused, not written through.
OsResult<std::vector<LeftOut>> copy_tree(const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         const OnListed& listed = {});

// Lets go of every folder the file code holds between operations. Windows keeps the folders of
// the last path it resolved held (util/nt_win32.h: pinned, so that nobody renames them while the
// next operation resolves a path below them from there): this process's own renames and
// deletions through the file code let go of what they need, and so does starting a program;
// anything else in this process that renames or deletes such a folder by other means (a test's
// clean-up through std::filesystem) must call this first. POSIX holds nothing.
void let_go_held();

// The free space of the volume `path` lies on, for this process (POSIX: statvfs's blocks
// available to an unprivileged user; Windows: GetDiskFreeSpaceExW's bytes free to the caller).
// The volume is its root as Windows names it ("C:\"), or the path as given on POSIX.
OsResult<Space> free_space(const std::filesystem::path& path);

}  // namespace kestrun::files::native
