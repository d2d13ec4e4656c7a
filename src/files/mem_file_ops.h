// MemFileOps: files and folders held in memory behind the FileOps seam, for the engine's tests,
// its fuzz target and the publisher's prediction of a run, none of which may touch a disk.
//
//   MemFileOps ops;                                  // every time is FIXED_TIME
//   ops.put("/till/app/gateway.toml", "[gateway]\n");  // parent folders made
//   ... code under test works through `ops` ...
//   EXPECT_EQ(ops.get("/till/app/gateway.toml"), "[gateway]\nport = 1\n");
//
// It answers as the system's operations do wherever a caller can tell, with these rules:
// - A path is taken as given after lexically_normal(), a trailing separator dropped; names are
//   compared exactly (case counts, also in the Windows build). A root ("/", "C:\") and the
//   current folder of a relative path always exist as folders.
// - Every folder above a path must exist: an operation whose parent is missing fails with
//   not_found set, one whose parent is a file fails with "not a folder". Where nothing there is
//   no error (status, remove, remove_tree), such a path is simply missing.
// - A link is never followed, neither at the path nor on the way to it: an operation that would
//   go through one fails with "is a link". status and list report it as Kind::Link, remove and
//   remove_tree remove the link alone, rename moves the link itself.
// - Bytes written to an OutFile are in the file as soon as each write returns. An OutFile
//   keeps writing to its file when the file is renamed, and into nothing once the file is
//   removed or renamed over, like a handle shared for deletion.
// - What survives a power cut (power_cut(), the model the power-cut test runs on). A change is
//   durable once the system promises it is on the disk:
//   - A file's bytes are durable once flushed: by an OutFile's sync, copy_synced, flush_tree of a
//     folder above it, or put (set-up). Creating, emptying, writing or copying it (copy) makes
//     them not durable until the next flush; a rename keeps the mark, and the file's name is
//     durable apart from its bytes (the system's records of names are written apart from the
//     data). A power cut finds a file whose bytes are not durable empty, cut short or zeroed.
//   - A rename is durable once it returns: the real rename is written through (MoveFileEx's
//     MOVEFILE_WRITE_THROUGH on Windows, the folders flushed on POSIX). With
//     set_renames_written_through(false) it is durable only once a later written-through rename
//     is (the system writes its records in order), or once flush_tree covers the name it was
//     renamed to; until then a power cut may undo it.
//   - Making a folder, removing an entry and a touch are durable at once: a power cut never
//     brings back what a run removed nor takes away a folder it made. (A file system may lose
//     those too, but only the run's own leftovers would come back; the model does not try.)
//   Nothing is lost while the object lives: the marks are for power_cut() and for assertions
//   on the order of flushes and renames (unflushed, unflushed_renames).
// - A file's modified time is the now-source's time of its last create, write or put, or the
//   time touch set; a rename keeps it, a copy is modified when it is made. A folder is modified
//   when it is made, not when its entries change.
// - A read-only file (set_read_only) may be renamed and touched, but not written, removed nor
//   renamed over: "access denied".
// - The error texts are short and fixed ("no such file or folder", "file exists", "folder not
//   empty", "is a folder", "not a folder", "is a link", "access denied", "invalid argument",
//   "file is closed"), with not_found and already_exists set as the system's errors set them.
//
// Every operation takes one lock over the whole state, so that threads of a run (the status
// line, the lock's heartbeat) may use it together. InFiles and OutFiles must not outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.h"

namespace kestrun::files {

class MemFileOps final : public FileOps {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // The free space of every path until set_free_space says otherwise: more than any test writes.
  static constexpr std::uint64_t DEFAULT_FREE_SPACE = std::uint64_t{1} << 40;

