// The tool's own version and the manifest format it reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun {
inline constexpr std::string_view VERSION = "0.2.1";
inline constexpr std::uint32_t SCHEMA = 1;
inline constexpr std::string_view PROGRAM = "kestrun";
}  // namespace kestrun
