// The Python applications in the till user's profile: whether one is installed, and the digest
// check of a delivered release.
#pragma once

#include <filesystem>
#include <string_view>

#include "files/roots.h"
#include "util/expected.h"

namespace kestrun::apps {

// The folder names of the two applications under the till user's profile.
inline constexpr std::string_view STARTUP = "startup";
inline constexpr std::string_view SCALE_BRIDGE = "scale_bridge";

struct App {
  // Whether users\wintec\{name}\pyproject.toml is a file; a folder of that name, or any error
  // looking at it, reads as no.
  static bool present(std::string_view name, const Roots& roots);
};

// Hashes the file and compares it with the expected digest (ASCII case ignored). A mismatch is
// "{file}: sha256 is {found}, the manifest says {expected}; nothing installed"; a hashing error
// comes back as it is.
Result<void> verify(const std::filesystem::path& file, std::string_view sha256);

}  // namespace kestrun::apps
