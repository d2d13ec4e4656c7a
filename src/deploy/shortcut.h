// Writing a shortcut into a folder of the till user's without the shell following a link there.
#pragma once

#include "deploy/context.h"
#include "platform/powershell.h"
#include "util/expected.h"

namespace kestrun::deploy {

// Writes `shortcut` at its link. The shell writes a file by its path and follows every link on
// the way, and the till user may replace any folder of their profile at any moment, so it is not
// handed that path: it writes the shortcut into a folder of the deploy folder's, where only
// administrators may change anything ("shortcuts" among the staging folders, made with the link
// check, a file left there by an earlier run removed first), and the file is then moved to the
// link by a rename that follows no link (FileOps::rename, replacing a shortcut there), and its
// access rules are reset to those of the folder it is in (Platform::inherit), as a rename keeps
// the staging folder's, which the till user could not read; the emptied staging folder is
// removed. The shortcut's folder must be there.
// Errors: the platform's, "{link}: {reason}" when the move fails (the staged file is removed
// again).
Result<void> place_shortcut(RunContext& ctx, const platform::Shortcut& shortcut);

}  // namespace kestrun::deploy
