// The files half of the tool's one seam to the machine: everything a run reads, writes, lists or
// removes goes through a FileOps, so that tests can hand in the in-memory files or make any one
// operation fail, and a test program can number every change.
//
// The real operations keep the till's rule: nothing crosses a link. A link is a name-surrogate
// reparse point (a symbolic link, a junction; under Wine a Unix symbolic link to a folder); any
// other reparse point (a cloud placeholder, a compressed or deduplicated file) is the file or
// folder it looks like and is read, copied, listed and removed as such. On Windows each
// operation resolves its whole path at the moment it runs, not before: from the volume's root,
// one folder at a time, each opened relative to the folder above it and as itself. So:
// - a link anywhere on the way fails the operation ("{link} is a link", the system's code for a
//   link it will not follow), and nothing is read, written, made, moved or removed where it
//   leads; a path under a missing folder is nothing there (status Missing; remove and
//   remove_tree succeed), as is one under a file;
// - the entry itself is opened as itself and read, written, renamed or removed through that
//   handle, relative to its folder held meanwhile: a folder on the way renamed, or replaced by a
//   junction, once the operation has resolved it cannot redirect it;
// - status and listings report a link as Kind::Link; remove and remove_tree delete a link itself
//   and never what it points to; rename moves a link as the link; read, open, create, copy,
//   touch, list, flush_tree and create_directories refuse a link at the path; replace writes its
//   temporary file as itself and renames it over the target's name (a link there is replaced,
//   never written through); copy_tree leaves a link out;
// - every folder a tree walk (remove_tree, copy_tree, flush_tree) works in is held so that
//   nobody can rename or delete it until its entries are done, and each entry is opened
//   relative to it;
// - paths are handed to the system whole (the "\\?\" form), so a path past 260 characters is like
//   any other, and one the system cannot find is not there.
// Under Wine a handle on a link is a handle on what it points to: there remove, remove_tree and
// rename of a link fail naming it and touch nothing through it, and a link to a file is not
// seen (Wine shows it as the file). On POSIX (the host build) only a path's last element is
// looked at for links; tree walks go through descriptors opened with O_NOFOLLOW.
//
// Every FileOps is safe to call from two threads at once: a run's own threads (the lock's
// heartbeat, the swap's flush of a release while files are copied into it) call the FileOps
// they were lent beside the run's calls. The real operations keep nothing between calls but, on
// Windows, the cache of held folders, which one lock guards and from which each operation keeps
// its own reference to what it resolved (the cache letting go of a folder closes nothing another
// operation is using); MemFileOps takes one lock over its state for each call; a wrapper keeps
// what it counts, records or plans under a lock of its own. An InFile or OutFile is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/file.h"

