// What the platform layer reads from the system directly, not through a tool: the system folder,
// the local hour, and the code page console programs write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun::platform::os {

// The SystemRoot environment variable when it is set, non-empty and valid Unicode.
std::optional<std::filesystem::path> system_root();

// The hour of the local wall-clock time, 0 to 23.
Result<int> local_hour();

// The code page in which console programs this process starts write what is not UTF-8: its
// console's output code page; the system's OEM code page where this process has no console (the
// console a child is then given starts with it) or where the console's is UTF-8 (65001: a tool
// that writes the OEM code page all the same is then read in it). 0 where there is no such code
// page: the host build, or a system whose OEM code page is UTF-8 itself.
unsigned console_code_page();

// The bytes of a code page as UTF-8, through the system's own tables (MultiByteToWideChar); a
// byte the code page does not define becomes what the tables make of it. Code page 0 or 65001,
// and the host build, which has no tables, take the bytes as UTF-8 with each invalid sequence
// replaced by U+FFFD.
std::string from_code_page(std::string_view bytes, unsigned code_page);

}  // namespace kestrun::platform::os
