// Installing uv: uv.exe, uvw.exe and uvx.exe from the release archive into the uv folder, each
// swapped in with the previous program kept beside it.
#pragma once

#include "deploy/context.h"
#include "deploy/plan.h"
#include "util/expected.h"

namespace kestrun::deploy {

// The programs, in the order they are installed; only the first must be in the archive.
inline constexpr std::array<std::string_view, 3> UV_PROGRAMS = {"uv.exe", "uvw.exe", "uvx.exe"};

// Installs the uv plan's downloaded archive; a plan without a file does nothing. On failure the
// programs swapped in so far stay (each swap is whole) and the staging folder is left as it is.
Result<void> install_uv(RunContext& ctx, const Plan& plan);

}  // namespace kestrun::deploy
