// A FileOps that fails chosen operations on chosen paths and passes everything else on.
//
//   FaultyFileOps ops(mem);                               // over real_file_ops() when not given
//   ops.fail(Op::Rename, staging / "app");                 // every rename of that path
//   ops.fail_nth(Op::Write, download, 3, {"disk full"});   // only the third write to that file
//   ops.fail_after(Op::Create, folder / "x", 1);           // every create after the first
//
// A fault matches an operation's first path (rename, copy_synced and copy: `from`; replace:
// `target`; flush_tree: its folder), compared after lexically_normal(). An injected fault
// changes nothing: the call fails before it reaches the inner FileOps. An operation fails with
// the fault's OsError about the path it matched, as every operation names its path; a write,
// sync or close of an OutFile with the fault's OsError as it is, as an open file's do.
#pragma once

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_ops.h"

namespace kestrun::files {

class FaultyFileOps : public FileOpsWrapper {
 public:
  enum class Op {
    Status,
    // exists() asks status(): a fault on Exists fails status, is_file and is_folder too.
    Exists = Status,
    CreateDirectories,
    Remove,
    RemoveTree,
    Rename,
    CopySynced,
    Copy,
    Flush,
    List,
    Read,
    Replace,
    Open,
    OpenPinned,
    Create,
    CreateNew,
    Touch,
    FreeSpace,
    // Calls on an OutFile that this object's create or create_new made for the path (replace's
    // temp included), counted over every such OutFile of that path.
    Write,
    Sync,
    Close,
  };

  explicit FaultyFileOps(FileOps& inner = real_file_ops()) : FileOpsWrapper(inner) {}

  // From now on every `op` on `path` fails.
  void fail(Op op, const std::filesystem::path& path, std::string text = "injected fault") {
    fail(op, path, OsError{std::move(text)});
  }
  void fail(Op op, const std::filesystem::path& path, OsError error) {
    add(op, path, 0, UNLIMITED, std::move(error));
  }
  // The next `successes` calls of `op` on `path` pass; every one after them fails.
  void fail_after(Op op, const std::filesystem::path& path, int successes,
                  OsError error = {"injected fault"}) {
    add(op, path, successes, UNLIMITED, std::move(error));
  }
  // Only the n-th call of `op` on `path` from now on fails (n = 1: the next one).
  void fail_nth(Op op, const std::filesystem::path& path, int n,
                OsError error = {"injected fault"}) {
    add(op, path, n - 1, 1, std::move(error));
  }

