// The installed-state file: what kestrun installed on this till, read at the start of a run and
// written back after every install.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "util/expected.h"

namespace kestrun::state {

// One installed component.
struct Installed {
  std::string version;
  // The artifact's SHA-256 as the manifest gives it; copied, never recomputed here.
  std::string sha256;
  // Whole seconds since 1970-01-01 UTC when this record was written.
  std::uint64_t installed_at = 0;
  // The version installed before this one, if any.
  std::optional<std::string> previous;

  bool operator==(const Installed&) const = default;
};

// Which of the gateway's two data folders a till uses (gateway/layout.h), as the file names it.
inline constexpr std::string_view GATEWAY_CURRENT = "current";  // under ProgramData
inline constexpr std::string_view GATEWAY_OLDER = "older";      // in the till user's profile

// The whole file: the remembered site, the gateway's layout and one record per installed
// component.
struct State {
  std::optional<std::string> site;
  // GATEWAY_CURRENT or GATEWAY_OLDER once a gateway step has settled it (files written before
  // there was such a field have none); a later run keeps it.
  std::optional<std::string> gateway_layout;
  // Keyed by component name, kept in bytewise key order.
  std::map<std::string, Installed> components;

  bool operator==(const State&) const = default;

  // Reads `installed.json` at `file`. A missing file gives a fresh state. Any other read error,
  // bytes that are not UTF-8 included, gives "{path}: {reason}"; content that is not a valid
  // state gives "{path}: {reason}; delete it to reinstall everything", the reason naming the
  // field and the line and column. "gateway_layout" may be missing or null; any text but the
  // two words is invalid.
  static Result<State> load(files::FileOps& ops, const std::filesystem::path& file);

  // Writes the state to `file` through "{name}.tmp" beside it (flushed to the disk first) and
  // a rename over `file`, so the file is always either the old or the new state whole. The
  // folder is created if missing. On failure the message names the folder, the temporary file
  // or the target.
  Result<void> save(files::FileOps& ops, const std::filesystem::path& file) const;

  // Records an install of `version` of `component` at `now`, replacing its entry. `previous`
  // becomes the old version when it differs; installing the same version again keeps the old
  // entry's `previous`. The site is left alone. Saving is the caller's next step.
  void record(std::string_view component, std::string version, std::string sha256,
              std::chrono::system_clock::time_point now);

  // The file's bytes: indented JSON, two spaces per level, a newline after the closing brace;
  // "site" and "gateway_layout" (in this order, before "components") only when there is one.
  std::string to_json() const;
};

// Whole seconds since the Unix epoch, the fraction dropped; 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace kestrun::state