namespace kestrun::files {

// What is at a path, the path itself and not what a link there points to.
enum class Kind {
  Missing = 0,
  File = 1,
  Folder = 2,
  Link = 3,  // symbolic link, junction or any other reparse point, to a file or a folder
};

struct Status {
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;  // of a file; 0 otherwise
  std::chrono::system_clock::time_point modified{};
  bool read_only = false;  // a file that may not be written (Windows' read-only attribute)
};

// The free space of the volume a path lies on.
struct Space {
  // The volume as the system names it: its root ("C:\") on Windows; on POSIX the path asked.
  std::string volume;
  std::uint64_t free = 0;  // bytes this process may still write there
};

// One entry of a folder's listing.
struct DirEntry {
  std::filesystem::path path;  // full path
  Kind kind = Kind::File;
};

// An entry a tree copy left out, and why: "is a link", or what it turned out to be when it was
// opened instead of what its folder's listing said ("is gone", "is no longer a folder", ...).
struct LeftOut {
  std::filesystem::path path;
  std::string why;
};

// A file open for reading.
class InFile {
 public:
  virtual ~InFile() = default;
  // The size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Up to out.size() bytes from the current position; 0 at the end.
  virtual OsResult<std::size_t> read(std::span<char> out) = 0;
  // Fills `out` from `offset` on (the current position is not used nor moved); fewer bytes only
  // where the file ends.
  virtual OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// A file open for writing.
class OutFile {
 public:
  virtual ~OutFile() = default;
  virtual OsResult<void> write(std::string_view data) = 0;
  // Flushes what was written to the disk.
  virtual OsResult<void> sync() = 0;
  // Closes now; a failure to close is reported. Dropping an open file closes it too.
  virtual OsResult<void> close() = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // What is at the path; nothing there is Kind::Missing, not an error.
  virtual OsResult<Status> status(const std::filesystem::path& path) = 0;
  // The folder with every missing parent.
  virtual OsResult<void> create_directories(const std::filesystem::path& path) = 0;
  // Deletes a file, an empty folder or a link (the link only); nothing there is no error.
  virtual OsResult<void> remove(const std::filesystem::path& path) = 0;
  // Deletes the path and everything under it; a link anywhere in the tree is removed as a link
  // and what it points to is never touched. Nothing there is no error. The error names the path
  // that could not be removed.
  virtual OsResult<void> remove_tree(const std::filesystem::path& path) = 0;
  // Renames within one volume, replacing a file at `to`.
  virtual OsResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  // Copies the file `from` to `to` (created or emptied) and flushes the copy to the disk. The
  // error names `from` when reading failed and `to` otherwise.
  virtual OsResult<void> copy_synced(const std::filesystem::path& from,
                                     const std::filesystem::path& to) = 0;
  // Copies the file `from` to `to` (created or emptied) without waiting for the disk: the copy
  // is durable only once a flush_tree() over it has succeeded. Errors as copy_synced's. For
  // many files that are all made durable before they are used (the carry-over into a release),
  // which costs far less than a copy_synced of each.
  virtual OsResult<void> copy(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Makes a folder's tree durable: once it succeeds, every file below `folder` as last written,
  // and every entry of its folders, are on the disk, so that a rename of the folder made
  // afterwards can never show one of them cut short after a power loss. One pass after the last
  // write, so that the system writes the files back together; the real operations flush the
  // folder's whole volume where they may. A link, at `folder` or below it, is never followed.
  // The error names the path that could not be flushed; what came before may be flushed.
  virtual OsResult<void> flush_tree(const std::filesystem::path& folder) = 0;
  // The folder's entries that could be read, a link reported as Kind::Link.
  virtual OsResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) = 0;
  // The whole file.
  virtual OsResult<std::string> read(const std::filesystem::path& path) = 0;
  // Writes `text` to `temp`, flushes it and renames it over `target`: `target` is either its
  // old self or the whole new text. On failure a `temp` this call wrote is removed; the error
  // names `temp` when writing it failed and `target` when the rename failed.
  virtual OsResult<void> replace(const std::filesystem::path& target,
                                 const std::filesystem::path& temp, std::string_view text) = 0;
  // Opens a file for reading, sharing read, write and delete with others.
  virtual OsResult<std::unique_ptr<InFile>> open(const std::filesystem::path& path) = 0;
  // Opens a file for reading and holds it unchanged: until the InFile is dropped nobody may
  // write to it, rename it or delete it (it is shared for reading only), so that the bytes a
  // caller digests through it are the bytes it reads from it afterwards. Fails while another
  // handle has the file open for writing or deleting (Windows: a sharing violation). The base
  // version is open(): for FileOps whose files nobody else can change.
  virtual OsResult<std::unique_ptr<InFile>> open_pinned(const std::filesystem::path& path);
  // Creates a file for writing, or empties the one there.
  virtual OsResult<std::unique_ptr<OutFile>> create(const std::filesystem::path& path) = 0;
  // Creates a file for writing only when nothing of that name exists (already_exists set
  // otherwise).
  virtual OsResult<std::unique_ptr<OutFile>> create_new(const std::filesystem::path& path) = 0;
  // Sets a file's last-write time.
  virtual OsResult<void> touch(const std::filesystem::path& path,
                               std::chrono::system_clock::time_point time) = 0;

  // The free space of the volume `path` (an existing file or folder) lies on.
  virtual OsResult<Space> free_space(const std::filesystem::path& path) = 0;