  // 2026-12-01 00:00:00 UTC, the same as FakeClock's start: the time of every change when no
  // now-source is given.
  static constexpr std::chrono::sys_seconds FIXED_TIME{std::chrono::seconds(1'796'083'200)};

  // `now` is asked for the time of every change, under the lock (so it must not use this
  // object); empty means FIXED_TIME.
  explicit MemFileOps(Now now = {});
  MemFileOps(const MemFileOps&) = delete;
  MemFileOps& operator=(const MemFileOps&) = delete;

  OsResult<Status> status(const std::filesystem::path& path) override;
  OsResult<void> create_directories(const std::filesystem::path& path) override;
  OsResult<void> remove(const std::filesystem::path& path) override;
  // Removes in name order, each folder after what it holds, and stops at the first entry that
  // cannot be removed (a read-only file), leaving it and the folders above it.
  OsResult<void> remove_tree(const std::filesystem::path& path) override;
  // Replaces a file or link at `to`, or an empty folder when `from` is a folder; fails on a
  // folder that is not empty ("folder not empty"), on a file over a folder ("is a folder"), on a
  // folder over a file ("not a folder") and on a folder into itself ("invalid argument").
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override;
  OsResult<void> copy_synced(const std::filesystem::path& from,
                             const std::filesystem::path& to) override;
  OsResult<void> copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  // Marks every file below the folder flushed; a folder that is not there, a file or a link
  // fails as list would, and nothing is marked.
  OsResult<void> flush_tree(const std::filesystem::path& folder) override;
  // Sorted by name; each entry's path is `folder` as given joined with the entry's name.
  OsResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override;
  OsResult<std::string> read(const std::filesystem::path& path) override;
  // replace_through over this object.
  OsResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view text) override;
  // The InFile reads the bytes the file held when it was opened.
  OsResult<std::unique_ptr<InFile>> open(const std::filesystem::path& path) override;
  OsResult<std::unique_ptr<OutFile>> create(const std::filesystem::path& path) override;
  OsResult<std::unique_ptr<OutFile>> create_new(const std::filesystem::path& path) override;
  OsResult<void> touch(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point time) override;
  // The free space set_free_space last set (DEFAULT_FREE_SPACE at first), whatever is written;
  // the volume is the path as given. The path must exist (not_found otherwise).
  OsResult<Space> free_space(const std::filesystem::path& path) override;

  // Test set-up. Each ends the process when the path cannot be made as asked (something other
  // than what it replaces is in the way), since a test that set up something else tests nothing.

  // A file with these bytes, replacing a file there, its missing parent folders made.
  void put(const std::filesystem::path& path, std::string_view bytes);
  // A link at `at` to `target`, its missing parent folders made; nothing may be at `at`.
  void link(const std::filesystem::path& at, const std::filesystem::path& target);
  // Sets or clears a file's read-only mark.
  void set_read_only(const std::filesystem::path& path, bool read_only);
  // What free_space answers from now on: a made-up volume of any size.
  void set_free_space(std::uint64_t bytes);
  // Whether renames are written through (the default, as the real rename is); without, each
  // stays undoable by a power cut until it is made durable (see above).
  void set_renames_written_through(bool written_through);

  // Inspection for assertions.

  // The bytes of the file at the path; nothing for a folder, a link or nothing there.
  std::optional<std::string> get(const std::filesystem::path& path) const;
  // Where the link at the path points; nothing when no link is there.
  std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) const;
  // Every file, folder and link held, the roots aside, in path order.
  std::vector<std::filesystem::path> all() const;
  // The files at or below `folder` whose bytes are not durable yet, in path order.
  std::vector<std::filesystem::path> unflushed(const std::filesystem::path& folder) const;
  // Every rename so far that put a file whose bytes were not durable (an empty one aside: it has
  // none to lose), or a folder holding one, under a new name: "{from} -> {to}", in order. A write
  // that must never be found half done flushes before its rename, so that none of its renames is
  // here.
  std::vector<std::string> unflushed_renames() const;
  // The renames not durable yet (only without written-through renames), as "{from} -> {to}",
  // oldest first.
  std::vector<std::string> pending_renames() const;

  // How a power cut takes away what is not durable: each way over all of it at once.
  enum class Loss {
    Nothing,        // the process ended, the power stayed on: everything is found as it was
    DataLost,       // every file whose bytes are not durable is found empty
    DataCutShort,   // ... holds the first half of its bytes
    DataZeroed,     // ... holds as many zero bytes as it had
    RenamesUndone,  // every rename not durable is undone, the newest first
  };
  // What a power cut at this moment leaves, the run's open files and all: a copy of everything
  // held as the next start would find it (every mark durable again), and the paths it lost
  // something at (a file's bytes; for an undone rename, the name it had been renamed to).
  struct AfterCut {
    std::unique_ptr<MemFileOps> files;
    std::vector<std::filesystem::path> dropped;
  };
  AfterCut power_cut(Loss loss) const;

 private:
  // What a file, folder or link holds apart from its kind; a file's is shared with the OutFiles
  // writing it, so that their writes follow it through renames.
  struct Data {
    std::string bytes;
    std::chrono::system_clock::time_point modified{};
    bool read_only = false;
    bool flushed = true;
  };
  struct Node {
    Kind kind = Kind::File;
    std::shared_ptr<Data> data;
    std::filesystem::path target;  // of a link
  };
  // Where the folders above a path stop it: nothing stops it, a missing folder, a file or a link.
  enum class Block { None, Missing, File, Link };
  // Keyed by normal path: path order puts everything under a folder right after the folder.
  using Tree = std::map<std::filesystem::path, Node>;
  class Writer;

  // The helpers below expect the lock held and take normal paths (key()).
  std::chrono::system_clock::time_point now() const;
  const Node* find(const std::filesystem::path& key) const;
  Block blocked(const std::filesystem::path& key) const;
  // Moves the entry at `from` with everything below it to `to`, which must be free.
  void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);
  bool holds_unflushed(const std::filesystem::path& key) const;
  OsResult<void> parents_ok(const std::filesystem::path& key) const;
  // A folder there (a root or the current folder too), as list and flush_tree need one.
  OsResult<void> folder_there(const std::filesystem::path& key) const;
  OsResult<void> make_folders(const std::filesystem::path& key);
  OsResult<std::shared_ptr<Data>> create_file(const std::filesystem::path& key, bool only_new);
  OsResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                           bool flushed);
  OsResult<std::shared_ptr<Data>> readable(const std::filesystem::path& key) const;
  OsResult<void> remove_one(const std::filesystem::path& key);
  bool has_entries(const std::filesystem::path& key) const;
  std::vector<Tree::iterator> below(const std::filesystem::path& key);

  // A rename a power cut may still undo: what was moved, and what it replaced at `to`.
  struct Pending {
    std::filesystem::path from;
    std::filesystem::path to;
    std::shared_ptr<Data> moved;
    std::optional<Node> replaced;
  };

  mutable std::mutex mutex_;
  Now now_;
  Tree tree_;
  std::uint64_t free_space_ = DEFAULT_FREE_SPACE;
  bool renames_written_through_ = true;
  std::vector<Pending> pending_;
  std::vector<std::string> unflushed_renames_;
};

}  // namespace kestrun::files
