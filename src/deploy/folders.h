// The till's folders kestrun trusts or grants on, made and locked down with every link on the way
// refused, so that no right and no file of kestrun's lands in another tree.
#pragma once

#include <filesystem>

#include "deploy/context.h"
#include "files/roots.h"
#include "util/expected.h"

namespace kestrun::deploy {

// Locks down the maker's folder under ProgramData, then the deploy folder, then the Python
// folder, each refused when it or a folder on the way to it is a link (files::refuse_links). The
// maker's folder is readable by local users and keeps what lies below it (the gateway's data
// folder keeps the till user's grant); the deploy folder is the administrators' alone and the
// Python folder the administrators' with local users reading (the applications run its Python),
// and below each of the two a link is removed and every entry inherits again
// (Platform::lock_down, Below::Inherit), so that whatever a user made there before kestrun's
// first run is the administrators' before anything of kestrun's goes in. Nothing is locked down
// after the first failure, which is returned as is.
Result<void> lock_down_deploy(Machine& seam, const Roots& roots);

// Locks the folder down (see Platform::lock_down) once neither it nor a folder on the way to it
// is a link.
Result<void> lock_down_checked(Machine& seam, const Roots& roots,
                               const std::filesystem::path& folder, bool users_read,
                               platform::Below below);

// Makes the folder with its parents when neither it nor a folder on the way is a link, and
// looks again once it is made. Errors: those of files::refuse_links, or "{folder}: {reason}"
// when it cannot be made.
Result<void> make_folder_checked(Machine& seam, const Roots& roots,
                                 const std::filesystem::path& folder);

}  // namespace kestrun::deploy
