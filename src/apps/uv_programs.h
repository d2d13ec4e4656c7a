// What uv's Windows release archives hold, as the till and the publisher's check both need it.
#pragma once

#include <string_view>

namespace kestrun::apps {

// The uv whose Windows archives first hold uvw.exe, the launcher without a console window that
// the POS shortcuts start: uv's Cargo.toml gains [workspace.metadata.dist.binaries] with "uvw"
// for the Windows targets at 0.7.9 (0.7.8 and 0.5.1 ship uv.exe and uvx.exe alone). It is the
// oldest uv kestrun supports.
inline constexpr std::string_view FIRST_UV_WITH_UVW = "0.7.9";

}  // namespace kestrun::apps
