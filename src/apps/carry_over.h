// Carrying what a running application folder holds beyond a new release's own files into that
// release.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::apps {

// The one entry of a running release that is never carried over: its Python environment, which
// the new release builds for itself.
inline constexpr std::string_view VENV = ".venv";

// Copies every entry of `running` that `release` has nothing of the same name for, except
// ".venv", into `release` (FileOps::copy_tree), in listing order; nothing the release ships is
// replaced. A link, at the top or deeper, is never followed nor copied, and an entry that is no
// longer what its folder's listing said by the time it is copied (the till user may change their
// profile at any moment) is left out: the result holds one note for each entry left out, in the
// order met, "not carried over: {path} is a link" or "... is gone", "... is no longer a folder",
// "... is no longer a file". A `running` folder that is a link carries nothing over and says so
// in the same way; one that does not exist carries nothing over. The first other failure ends the
// step as "{entry}: {the system's text}", keeping what was copied so far; so does a `running`
// folder that exists but cannot be listed, before anything is copied, so that a user's files are
// never left behind unseen.
//
// Durability: the files are copied without waiting for the disk (FileOps::copy). The caller
// makes the release durable, carried files and all, in one pass (FileOps::flush_tree) before it
// renames the release into place: one flush after the last copy costs a fraction of one per
// file.
Result<std::vector<std::string>> carry_over(files::FileOps& ops,
                                            const std::filesystem::path& running,
                                            const std::filesystem::path& release);

// carry_over's copy (FileOps::copy_tree): a folder is made at `to` with its parents and filled
// entry by entry, recursively; a file is copied (FileOps::copy, not flushed), replacing a file
// already at `to`; what is left out (a link, an entry changed since its folder was listed) is
// added to `left_out`. The first failure is returned; what was copied stays.
OsResult<void> copy_tree(files::FileOps& ops, const std::filesystem::path& from,
                         const std::filesystem::path& to,
                         std::vector<std::filesystem::path>& left_out);

}  // namespace kestrun::apps
