// The message of a failed operation on one file or folder: "{path}: {reason}".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/file.h"

namespace kestrun {

// "{path}: {reason}", the path in its display form (UTF-8, lossy where it is not valid).
std::string path_error(const std::filesystem::path& path, std::string_view reason);
// "{path}: {the system's text}".
std::string path_error(const std::filesystem::path& path, const OsError& error);
// "{path}: {the error's text}" for a std::filesystem or system error code.
std::string path_error(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace kestrun
