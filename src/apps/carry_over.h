// Carrying what a running application folder holds beyond a new release's own files into that
// release.
#pragma once

#include <filesystem>
#include <string_view>

#include <string>
#include <vector>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::apps {

// The one entry of a running release that is never carried over: its Python environment, which
// the new release builds for itself.
inline constexpr std::string_view VENV = ".venv";

// Copies every entry of `running` that `release` has nothing of the same name for, except
// ".venv", into `release` (copy_tree), in listing order; nothing the release ships is replaced.
// A link, at the top or deeper, is never followed nor copied: the result holds one note for
// each, "not carried over: {path} is a link". A `running` folder that does not exist carries
// nothing over. The first failure ends the step as "{entry}: {the system's text}", keeping what
// was copied so far; so does a `running` folder that exists but cannot be listed, before
// anything is copied, so that a user's files are never left behind unseen.
//
// Durability: the files are copied without waiting for the disk (FileOps::copy). The caller
// makes the release durable, carried files and all, in one pass (FileOps::flush_tree) before it
// renames the release into place: one flush after the last copy costs a fraction of one per
// file.
Result<std::vector<std::string>> carry_over(files::FileOps& ops,
                                            const std::filesystem::path& running,
                                            const std::filesystem::path& release);

// carry_over's copy: a folder is made at `to` with its parents and filled entry by entry,
// recursively; a file is copied (FileOps::copy, not flushed), replacing a file already at `to`;
// a link is left out and added to `links`. The first failure is returned; what was copied
// stays.
OsResult<void> copy_tree(files::FileOps& ops, const std::filesystem::path& from,
                         const std::filesystem::path& to,
                         std::vector<std::filesystem::path>& links);

}  // namespace kestrun::apps
