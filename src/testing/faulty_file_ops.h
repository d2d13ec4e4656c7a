// A FileOps that fails chosen operations on chosen paths and passes everything else on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/file_ops.h"

namespace kestrun::files {

class FaultyFileOps : public FileOpsWrapper {
 public:
  enum class Op { Exists, CreateDirectories, Remove, Rename, CopySynced, List };

  explicit FaultyFileOps(FileOps& inner = real_file_ops()) : FileOpsWrapper(inner) {}

  // From now on `op` fails with `text` whenever its first path is `path`.
  void fail(Op op, const std::filesystem::path& path, std::string text = "injected fault") {
    faults_.push_back({op, path, std::move(text)});
  }

  OsResult<bool> exists(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Exists, p)) return std::unexpected(*f);
    return inner_.exists(p);
  }
  OsResult<void> create_directories(const std::filesystem::path& p) override {
    if (auto f = fault(Op::CreateDirectories, p)) return std::unexpected(*f);
    return inner_.create_directories(p);
  }
  OsResult<void> remove(const std::filesystem::path& p) override {
    if (auto f = fault(Op::Remove, p)) return std::unexpected(*f);
    return inner_.remove(p);
  }
  OsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (auto f = fault(Op::Rename, from)) return std::unexpected(*f);
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const std::filesystem::path& from,
                             const std::filesystem::path& to) override {
    if (auto f = fault(Op::CopySynced, from)) return std::unexpected(*f);
    return inner_.copy_synced(from, to);
  }
  OsResult<std::vector<std::filesystem::path>> list(const std::filesystem::path& p) override {
    if (auto f = fault(Op::List, p)) return std::unexpected(*f);
    return inner_.list(p);
  }

 private:
  struct Fault {
    Op op;
    std::filesystem::path path;
    std::string text;
  };

  std::optional<OsError> fault(Op op, const std::filesystem::path& p) const {
    for (const Fault& f : faults_) {
      if (f.op == op && f.path == p) return OsError{f.text};
    }
    return std::nullopt;
  }

  std::vector<Fault> faults_;
};

}  // namespace kestrun::files
