// The file-system operations swap_in works through, behind an interface so that tests can make
// any one of them fail.
#pragma once

#include <filesystem>
#include <vector>

#include "util/file.h"

namespace kestrun::files {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Whether anything (file or folder) is at the path; an error only when looking fails.
  virtual OsResult<bool> exists(const std::filesystem::path& path) = 0;
  // The folder with every missing parent.
  virtual OsResult<void> create_directories(const std::filesystem::path& path) = 0;
  // Deletes a file or an empty folder; nothing there is no error.
  virtual OsResult<void> remove(const std::filesystem::path& path) = 0;
  virtual OsResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  // Copies `from` to `to` (created or emptied) and flushes the copy's data to the disk before
  // returning. The error is the system's text.
  virtual OsResult<void> copy_synced(const std::filesystem::path& from,
                                     const std::filesystem::path& to) = 0;
  // The full paths of the folder's entries that could be read.
  virtual OsResult<std::vector<std::filesystem::path>> list(const std::filesystem::path& folder) = 0;
};

// The operating system's own operations.
FileOps& real_file_ops();

// Forwards every operation to another FileOps; a test overrides the one it wants to change.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& inner) : inner_(inner) {}
  OsResult<bool> exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  OsResult<void> create_directories(const std::filesystem::path& path) override {
    return inner_.create_directories(path);
  }
  OsResult<void> remove(const std::filesystem::path& path) override { return inner_.remove(path); }
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const std::filesystem::path& from,
                             const std::filesystem::path& to) override {
    return inner_.copy_synced(from, to);
  }
  OsResult<std::vector<std::filesystem::path>> list(const std::filesystem::path& folder) override {
    return inner_.list(folder);
  }

 protected:
  FileOps& inner_;
};

}  // namespace kestrun::files