  OsResult<Status> status(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Status, p)) return std::unexpected(f->at(p));
    return inner_.status(p);
  }
  OsResult<void> create_directories(const std::filesystem::path& p) override {
    if (auto f = fault(Op::CreateDirectories, p)) return std::unexpected(f->at(p));
    return inner_.create_directories(p);
  }
  OsResult<void> remove(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Remove, p)) return std::unexpected(f->at(p));
    return inner_.remove(p);
  }
  OsResult<void> remove_tree(const std::filesystem::path& p) override {
    if (auto f = fault(Op::RemoveTree, p)) return std::unexpected(f->at(p));
    return inner_.remove_tree(p);
  }
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (auto f = fault(Op::Rename, from)) return std::unexpected(f->at(from));
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const std::filesystem::path& from,
                             const std::filesystem::path& to) override {
    if (auto f = fault(Op::CopySynced, from)) {
      return std::unexpected(f->at(from));
    }
    return inner_.copy_synced(from, to);
  }
  OsResult<void> copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto f = fault(Op::Copy, from)) return std::unexpected(f->at(from));
    return inner_.copy(from, to);
  }
  OsResult<void> flush_tree(const std::filesystem::path& folder) override {
    if (auto f = fault(Op::Flush, folder)) return std::unexpected(f->at(folder));
    return inner_.flush_tree(folder);
  }
  OsResult<std::vector<DirEntry>> list(const std::filesystem::path& p) override {
    if (auto f = fault(Op::List, p)) return std::unexpected(f->at(p));
    return inner_.list(p);
  }
  OsResult<std::string> read(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Read, p)) return std::unexpected(f->at(p));
    return inner_.read(p);
  }
  // Made of this object's own create, write, sync, close, rename and remove (replace_through),
  // so that a fault on any of those steps for `temp` fails the replace at that step, with the
  // contract's clean-up.
  OsResult<void> replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view text) override {
    if (auto f = fault(Op::Replace, target)) {
      return std::unexpected(f->at(target));
    }
    return replace_through(*this, target, temp, text);
  }
  OsResult<std::unique_ptr<InFile>> open(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Open, p)) return std::unexpected(f->at(p));
    return inner_.open(p);
  }
  OsResult<std::unique_ptr<InFile>> open_pinned(const std::filesystem::path& p) override {
    if (auto f = fault(Op::OpenPinned, p)) return std::unexpected(f->at(p));
    return inner_.open_pinned(p);
  }
  OsResult<std::unique_ptr<OutFile>> create(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Create, p)) return std::unexpected(f->at(p));
    return watched(p, inner_.create(p));
  }
  OsResult<std::unique_ptr<OutFile>> create_new(const std::filesystem::path& p) override {
    if (auto f = fault(Op::CreateNew, p)) return std::unexpected(f->at(p));
    return watched(p, inner_.create_new(p));
  }
  OsResult<void> touch(const std::filesystem::path& p,
                       std::chrono::system_clock::time_point time) override {
    if (auto f = fault(Op::Touch, p)) return std::unexpected(f->at(p));
    return inner_.touch(p, time);
  }
  OsResult<Space> free_space(const std::filesystem::path& p) override {
    if (auto f = fault(Op::FreeSpace, p)) return std::unexpected(f->at(p));
    return inner_.free_space(p);
  }

 private:
  static constexpr int UNLIMITED = std::numeric_limits<int>::max();

  struct Fault {
    Op op;
    std::filesystem::path path;  // normal
    int passes;                  // matching calls still to pass
    int failures;                // matching calls still to fail after those
    OsError error;
  };

  // Passes writes on to the inner OutFile unless a fault on the file's path says otherwise. It
  // must not outlive the FaultyFileOps that made it.
  class WatchedOutFile final : public OutFile {
   public:
    WatchedOutFile(FaultyFileOps& owner, std::filesystem::path path, std::unique_ptr<OutFile> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    OsResult<void> write(std::string_view data) override {
      if (auto f = owner_.fault(Op::Write, path_)) return std::unexpected(std::move(*f));
      return inner_->write(data);
    }
    OsResult<void> sync() override {
      if (auto f = owner_.fault(Op::Sync, path_)) return std::unexpected(std::move(*f));
      return inner_->sync();
    }
    OsResult<void> close() override {
      if (auto f = owner_.fault(Op::Close, path_)) return std::unexpected(std::move(*f));
      return inner_->close();
    }

   private:
    FaultyFileOps& owner_;
    std::filesystem::path path_;
    std::unique_ptr<OutFile> inner_;
  };

  OsResult<std::unique_ptr<OutFile>> watched(const std::filesystem::path& p,
                                             OsResult<std::unique_ptr<OutFile>> file) {
    if (!file) return file;
    return std::make_unique<WatchedOutFile>(*this, p, std::move(*file));
  }

  // Normal and without a trailing separator, so that "a/./b/" matches "a/b".
  static std::filesystem::path normal(const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  }

  void add(Op op, const std::filesystem::path& path, int passes, int failures, OsError error) {
    std::lock_guard guard(mutex_);
    faults_.push_back({op, normal(path), passes, failures, std::move(error)});
  }

  // Counts the call against every fault it matches; the error of the first that fails it.
  std::optional<OsError> fault(Op op, const std::filesystem::path& p) {
    std::lock_guard guard(mutex_);
    std::filesystem::path path = normal(p);
    std::optional<OsError> out;
    for (Fault& f : faults_) {
      if (f.op != op || f.path != path || f.failures == 0) continue;
      if (f.passes > 0) {
        --f.passes;
        continue;
      }
      if (f.failures != UNLIMITED) --f.failures;
      if (!out) out = f.error;
    }
    return out;
  }

  std::mutex mutex_;  // the run's threads may call together
  std::vector<Fault> faults_;
};

}  // namespace kestrun::files
