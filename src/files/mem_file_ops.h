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
// - A file's bytes are durable once flushed: by an OutFile's sync, copy_synced, flush_tree, or put
//   (set-up). Creating, writing or copying it (copy) makes them not durable until the next
//   flush; a rename keeps the mark. Nothing is lost at any time: the mark is for assertions
//   (unflushed) on the order of flushes and renames.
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
  PathResult<void> remove_tree(const std::filesystem::path& path) override;
  // Replaces a file or link at `to`, or an empty folder when `from` is a folder; fails on a
  // folder that is not empty ("folder not empty"), on a file over a folder ("is a folder"), on a
  // folder over a file ("not a folder") and on a folder into itself ("invalid argument").
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override;
  PathResult<void> copy_synced(const std::filesystem::path& from,
                               const std::filesystem::path& to) override;
  PathResult<void> copy(const std::filesystem::path& from,
                        const std::filesystem::path& to) override;
  // Marks every file below the folder flushed; a folder that is not there, a file or a link
  // fails as list would, and nothing is marked.
  PathResult<void> flush_tree(const std::filesystem::path& folder) override;
  // Sorted by name; each entry's path is `folder` as given joined with the entry's name.
  OsResult<std::vector<Entry>> list(const std::filesystem::path& folder) override;
  OsResult<std::string> read(const std::filesystem::path& path) override;
  // replace_through over this object.
  PathResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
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

  // Inspection for assertions.

  // The bytes of the file at the path; nothing for a folder, a link or nothing there.
  std::optional<std::string> get(const std::filesystem::path& path) const;
  // Where the link at the path points; nothing when no link is there.
  std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) const;
  // Every file, folder and link held, the roots aside, in path order.
  std::vector<std::filesystem::path> all() const;
  // The files at or below `folder` whose bytes are not durable yet, in path order.
  std::vector<std::filesystem::path> unflushed(const std::filesystem::path& folder) const;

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
  OsResult<void> parents_ok(const std::filesystem::path& key) const;
  // A folder there (a root or the current folder too), as list and flush_tree need one.
  OsResult<void> folder_there(const std::filesystem::path& key) const;
  OsResult<void> make_folders(const std::filesystem::path& key);
  OsResult<std::shared_ptr<Data>> create_file(const std::filesystem::path& key, bool only_new);
  PathResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool flushed);
  OsResult<std::shared_ptr<Data>> readable(const std::filesystem::path& key) const;
  OsResult<void> remove_one(const std::filesystem::path& key);
  bool has_entries(const std::filesystem::path& key) const;
  std::vector<Tree::iterator> below(const std::filesystem::path& key);

  mutable std::mutex mutex_;
  Now now_;
  Tree tree_;
  std::uint64_t free_space_ = DEFAULT_FREE_SPACE;
};

}  // namespace kestrun::files
