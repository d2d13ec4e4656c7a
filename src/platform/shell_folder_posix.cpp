// A system without the Windows registry has no shell folders.
#include "platform/shell_folder.h"

namespace kestrun::platform {

std::optional<std::filesystem::path> shell_desktop(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace kestrun::platform
