// Whole-file helpers over File: reading and copying.
#include "util/file.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "util/path_error.h"

namespace kestrun {

namespace fs = std::filesystem;

OsError OsError::at(const fs::path& where) const {
  OsError out = *this;
  out.path = where;
  return out;
}

std::string OsError::message() const { return path.empty() ? text : path_error(path, text); }

OsError os_error(const std::error_code& ec) {
  OsError err{.text = error_text(ec), .code = ec.value()};
  err.not_found = ec == std::errc::no_such_file_or_directory;
  err.already_exists = ec == std::errc::file_exists;
  return err;
}

OsResult<std::string> read_file(const fs::path& path) {
  return read_file(path, std::numeric_limits<std::size_t>::max());
}

namespace {

OsResult<std::string> read_file_steps(const fs::path& path, std::size_t max_bytes) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(buf.size(), max_bytes - out.size());
    auto n = file->read(std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

OsResult<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  return named(path, read_file_steps(path, max_bytes));
}

namespace {

// Large enough that most of a till's files take one read and one write, and a large file few
// trips through the system; allocated per copy, never kept.
constexpr std::size_t COPY_CHUNK = 1024 * 1024;

// Ours rather than std::filesystem::copy_file: the mingw-w64 build of that call fails with
// "File exists" whenever the target exists, even with overwrite_existing, and it does not flush.
OsResult<void> copy_through(const fs::path& from, const fs::path& to, bool synced) {
  auto at = [](const fs::path& path, const OsError& error) {
    return std::unexpected(error.at(path));
  };
  auto in = File::open_read(from);
  if (!in) return at(from, in.error());
  auto out = File::create(to);
  if (!out) return at(to, out.error());
  std::unique_ptr<char[]> buf(new char[COPY_CHUNK]);
  while (true) {
    auto n = in->read(std::span<char>(buf.get(), COPY_CHUNK));
    if (!n) return at(from, n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::string_view(buf.get(), *n)); !w) return at(to, w.error());
  }
  if (synced) {
    if (auto done = out->sync(); !done) return at(to, done.error());
  }
  if (auto closed = out->close(); !closed) return at(to, closed.error());
  return {};
}

}  // namespace

OsResult<void> copy_file_synced(const fs::path& from, const fs::path& to) {
  return copy_through(from, to, true);
}

OsResult<void> copy_file_unsynced(const fs::path& from, const fs::path& to) {
  return copy_through(from, to, false);
}

}  // namespace kestrun
