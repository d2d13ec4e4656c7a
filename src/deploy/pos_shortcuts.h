// The point-of-sale application's desktop and autostart shortcuts, made after a new release of
// it has been swapped in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "deploy/context.h"
#include "util/expected.h"

namespace kestrun::deploy {

// Picks the till's configuration (--pos-name, else the only one in the kassen folder) and
// writes a shortcut starting the application in `app` (its live folder) with it through
// uvw.exe with apps::start_args (the environment as kestrun built it, nothing synced or
// fetched), into the desktop and then the autostart folder, rewriting a shortcut of that
// configuration already there. No name, or several to choose from, makes no shortcut and is no
// failure; a note says what to do. A --pos-name that names no configuration there (compared
// without case, as Windows compares file names) fails the step with "--pos-name {}: no such
// register; ..." listing the ones there are. Without uvw.exe in uv's folder (uv before 0.7.9) no
// shortcut is written and the step fails with "no shortcut made: {uvw.exe} is missing; ...", naming
// the first uv that has it. Notes are appended to `notes` as they arise; the first failure ends the
// step with its message.
Result<void> pos_shortcuts(RunContext& ctx, const std::filesystem::path& app,
                           std::vector<std::string>& notes);

// The launcher the POS shortcuts start, uvw.exe in uv's folder, or pos_shortcuts' failure when
// it is missing.
Result<std::filesystem::path> pos_launcher(RunContext& ctx);

// pos_shortcuts' failure for a missing launcher, asked before a new point-of-sale release is
// built: on a till whose configuration pos_shortcuts would link (--pos-name, or the one
// configuration there), a --pos-name of no register there, or a uv without uvw.exe, then fails the
// application while the running release is still untouched, instead of after its swap, night after
// night.
Result<void> pos_launcher_if_linked(RunContext& ctx);

}  // namespace kestrun::deploy