  // Copies the file or folder `from` to `to`: a folder is made at `to` (with its parents) and
  // filled entry by entry, recursively, in listing order; a file is copied as copy() copies it
  // (not flushed), replacing a file at `to`. A link is never followed nor copied, at `from` or
  // below it. Each folder is held while its entries are copied, and each entry opened as what
  // the listing said it was: one that is something else by then (gone, a link, a file where a
  // folder was) is left out as a link is. Returns what was left out, in the order met. The first
  // other failure ends the copy, naming its path; what was copied stays.
  // The base version is made of status, list, create_directories and copy on this object, so
  // that a wrapper's faults and counts on those reach it; the real operations walk by handle.
  virtual OsResult<std::vector<LeftOut>> copy_tree(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

  // Whether anything, a link included, is at the path.
  OsResult<bool> exists(const std::filesystem::path& path);
  // Whether a file (not a link) is at the path; false when looking fails.
  bool is_file(const std::filesystem::path& path);
  // Whether a folder (not a link) is at the path; false when looking fails.
  bool is_folder(const std::filesystem::path& path);
};

// The operating system's own operations.
FileOps& real_file_ops();

// How read_pieces reads: onward from the file's position (read), or from its first byte at
// offsets, its position neither used nor moved (read_at), so that the same InFile can be read
// again afterwards.
enum class Reading { Onward, FromTheStart };

// Reads an open file to its end in pieces of up to `piece_size` bytes, handing each to `take` in
// order. A failed read ends it with "{path}: {reason}", a piece `take` fails with that failure
// as it is.
Result<void> read_pieces(InFile& file, Reading reading, const std::filesystem::path& path,
                         std::size_t piece_size,
                         const std::function<Result<void>(std::string_view)>& take);

// The SHA-256 of a file as lower-case hex; the error is "{path}: {reason}".
Result<std::string> sha256_of(FileOps& ops, const std::filesystem::path& path);
// The same over a file already open, read from its first byte to its end at offsets (its
// position is neither used nor moved, so that the same InFile can be read again afterwards);
// `path` names it in the error.
Result<std::string> sha256_of(InFile& file, const std::filesystem::path& path);

// A file and the SHA-256 (hex) of its whole content as this run wrote it or read it through.
// Taken in place of reading the file again only in the run that computed it, and only for a file
// in a folder no one but administrators can change (the deploy folder's cache and staging
// folders): anywhere else the bytes used later need not be the bytes digested.
struct Digested {
  std::filesystem::path path;
  std::string sha256;
};

// The space kept free on a volume for the shop's own programs: a write that would leave less is
// refused.
inline constexpr std::uint64_t RESERVE_BYTES = std::uint64_t{1} << 30;

// Succeeds when `bytes` more can be written on the volume of the folder `at` (or of the nearest
// folder above it that exists) and still leave RESERVE_BYTES free; otherwise fails with "not
// enough free space on {volume}: {needed} needed, {free} free", where needed counts the reserve
// and both are whole MB (needed rounded up, free down, so they never read alike). A volume whose
// space cannot be asked is "{folder}: {reason}".
Result<void> check_free_space(FileOps& ops, const std::filesystem::path& at, std::uint64_t bytes);

// Bytes as this tool shows them to an operator: "{n} MB", MB being 1024 * 1024 bytes, rounded
// up when `round_up`, else down.
std::string megabytes(std::uint64_t bytes, bool round_up);

// Writes a whole file (created or emptied), flushed to the disk; the error is "{path}: {reason}".
Result<void> write_whole(FileOps& ops, const std::filesystem::path& path, std::string_view bytes);

// FileOps::replace made of the seam's own steps: create `temp`, write, sync and close it, rename
// it over `target`, and on a failure after `temp` was created remove it. For a FileOps with no
// replace of its own, and for a wrapper whose faults on those steps should reach a replace.
OsResult<void> replace_through(FileOps& ops, const std::filesystem::path& target,
                               const std::filesystem::path& temp, std::string_view text);

// Forwards every operation to another FileOps; a wrapper overrides the ones it wants to change.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& inner) : inner_(inner) {}
  OsResult<Status> status(const std::filesystem::path& path) override {
    return inner_.status(path);
  }
  OsResult<void> create_directories(const std::filesystem::path& path) override {
    return inner_.create_directories(path);
  }
  OsResult<void> remove(const std::filesystem::path& path) override { return inner_.remove(path); }
  OsResult<void> remove_tree(const std::filesystem::path& path) override {
    return inner_.remove_tree(path);
  }
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const std::filesystem::path& from,
                             const std::filesystem::path& to) override {
    return inner_.copy_synced(from, to);
  }
  OsResult<void> copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.copy(from, to);
  }
  OsResult<void> flush_tree(const std::filesystem::path& folder) override {
    return inner_.flush_tree(folder);
  }
  OsResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override {
    return inner_.list(folder);
  }
  OsResult<std::string> read(const std::filesystem::path& path) override {
    return inner_.read(path);
  }
  OsResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view text) override {
    return inner_.replace(target, temp, text);
  }
  OsResult<std::unique_ptr<InFile>> open(const std::filesystem::path& path) override {
    return inner_.open(path);
  }
  OsResult<std::unique_ptr<InFile>> open_pinned(const std::filesystem::path& path) override {
    return inner_.open_pinned(path);
  }
  OsResult<std::unique_ptr<OutFile>> create(const std::filesystem::path& path) override {
    return inner_.create(path);
  }
  OsResult<std::unique_ptr<OutFile>> create_new(const std::filesystem::path& path) override {
    return inner_.create_new(path);
  }
  OsResult<void> touch(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point time) override {
    return inner_.touch(path, time);
  }
  OsResult<Space> free_space(const std::filesystem::path& path) override {
    return inner_.free_space(path);
  }
  // copy_tree is not forwarded: the base version goes through this wrapper's own operations.

 protected:
  FileOps& inner_;
};

}  // namespace kestrun::files
