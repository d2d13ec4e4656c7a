// Files through the operating system's own handles, so that every failure carries the system's
// error text and Windows files are opened with the sharing the tool promises others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrun {

// A failed operation on the system: its text ("Access is denied. (os error 5)"), the kinds of
// failure callers act on, the system's code (errno on POSIX, a Win32 error code on Windows; 0
// for a failure with no code, such as the in-memory files' own) and the path it is about. Every
// operation on a path names it (one on several paths names the one it failed on); only the
// reads and writes of a file already open leave it empty, for the caller to name.
struct OsError {
  std::string text;
  bool not_found = false;
  bool already_exists = false;
  long code = 0;
  std::filesystem::path path{};

  // The same failure about `where`, in place of any path it named.
  OsError at(const std::filesystem::path& where) const;
  // The one message of the failure: "{path}: {text}" with the path in its display form (UTF-8,
  // lossy where it is not valid), or the text alone when no path is named.
  std::string message() const;
  // The message, so that TRY passes an OsResult's error on from a function returning a Result.
  operator std::string() const { return message(); }
};

template <class T>
using OsResult = std::expected<T, OsError>;

// `result`, its error (if any) about `path` in place of any path it named: for an operation on
// `path` made of steps that do not name it.
template <class T>
OsResult<T> named(const std::filesystem::path& path, OsResult<T> result) {
  if (!result) result.error().path = path;
  return result;
}

// The error of the calling thread's last failed system call.
OsError last_os_error();

// The error of a system error code (errno on POSIX, a Win32 error code on Windows), with the
// code.
OsError os_error_of(long code);

// The text of an error code from std::filesystem or the system.
std::string error_text(const std::error_code& ec);

// An open file; closed when dropped.
class File {
 public:
  // Reading, sharing read, write and delete with others.
  static OsResult<File> open_read(const std::filesystem::path& path);
  // Writing: created, or emptied if it exists.
  static OsResult<File> create(const std::filesystem::path& path);
  // Writing: created only if nothing of that name exists (already_exists set otherwise).
  static OsResult<File> create_new(const std::filesystem::path& path);
  // On Windows the three resolve the path through handles from its volume's root, none through a
  // link (util/nt_win32.h): a link on the way, or at the path, fails with the code of a link the
  // system will not follow; a reparse point that is no link (a cloud placeholder, a compressed
  // file) is opened for its data. A file a link points to is never opened, created or emptied.

  // Takes over a handle (Windows) or descriptor (POSIX) opened for reading or writing.
  static File adopt(std::intptr_t handle) { return File(handle); }

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to buffer.size() bytes; 0 at the end of the file.
  OsResult<std::size_t> read(std::span<char> buffer);
  OsResult<void> write_all(std::string_view data);
  // Flushes the file's data to the disk.
  OsResult<void> sync();
  // Closes now; a failure to close is reported (buffered data may be lost). On Linux a file
  // this handle wrote 64 KiB or more to since its last sync has its write-back
  // started first, without waiting for it: the flush that makes it durable later (the swap's
  // flush of a release, one pass over the volume) then finds most of it on the disk already,
  // written while the run went on. Smaller files are left to that flush, which writes them
  // together; starting each on its own costs more than it saves.
  OsResult<void> close();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
  std::uint64_t unsynced_ = 0;  // bytes written since the last sync (counted on Linux only)
};

// The error of a std::filesystem call, with its code and kind.
OsError os_error(const std::error_code& ec);

// Renames `from` to `to`, replacing a file at `to`, within one volume, written through: when it
// returns the new name is on the disk, so that a power cut afterwards never brings the old one
// back (Windows: the source handle in the write-through mode, nt::rename; POSIX: an fsync of the
// folder renamed into, and of the one renamed from when it is another). A failure of that
// flush is reported with the rename made. On Windows the error is the system's own (a file held
// open by another program is a sharing violation there, which the C++ library's rename reports
// only as an input/output error), and the rename is made through handles: both folders held
// (nobody renames them meanwhile), `from` opened as itself (a link is moved as the link) and
// renamed by its handle; under Wine, where that handle would be what a link points to, a link is
// refused instead.
OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads the whole file.
OsResult<std::string> read_file(const std::filesystem::path& path);
// The file's first `max_bytes` bytes (all of a shorter one): a reader that refuses files over a
// limit asks for one byte more, and never holds more than that.
OsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Copies `from` to `to` (created, or emptied if it exists) and flushes the copy's data to the
// disk. The error names `from` when reading it failed and `to` otherwise; a failed copy may
// leave `to` partly written.
OsResult<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// The same without the flush: the copy reaches the disk when the system writes it back, or
// when the caller flushes it.
OsResult<void> copy_file_unsynced(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Writes `text` to `temp`, flushes and closes it, then renames it over `target` (written
// through, as rename_path), so that `target` is either its old self or the whole new text, also
// after a power cut. On failure `target` is untouched and
// a `temp` this call wrote is removed; the error names `temp` when writing it failed and
// `target` when the rename failed. On Windows `temp` is created relative to its held folder,
// kept from others' writes, renames and deletes while it is written, and renamed and (on
// failure) deleted through its own handle.
OsResult<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view text);

// Sets the file's last-write time through a handle of our own, opened sharing read, write and
// delete, so that another thread may rename or delete the file at that moment.
OsResult<void> touch_file(const std::filesystem::path& path,
                          std::chrono::system_clock::time_point time);

// The full paths of a folder's entries, in listing order. An error only when the folder cannot
// be opened for listing (on Windows a link at the folder's place or on the way is refused); an
// entry that cannot be read ends the listing with what was read.
OsResult<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

}  // namespace kestrun
