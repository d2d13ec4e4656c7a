// Unpacking a ZIP archive into a folder.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::files {

// Unpacks every entry of the archive under `destination`, in the archive's order, and returns
// the full paths of the files written (folders are created but not listed). Existing files of
// the same names are replaced; nothing is emptied first. Stops at the first failure, leaving
// what was written so far: "{archive}: {reason}" for the archive and its entries (an entry
// whose name would leave the destination: "{archive}: unsafe entry {quoted name}"), and
// "{file}: {OS error}" when an output file cannot be created. Every entry's name is checked, and
// the destination's volume asked for room for the sizes the archive records (check_free_space),
// before anything is written.
Result<std::vector<std::filesystem::path>> extract(FileOps& ops,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);
// The same from an archive already open (`archive` names it in the messages), read through that
// one InFile alone: a caller that digested the archive through it extracts the very bytes it
// digested.
Result<std::vector<std::filesystem::path>> extract(FileOps& ops, std::unique_ptr<InFile> file,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

}  // namespace kestrun::files
