// The real FileOps: the system's own handles and the link-safe native walks, with the system's
// error texts; and the helpers every FileOps shares.
#include "files/file_ops.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "files/native.h"
#include "files/random_access_file.h"
#include "util/sha256.h"

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {

// Both ways of reading end in the file's read_at. read only adds a position kept here, so a caller
// may mix the two: a read_at in between does not shift where the next read goes on.
class RealInFile final : public InFile {
 public:
  explicit RealInFile(RandomAccessFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  OsResult<std::size_t> read(std::span<char> out) override {
    auto n = file_.read_at(position_, out);
    // Moves by what was read, not by out.size(), so after a short read the next one starts at the
    // first unread byte. A failed read leaves the position where it was.
    if (n) position_ += *n;
    return n;
  }
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override {
    return file_.read_at(offset, out);
  }

 private:
  RandomAccessFile file_;
  std::uint64_t position_ = 0;
};

class RealOutFile final : public OutFile {
 public:
  explicit RealOutFile(File file) : file_(std::move(file)) {}
  OsResult<void> write(std::string_view data) override { return file_.write_all(data); }
  OsResult<void> sync() override { return file_.sync(); }
  OsResult<void> close() override { return file_.close(); }

 private:
  File file_;
};

// Hands an error on as it came, whereas open and open_pinned add the path themselves.
OsResult<std::unique_ptr<OutFile>> wrap(OsResult<File> file) {
  if (!file) return std::unexpected(std::move(file).error());
  return std::make_unique<RealOutFile>(std::move(*file));
}

class RealFileOps final : public FileOps {
 public:
  OsResult<Status> status(const fs::path& path) override {
    return named(path, native::status(path));
  }

  OsResult<void> create_directories(const fs::path& path) override {
    return named(path, native::create_directories(path));
  }

  OsResult<void> remove(const fs::path& path) override { return named(path, native::remove(path)); }

  // The error goes out as the walk gave it, since it names the entry that could not be removed,
  // which may lie far below `path`.
  OsResult<void> remove_tree(const fs::path& path) override { return native::remove_tree(path); }

  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    return rename_path(from, to);
  }

  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    return copy_file_synced(from, to);
  }

  OsResult<void> copy(const fs::path& from, const fs::path& to) override {
    return copy_file_unsynced(from, to);
  }

  OsResult<void> flush_tree(const fs::path& folder) override { return native::flush_tree(folder); }

  OsResult<std::vector<DirEntry>> list(const fs::path& folder) override {
    return named(folder, native::list(folder));
  }

  OsResult<std::string> read(const fs::path& path) override { return read_file(path); }

  OsResult<void> replace(const fs::path& target, const fs::path& temp,
                         std::string_view text) override {
    return replace_file(target, temp, text);
  }

  OsResult<std::unique_ptr<InFile>> open(const fs::path& path) override {
    auto file = RandomAccessFile::open(path);
    if (!file) return std::unexpected(std::move(file).error().at(path));
    return std::make_unique<RealInFile>(std::move(*file));
  }

  OsResult<std::unique_ptr<InFile>> open_pinned(const fs::path& path) override {
    auto file = RandomAccessFile::open(path, true);
    if (!file) return std::unexpected(std::move(file).error().at(path));
    return std::make_unique<RealInFile>(std::move(*file));
  }

  OsResult<std::unique_ptr<OutFile>> create(const fs::path& path) override {
    return wrap(File::create(path));
  }

  OsResult<std::unique_ptr<OutFile>> create_new(const fs::path& path) override {
    return wrap(File::create_new(path));
  }

  OsResult<void> touch(const fs::path& path, std::chrono::system_clock::time_point time) override {
    return touch_file(path, time);
  }

  OsResult<Space> free_space(const fs::path& path) override {
    return named(path, native::free_space(path));
  }

  OsResult<std::vector<LeftOut>> copy_tree(const fs::path& from, const fs::path& to) override {
    return native::copy_tree(from, to);
  }
};

}  // namespace

OsResult<std::unique_ptr<InFile>> FileOps::open_pinned(const fs::path& path) { return open(path); }

