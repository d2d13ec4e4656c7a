// The tool's own version and the manifest format it reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun {
// The running program's version text. Defined in version.cpp, a translation unit of its own, so
// that a test build can link the same core under another version (see src/CMakeLists.txt).
extern const std::string_view VERSION;
inline constexpr std::uint32_t SCHEMA = 1;
inline constexpr std::string_view PROGRAM = "kestrun";
}  // namespace kestrun
