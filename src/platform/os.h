// The two things the platform layer reads from the system directly, not through a tool.
#pragma once

#include <filesystem>
#include <optional>

#include "util/expected.h"

namespace kestrun::platform::os {

// The SystemRoot environment variable when it is set, non-empty and valid Unicode.
std::optional<std::filesystem::path> system_root();

// The hour of the local wall-clock time, 0 to 23.
Result<int> local_hour();

}  // namespace kestrun::platform::os
