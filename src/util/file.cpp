// Whole-file helpers over File.
#include "util/file.h"

#include <array>

namespace kestrun {

OsResult<std::string> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::array<char, 65536> buf;
  while (true) {
    auto n = file->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace kestrun
