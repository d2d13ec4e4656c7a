// The Python applications in the till user's profile: whether one is installed, the digest
// check of a delivered release, the till's register configurations and how their shortcuts are
// named.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.h"
#include "files/roots.h"
#include "util/expected.h"

namespace kestrun::apps {

// Whether users\wintec\{name}\pyproject.toml is a file; a folder of that name, or any error
// looking at it, reads as no.
bool present(files::FileOps& ops, std::string_view name, const Roots& roots);

// Hashes the file and compares it with the expected digest (ASCII case ignored): the file with
// the digest found. A mismatch is "{file}: sha256 is {found}, the manifest says {expected};
// nothing installed"; a hashing error comes back as it is.
Result<files::Digested> verify(files::FileOps& ops, const std::filesystem::path& file,
                               std::string_view sha256);
// The same over a file already open, read through that InFile (`file` names it).
Result<void> verify(files::InFile& in, const std::filesystem::path& file, std::string_view sha256);

// The text with every space made "_" and every "/" made "-"; nothing else changes. Shortcut and
// icon file names of a configuration are compared and formed in this shape.
std::string safe_name(std::string_view text);

// The first ".lnk" file (extension in any letter case) of the folder, in listing order, whose
// name without the extension reads as `name` once passed through safe_name. Nothing when there
// is none or the folder cannot be listed.
std::optional<std::filesystem::path> shortcut_for(files::FileOps& ops,
                                                  const std::filesystem::path& folder,
                                                  std::string_view name);

// The configuration names: the entries of the kassen folder whose extension is exactly "toml",
// without it, in listing order (neither sorted nor de-duplicated). A missing or unreadable
// folder gives none.
std::vector<std::string> kassen(files::FileOps& ops, const Roots& roots);

}  // namespace kestrun::apps
