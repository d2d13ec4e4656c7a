// The generated_at of the newest signed manifest this till accepted, kept in its own file in the
// deploy folder so that an older manifest is refused later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::state {

// The remembered time; nothing when the file does not exist. A file that cannot be read or is
// not {"generated_at": "..."} gives "{path}: {reason}; ..." saying how to start over.
Result<std::optional<std::string>> load_accepted(files::FileOps& ops,
                                                 const std::filesystem::path& file);

// Writes {"generated_at": "..."} (indented, with a final newline) through "{name}.tmp" and a
// rename, as installed.json is written.
Result<void> save_accepted(files::FileOps& ops, const std::filesystem::path& file,
                           std::string_view generated_at);

}  // namespace kestrun::state
