// A reboot the till owes: a file in the deploy folder written before a run records an install
// that needs one, and removed once the reboot is scheduled, so that a run that dies in between
// leaves it for the next run to schedule.
#pragma once

#include <chrono>
#include <filesystem>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::state {

// Whether a reboot is owed: anything at the path counts (a file that cannot be parsed, too: the
// mark errs on the side of a reboot at night); nothing there, none.
Result<bool> reboot_owed(files::FileOps& ops, const std::filesystem::path& file);

// Writes {"since": seconds since 1970} (indented, with a final newline) through "{name}.tmp" and
// a rename, as installed.json is written.
Result<void> owe_reboot(files::FileOps& ops, const std::filesystem::path& file,
                        std::chrono::system_clock::time_point since);

// Removes the mark (a link there as a link); nothing there is no error.
Result<void> clear_reboot_owed(files::FileOps& ops, const std::filesystem::path& file);

}  // namespace kestrun::state
