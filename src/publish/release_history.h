// The releases a manifest has named, kept beside it ("{manifest}.history"), so that an edit can
// tell when it would publish other bytes under a version or a file that an earlier manifest
// named: a till that installed the version keeps the bytes it has, and one still working from the
// earlier manifest fails its download.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "util/expected.h"

namespace kestrun::publish {

// One release as a manifest named it.
struct Named {
  std::string component;  // a component (COMPONENTS), or DEPLOYER
  std::string version;
  std::string url;
  std::string sha256;
  std::string named;  // the generated_at of the edit that first wrote it, or of the manifest
};

// The history file beside a manifest file.
std::filesystem::path history_path(const std::filesystem::path& manifest);

// The releases of the history file, oldest first; none when there is no file. Refused: a file
// that cannot be read, or a line that is not one release ("{file}: line {n}: ...").
Result<std::vector<Named>> load_history(const std::filesystem::path& manifest);

// The history with every release of `m` it lacks added (dated `when`), written through
// "{file}.tmp" and a rename when anything was added.
Result<void> remember_releases(const std::filesystem::path& manifest, const manifest::Manifest& m,
                               const std::string& when);

// Why the release (`component` `version` at `url`, with `sha256`) must not be published, going by
// `known` (the history and what the manifest names now): the version was named with other bytes,
// or the file at `url` was. None when neither.
std::optional<std::string> republished(const std::vector<Named>& known,
                                       const std::filesystem::path& manifest,
                                       const std::string& component, const std::string& version,
                                       const std::string& url, const std::string& sha256);

// Every release `m` names, the deployer's first, as Named dated `when`.
std::vector<Named> releases_named(const manifest::Manifest& m, const std::string& when);

}  // namespace kestrun::publish
