// A release prepared by day: its staging build (deploy/install_apps.cpp) made ahead of the night's
// run, and the record of what it was built from, by which a later run tells whether the build may
// still be swapped in as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.h"
#include "files/roots.h"
#include "util/expected.h"

namespace kestrun::deploy {

// The record's format; a record of any other is not used.
inline constexpr std::int64_t PREPARED_FORMAT = 1;
// The most of a record that is read: a real one is well under 2 KiB.
inline constexpr std::size_t MAX_PREPARED_RECORD = 64 * 1024;

// What a prepared build was built from, and what it was once built and checked. Each text is
// compared whole with what the run finds now (BuildFrom).
struct Prepared {
  std::string component;
  std::string version;
  // The artifact's SHA-256 as the manifest gave it (lower case), checked against the archive the
  // build was extracted from.
  std::string sha256;
  // The first line of `uv --version`: uv's version and build.
  std::string uv;
  // The Python found (python_found).
  std::string python;
  // How kestrun built and checked it: every uv run's and the check's command line and the
  // variables uv got (recipe). A kestrun that builds differently does not use the build.
  std::string recipe;
  // The staging folder once built and checked (tree_digest).
  std::string tree;
  // When the build was finished, seconds since 1970 (UTC).
  std::int64_t prepared_at = 0;

  bool operator==(const Prepared&) const = default;
};

// What the run finds now for a component's release, to compare with a record.
struct BuildFrom {
  std::string component;
  std::string version;
  std::string sha256;
  std::string uv;
  std::string recipe;
};

// Where the record of a component's prepared build is kept: "prepared\{component}.json" in the
// deploy folder, the administrators' alone.
std::filesystem::path prepared_file(const Roots& roots, std::string_view component);

// The record as one JSON object, members in their fixed order, and a newline.
std::string prepared_json(const Prepared& record);

// Reads a record: a JSON object with every member of prepared_json of its type, "format"
// PREPARED_FORMAT, a digest of 64 hex digits, no text empty but `python`. Anything else is an
// error saying what is wrong ("not JSON", "no text \"uv\"", ...), never a partial record.
Result<Prepared> parse_prepared(std::string_view text);

// Why a build with this record may not be used for `now`: the first of a different component,
// version, digest, uv or recipe, as a clause ("the manifest now names startup 1.6.0", ...).
// Nothing when everything matches (the digests compared in any letter case).
std::optional<std::string> stale_because(const Prepared& record, const BuildFrom& now);

// One text over the whole tree below `folder`: every entry's path relative to it (as UTF-8, "/"
// between names), sorted, with its kind, and for a file its size and SHA-256; a link is listed as
// a link, never followed. Any file changed, added, removed or cut short changes it. The error
// names the path that could not be read.
Result<std::string> tree_digest(files::FileOps& ops, const std::filesystem::path& folder);

// The Python a release's environment runs: `home` and `version_info` (else `version`) of
// ".venv/pyvenv.cfg" in `folder`, and the SHA-256 of "python.exe" in that home, so that a managed
// Python replaced or removed since reads differently: "{version} at {home} ({sha256})", with "-"
// for what is missing. Empty when the environment has no pyvenv.cfg. The error names a file that
// is there but cannot be read.
Result<std::string> python_found(files::FileOps& ops, const std::filesystem::path& folder);

// "{component} {version} prepared at {time}" with the time as the history writes times.
std::string prepared_line(const Prepared& record);
// The record's time as the history writes times ("2027-01-02T12:00:00Z").
std::string prepared_time(const Prepared& record);

// Reads the record of a component: nothing when there is none; the error when there is one that
// cannot be read or parsed ("{file}: {reason}").
Result<std::optional<Prepared>> load_prepared(files::FileOps& ops, const Roots& roots,
                                              std::string_view component);

// The records of the application components that read, in the components' order, for --status;
// one that does not read is left out.
std::vector<Prepared> prepared_records(files::FileOps& ops, const Roots& roots);

}  // namespace kestrun::deploy
