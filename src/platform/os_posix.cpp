// SystemRoot, the local hour and (no) code pages on POSIX (the host build).
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/os.h"
#include "util/posix_error.h"
#include "util/text.h"

namespace kestrun::platform::os {

// Reads SystemRoot from the environment, treating unset, empty and invalid UTF-8 alike as absent,
// and takes the hour from the C library's local time.
std::optional<std::filesystem::path> system_root() {
  const char* value = std::getenv("SystemRoot");
  if (value == nullptr || *value == '\0' || !valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

Result<int> local_hour() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads share no static buffer.
  if (localtime_r(&now, &local) == nullptr) {
    return fail(fmt::format("local time: {}", posix_error(errno)));
  }
  return local.tm_hour;
}

// A POSIX system's programs write UTF-8; there are no code page tables here.
unsigned console_code_page() { return 0; }

std::string from_code_page(std::string_view bytes, unsigned) { return utf8_lossy(bytes); }

}  // namespace kestrun::platform::os
