// A private key's file in kestrun-publish.exe: created new, never over an existing file; the
// folder's access rights (inherited by the file) decide who else may read it.
#include <system_error>

#include "publish/publish.h"

namespace kestrun::publish {

OsResult<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  auto file = File::create_new(path);
  if (!file) return std::unexpected(file.error());
  auto filled = file->write_all(text);
  if (filled) filled = file->sync();
  if (filled) filled = file->close();
  if (!filled) {
    (void)file->close();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(filled.error());
  }
  return {};
}

}  // namespace kestrun::publish