namespace {

// copy_tree's walk over one entry; `listed` is what the folder's listing said it is (Missing for
// the top, which no listing named).
OsResult<void> copy_entry(FileOps& ops, const fs::path& from, const fs::path& to, Kind listed,
                          std::vector<LeftOut>& left_out) {
  // Looks at the entry afresh instead of relying on the listing, which may be out of date by the
  // time the walk gets here.
  auto status = ops.status(from);
  if (!status) {
    // A folder on the way swapped for a link since it was listed.
    if (listed != Kind::Missing && !status.error().not_found) {
      left_out.push_back({from, status.error().text});
      return {};
    }
    return std::unexpected(status.error().at(from));
  }
  const Kind kind = status->kind;
  // Tested before the comparison with `listed`, so an entry listed as a file that has become a
  // link is reported as "is a link" and not as "is no longer a file".
  if (kind == Kind::Link) {
    left_out.push_back({from, "is a link"});
    return {};
  }
  // The top skips this check, having no listing to differ from. Below it, a vanished entry is "is
  // gone" whatever it was listed as; one listed as a folder that is now a file gives "is no longer
  // a folder".
  if (listed != Kind::Missing && kind != listed) {
    left_out.push_back({from, kind == Kind::Missing    ? "is gone"
                              : listed == Kind::Folder ? "is no longer a folder"
                                                       : "is no longer a file"});
    return {};
  }
  if (kind == Kind::Folder) {
    // Made before the listing is read, so that an empty folder is copied too. A folder that then
    // cannot be listed is left out, but the one made at `to` stays.
    if (auto made = ops.create_directories(to); !made) {
      return std::unexpected(made.error().at(to));
    }
    auto entries = ops.list(from);
    if (!entries) {
      // The same failure counts differently by depth: below the top it costs one entry, at the top
      // there is nothing to copy and the call fails.
      if (listed != Kind::Missing) {
        left_out.push_back({from, entries.error().not_found ? "is gone" : entries.error().text});
        return {};
      }
      return std::unexpected(entries.error().at(from));
    }
    for (const DirEntry& entry : *entries) {
      // A listed link is left out here without a second look, so no status or copy is ever asked
      // of it.
      if (entry.kind == Kind::Link) {
        left_out.push_back({entry.path, "is a link"});
        continue;
      }
      // Only the last element is joined to `to`: entry.path is a full path, and joining an
      // absolute path with / would replace `to` altogether. The listed kind goes along, so the
      // next level can tell a changed entry from the top. A failure ends the loop at once, with
      // later entries untouched.
      TRY(copy_entry(ops, entry.path, to / entry.path.filename(), entry.kind, left_out));
    }
    return {};
  }
  // A file, or nothing at the top: the copy says what is missing.
  auto copied = ops.copy(from, to);
  // The path in the error tells the sides apart: copy names `from` when reading failed and `to`
  // otherwise, so a full disk at the destination is not taken for a source that went away.
  if (!copied && listed != Kind::Missing && copied.error().path == from) {
    // The source went away, or became a link, between the look and the copy.
    auto now = ops.status(from);
    // If the source is still a file, its disappearance does not explain the failure, and the
    // copy's own error is returned below.
    if (!now || now->kind != Kind::File) {
      left_out.push_back({from, !now                         ? now.error().text
                                : now->kind == Kind::Missing ? "is gone"
                                : now->kind == Kind::Link    ? "is a link"
                                                             : "is no longer a file"});
      return {};
    }
  }
  return copied;
}

}  // namespace

OsResult<std::vector<LeftOut>> FileOps::copy_tree(const fs::path& from, const fs::path& to) {
  std::vector<LeftOut> left_out;
  // Kind::Missing marks the top of the walk. When this fails the caller gets the error alone,
  // without the entries left out so far.
  TRY(copy_entry(*this, from, to, Kind::Missing, left_out));
  return left_out;
}

// Unlike is_file and is_folder, this passes a failed look on, so a caller can tell "not there"
// from "could not be asked".
OsResult<bool> FileOps::exists(const fs::path& path) {
  auto st = status(path);
  if (!st) return std::unexpected(std::move(st).error());
  return st->kind != Kind::Missing;
}

bool FileOps::is_file(const fs::path& path) {
  auto st = status(path);
  return st && st->kind == Kind::File;
}

bool FileOps::is_folder(const fs::path& path) {
  auto st = status(path);
  return st && st->kind == Kind::Folder;
}

// One instance for the whole process, built on the first call; the language makes that safe when
// two threads arrive together.
FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

// 1,572,864 bytes are "2 MB" rounded up and "1 MB" rounded down; an exact multiple reads the same
// either way, and 0 stays "0 MB".
std::string megabytes(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t MB = 1024 * 1024;
  std::uint64_t whole = bytes / MB;
  if (round_up && bytes % MB != 0) ++whole;
  return fmt::format("{} MB", whole);
}

