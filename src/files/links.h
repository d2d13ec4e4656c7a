// Refusing a till path that is, or runs through, a link before kestrun makes, locks down,
// grants on or writes into it.
#pragma once

#include <filesystem>

#include "files/file_ops.h"
#include "files/roots.h"
#include "util/expected.h"

namespace kestrun::files {

// Looks at each folder from the base folder of `roots` that holds `path` (Program Files,
// ProgramData, Users or the scale folder; the base itself is the system's) down to `path`
// itself, through the seam, which never follows a link. Missing parts pass: a caller that makes
// them checks again once they are made.
// Errors: "{part} is a link; refusing to use it" for the first link on the way; the seam's
// "{part}: {reason}" when a part cannot be looked at; "{path} is outside the till's folders"
// for a path under none of the bases.
Result<void> refuse_links(FileOps& ops, const Roots& roots, const std::filesystem::path& path);

}  // namespace kestrun::files
