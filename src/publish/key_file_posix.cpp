// A private key's file on the host: created with open(2) as mode 0600 in the same call, so that
// no moment exists in which others may open it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "publish/publish.h"

namespace kestrun::publish {

OsResult<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  auto failed = [&] {
    OsError error = last_os_error();
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(error));
  };
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failed();
  if (::close(fd) != 0) {
    OsError error = last_os_error();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace kestrun::publish