Result<void> check_free_space(FileOps& ops, const fs::path& at, std::uint64_t bytes) {
  // A folder not made yet lies on the volume of the nearest folder above it that is there.
  fs::path existing = at;
  // Drops one element a turn until something is there or only a root is left: "C:\a\b", "C:\a",
  // "C:\". A status that fails moves up just as a missing folder does.
  while (existing.has_relative_path()) {
    auto st = ops.status(existing);
    if (st && st->kind != Kind::Missing) break;
    existing = existing.parent_path();
  }
  // A relative path with no existing folder in it, such as "a/b", runs down to an empty path; the
  // current folder stands in for it.
  if (existing.empty()) existing = ".";
  auto space = ops.free_space(existing);
  if (!space) return fail(space.error());
  // Saturating: a size near the type's end needs more than any volume has.
  const std::uint64_t needed =
      bytes > UINT64_MAX - RESERVE_BYTES ? UINT64_MAX : bytes + RESERVE_BYTES;
  // Equality passes, as it leaves exactly the reserve. For 10 MB the need is 1034 MB; with one
  // byte less than that free, the message says 1034 MB needed, 1033 MB free.
  if (needed <= space->free) return {};
  return fail(fmt::format("not enough free space on {}: {} needed, {} free", space->volume,
                          megabytes(needed, true), megabytes(space->free, false)));
}

Result<void> read_pieces(InFile& file, Reading reading, const fs::path& path,
                         std::size_t piece_size,
                         const std::function<Result<void>(std::string_view)>& take) {
  // At least one byte, because a read into an empty buffer returns 0, which the loop would take
  // for the end of the file.
  std::vector<char> buffer(std::max<std::size_t>(piece_size, 1));
  for (std::uint64_t at = 0;;) {
    auto n = reading == Reading::Onward ? file.read(buffer) : file.read_at(at, buffer);
    if (!n) return fail(n.error().at(path));
    // Zero bytes mark the end, a short piece does not: 100,000 bytes in pieces of 65,536 come as
    // 65,536, then 34,464, then 0.
    if (*n == 0) return {};
    // The view points into the buffer the next read overwrites, so `take` must copy whatever it
    // wants to keep.
    TRY(take(std::string_view(buffer.data(), *n)));
    at += *n;
  }
}

namespace {

Result<std::string> digest_of(InFile& file, Reading reading, const fs::path& path) {
  Sha256 sha;
  // Hashing piece by piece keeps memory use the same for a file of any size. The callback always
  // succeeds, so a failure here comes from reading.
  TRY(read_pieces(file, reading, path, 65536, [&sha](std::string_view piece) -> Result<void> {
    sha.update(piece);
    return {};
  }));
  return hex(sha.finish());
}

}  // namespace

Result<std::string> sha256_of(InFile& file, const fs::path& path) {
  return digest_of(file, Reading::FromTheStart, path);
}

Result<std::string> sha256_of(FileOps& ops, const fs::path& path) {
  auto file = TRY(ops.open(path));
  // A file just opened stands at its first byte, so reading onward covers all of it.
  return digest_of(*file, Reading::Onward, path);
}

Result<void> write_whole(FileOps& ops, const fs::path& path, std::string_view bytes) {
  auto file = ops.create(path);
  if (!file) return fail(file.error());
  auto written = (*file)->write(bytes);
  // Each step runs only if the one before succeeded, so `written` ends up holding the first
  // failure. Unlike replace_through, a failure here leaves the partly written file at `path`.
  if (written) written = (*file)->sync();
  if (written) written = (*file)->close();
  if (!written) return fail(written.error().at(path).message());
  return {};
}

OsResult<void> replace_through(FileOps& ops, const fs::path& target, const fs::path& temp,
                               std::string_view text) {
  auto file = ops.create(temp);
  // Nothing of ours is at `temp` yet: whatever stands there is left alone.
  if (!file) return std::unexpected(file.error().at(temp));
  auto written = (*file)->write(text);
  // Flushed and closed before the rename, so that the target's name is not given to content that
  // has yet to reach the disk.
  if (written) written = (*file)->sync();
  if (written) written = (*file)->close();
  OsError failure;
  if (!written) {
    (void)(*file)->close();
    failure = written.error().at(temp);
  } else {
    auto renamed = ops.rename(temp, target);
    if (renamed) return {};
    failure = renamed.error().at(target);
  }
  // The handle is dropped before the removal, since Windows may refuse to delete a file that is
  // still open. The outcome of the removal is ignored, so the caller sees the failure that led
  // here.
  file->reset();
  (void)ops.remove(temp);
  return std::unexpected(std::move(failure));
}

}  // namespace kestrun::files
