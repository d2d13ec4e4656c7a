// The real FileOps: std::filesystem and File, with the system's error texts.
#include "files/file_ops.h"

#include <system_error>

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<OsError> failed(const std::error_code& ec) { return std::unexpected(os_error(ec)); }

class RealFileOps final : public FileOps {
 public:
  OsResult<bool> exists(const fs::path& path) override {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec && st.type() != fs::file_type::not_found) return failed(ec);
    return fs::exists(st);
  }

  OsResult<void> create_directories(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return failed(ec);
    return {};
  }

  OsResult<void> remove(const fs::path& path) override {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return failed(ec);
    return {};
  }

  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    return rename_path(from, to);
  }

  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    auto copied = copy_file_synced(from, to);
    if (!copied) return std::unexpected(std::move(copied).error().error);
    return {};
  }

  OsResult<std::vector<fs::path>> list(const fs::path& folder) override {
    return list_folder(folder);
  }
};

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

}  // namespace kestrun::files
