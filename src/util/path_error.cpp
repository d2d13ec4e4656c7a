// Messages of failed file operations.
#include "util/path_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun {

std::string path_error(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("{}: {}", display(path), reason);
}

}  // namespace kestrun
