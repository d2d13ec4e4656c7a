// The message of a failed operation on one file or folder: "{path}: {reason}".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrun {

// "{path}: {reason}", the path in its display form (UTF-8, lossy where it is not valid). A
// failure the system reported is an OsError, whose message() gives this form.
std::string path_error(const std::filesystem::path& path, std::string_view reason);

}  // namespace kestrun
