// The real FileOps: std::filesystem and File, with the system's error texts.
#include "files/file_ops.h"

#include <memory>
#include <system_error>

namespace kestrun::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<OsError> os_error(const std::error_code& ec) {
  OsError err{error_text(ec)};
  err.not_found = ec == std::errc::no_such_file_or_directory;
  err.already_exists = ec == std::errc::file_exists;
  return std::unexpected(std::move(err));
}

class RealFileOps final : public FileOps {
 public:
  OsResult<bool> exists(const fs::path& path) override {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec && st.type() != fs::file_type::not_found) return os_error(ec);
    return fs::exists(st);
  }

  OsResult<void> create_directories(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return os_error(ec);
    return {};
  }

  OsResult<void> remove(const fs::path& path) override {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return os_error(ec);
    return {};
  }

  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return os_error(ec);
    return {};
  }

  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    auto in = File::open_read(from);
    if (!in) return std::unexpected(in.error());
    auto out = File::create(to);
    if (!out) return std::unexpected(out.error());
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    while (true) {
      auto n = in->read(std::span<char>(buf.get(), 64 * 1024));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      auto w = out->write_all(std::string_view(buf.get(), *n));
      if (!w) return w;
    }
    auto synced = out->sync();
    if (!synced) return synced;
    return out->close();
  }

  OsResult<std::vector<fs::path>> list(const fs::path& folder) override {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return os_error(ec);
    std::vector<fs::path> out;
    // A failed step ends the listing: what was read so far is what there is.
    for (; it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    return out;
  }
};

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

}  // namespace kestrun::files
