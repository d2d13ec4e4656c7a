// Carrying a running release's extra files over into a new release.
#include "apps/carry_over.h"

#include <system_error>

#include "util/path_error.h"
#include "util/text.h"

namespace kestrun::apps {

namespace fs = std::filesystem;

OsResult<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_directory(from, ec)) {
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(os_error(ec));
    const std::vector<fs::path> entries = TRY(list_folder(from));
    for (const fs::path& entry : entries) TRY(copy_tree(entry, to / entry.filename()));
    return {};
  }
  // Through the system's own handles: the standard library's overwriting copy fails under
  // mingw when the target exists.
  if (auto copied = copy_file_synced(from, to); !copied) {
    return std::unexpected(std::move(copied).error().error);
  }
  return {};
}

Result<void> carry_over(const fs::path& running, const fs::path& release) {
  auto entries = list_folder(running);
  if (!entries) {
    std::error_code ec;
    const bool missing = entries.error().not_found || (!fs::exists(running, ec) && !ec);
    if (missing) return {};
    return fail(path_error(running, entries.error()));
  }
  for (const fs::path& entry : *entries) {
    const fs::path name = entry.filename();
    if (name == path_from_utf8(VENV)) continue;
    std::error_code ec;
    // Anything of that name in the release, even a dangling link, is the release's own.
    if (fs::exists(fs::symlink_status(release / name, ec))) continue;
    if (auto copied = copy_tree(entry, release / name); !copied) {
      return fail(path_error(entry, copied.error()));
    }
  }
  return {};
}

}  // namespace kestrun::apps
