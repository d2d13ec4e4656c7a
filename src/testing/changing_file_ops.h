// A FileOps that changes the files under it once, at one call, the way another user changing
// their own folders at that moment would:
//
//   ChangingFileOps ops(mem);
//   ops.before(ChangingFileOps::Op::List, live / "logs", [&] { mem.remove_tree(live / "logs"); });
//   ... code under test works through `ops` ...
//   EXPECT_TRUE(ops.changed());
//
// The change runs on the inner FileOps just before the first call of that operation on that path
// (compared after lexically_normal()) is passed on; every call is passed on unchanged. Safe to
// call from two threads at once, as every FileOps: the first matching call, whichever thread makes
// it, makes the change.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "files/file_ops.h"

namespace kestrun::files {

class ChangingFileOps : public FileOpsWrapper {
 public:
  enum class Op { Status, List, Copy, Open, OpenPinned, Create };

  explicit ChangingFileOps(FileOps& inner) : FileOpsWrapper(inner) {}

  void before(Op op, const std::filesystem::path& path, std::function<void()> change) {
    std::lock_guard held(mutex_);
    op_ = op;
    path_ = path.lexically_normal();
    change_ = std::move(change);
    changed_ = false;
  }
  // Whether the change has been made.
  bool changed() const {
    std::lock_guard held(mutex_);
    return changed_;
  }

  OsResult<Status> status(const std::filesystem::path& path) override {
    at(Op::Status, path);
    return inner_.status(path);
  }
  OsResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override {
    at(Op::List, folder);
    return inner_.list(folder);
  }
  OsResult<void> copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    at(Op::Copy, from);
    return inner_.copy(from, to);
  }
  OsResult<std::unique_ptr<InFile>> open(const std::filesystem::path& path) override {
    at(Op::Open, path);
    return inner_.open(path);
  }
  OsResult<std::unique_ptr<InFile>> open_pinned(const std::filesystem::path& path) override {
    at(Op::OpenPinned, path);
    return inner_.open_pinned(path);
  }
  OsResult<std::unique_ptr<OutFile>> create(const std::filesystem::path& path) override {
    at(Op::Create, path);
    return inner_.create(path);
  }

 private:
  void at(Op op, const std::filesystem::path& path) {
    std::function<void()> change;
    {
      std::lock_guard held(mutex_);
      if (changed_ || !change_ || op != op_ || path.lexically_normal() != path_) return;
      changed_ = true;
      change = change_;
    }
    // Outside the lock: the change goes to the inner FileOps, and may take its time.
    change();
  }

  mutable std::mutex mutex_;
  Op op_ = Op::Status;
  std::filesystem::path path_;
  std::function<void()> change_;
  bool changed_ = false;
};

}  // namespace kestrun::files
