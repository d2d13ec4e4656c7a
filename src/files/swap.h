// Installing one verified file in place of another by renames, keeping the previous file as
// "{destination}.old" and putting it back when the exchange fails half-way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "util/clock.h"
#include "util/expected.h"

namespace kestrun::files {

// What swap_in did.
enum class Swapped {
  Same = 0,      // the destination already had the expected digest; nothing was touched
  Added = 1,     // there was no destination; the new file is there now
  Replaced = 2,  // the previous file is "{destination}.old"; the new file is at the destination
};

// Installs `source` at `destination` when its SHA-256 is `sha256` (hex, any letter case):
// copied to "{destination}.new", flushed to disk, verified, then renamed into place. On failure
// the destination is as it was, except when putting the previous file back fails too, which
// the message says with where the previous file is. A source with the wrong digest changes
// nothing on disk.
Result<Swapped> swap_in(const std::filesystem::path& source,
                        const std::filesystem::path& destination, std::string_view sha256,
                        FileOps& ops, Clock& clock);
// The same for a source the caller digested in this run (see Digested), read once: the source is
// opened pinned (FileOps::open_pinned: nobody may change it while it is held) and copied through
// that handle, every byte digested on its way into the copy, and that digest is compared with
// `source.sha256` before the rename, so that only a copy of exactly the digested bytes takes the
// destination's name ("{destination}.new: the copy hashes to {found}, expected {sha256}; nothing
// installed" otherwise). A source that cannot be opened or read is "{source}: {reason}".
Result<Swapped> swap_in(const Digested& source, const std::filesystem::path& destination,
                        FileOps& ops, Clock& clock);

// "{path}.old": where a swap keeps the previous file or folder at `path` once it is replaced.
std::filesystem::path old_of(const std::filesystem::path& path);

// "{failure}; putting the previous {what} back failed too ({reason}), it is at {old}": an
// exchange that failed half-way and whose way back failed too, with where the previous one is.
std::string put_back_failed(std::string_view failure, std::string_view what,
                            std::string_view reason, const std::filesystem::path& old);

// The way back after `failure` left `old_of(live)` in place of `live`: renames it back and fails
// with "{failure}; the previous {live} is back", or put_back_failed's message (what: "one") when
// that rename fails too.
Result<void> put_back(FileOps& ops, const std::filesystem::path& live, std::string_view failure);

// Frees the name `old`: deletes it and its timestamped leftovers ("{old}" followed by digits),
// files or whole folders, a link in them removed as a link; when `old` cannot be deleted it is
// renamed to "{old}{seconds since 1970 on `clock`}" (a folder holding something that cannot be
// deleted, a file held open by another program, or a link the system cannot remove as a link).
Result<void> clear_old(const std::filesystem::path& old, FileOps& ops, Clock& clock);

}  // namespace kestrun::files
