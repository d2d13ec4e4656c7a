// What the till remembers for the operator between runs, beside installed.json in the deploy
// folder: the holds (a release kept on this till until it is released) and the releases that
// failed their check here (not built again until the manifest's release or the operator says
// so). Each is one JSON file written as installed.json is: through "{name}.tmp", flushed, then
// renamed over the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::state {

// A release held on this till by --hold.
struct Hold {
  std::string version;
  // Whole seconds since 1970-01-01 UTC when the hold was recorded.
  std::uint64_t since = 0;

  bool operator==(const Hold&) const = default;
};

// A release whose check failed on this till: the manifest's version and digest of it, when,
// and the check's message.
struct FailedCheck {
  std::string version;
  std::string sha256;
  std::uint64_t at = 0;
  std::string message;

  bool operator==(const FailedCheck&) const = default;
};

// Keyed by component name.
using Holds = std::map<std::string, Hold>;
using FailedChecks = std::map<std::string, FailedCheck>;

// A missing file is none. A file that cannot be read is "{path}: {reason}"; one that is not a
// valid record file is "{path}: {reason}; {what deleting it means}", the reason naming the field.
Result<Holds> load_holds(files::FileOps& ops, const std::filesystem::path& file);
Result<FailedChecks> load_failed_checks(files::FileOps& ops, const std::filesystem::path& file);

// Writes the records (indented JSON, keys in order, a final newline); an empty set removes the
// file, so that a till with none has none.
Result<void> save_holds(files::FileOps& ops, const std::filesystem::path& file, const Holds& holds);
Result<void> save_failed_checks(files::FileOps& ops, const std::filesystem::path& file,
                                const FailedChecks& failed);

// A record's time as the history and --status write times: "2026-12-16T14:05:09Z".
std::string record_time(std::uint64_t seconds);

}  // namespace kestrun::state
