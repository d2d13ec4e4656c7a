// Running uv.exe for an application folder, with the tool's fixed cache and Python folders and
// what the release's own files ask of uv (ARCHITECTURE.md, "uv as kestrun runs it").
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_ops.h"
#include "files/roots.h"
#include "platform/platform.h"
#include "util/expected.h"

namespace kestrun::apps {

// How long each of the engine's uv runs may take.
inline constexpr std::chrono::seconds UV_VENV_TIMEOUT{600};
inline constexpr std::chrono::seconds UV_SYNC_TIMEOUT{1200};

// The most of a release's .python-version that is read.
inline constexpr std::size_t MAX_VERSION_FILE = 64 * 1024;

// What a release's own files at its top ask of its uv runs; uv looks for each of them at the
// project's root only, and kestrun has uv discover none of them itself (uv_env).
struct UvProject {
  // uv.lock is there: the sync installs exactly what it locks (`sync --locked`).
  bool locked = false;
  // uv.toml, named as uv's one settings file (UV_CONFIG_FILE).
  std::optional<std::filesystem::path> config_file;
  // The Python the release asks for in .python-version (or .python-versions), passed as
  // UV_PYTHON.
  std::optional<std::string> python;

  bool operator==(const UvProject&) const = default;
};

// Reads the release in `folder`: whether uv.lock and uv.toml are files there, and the first
// request of .python-version (else .python-versions) as uv reads such a file (lines trimmed,
// blank ones and those starting with "#" skipped). A request that is not a Python version
// (python_version_request) is refused, as is a version file over MAX_VERSION_FILE bytes or not
// UTF-8, and any of these names that is there but is no file; each error names the file.
Result<UvProject> read_project(files::FileOps& ops, const std::filesystem::path& folder);

// Whether a request is one uv reads as a Python version whatever folder it runs in: "any",
// "default", an implementation's name (cpython, pypy, graalpy, or cp, pp, gp), or a version
// after an optional "python" or implementation prefix and "@": 3, 3.12, 312, 3.12.4, 3.13rc1,
// 3.13t, 3.13+freethreaded, or comparisons joined by "," (>=3.11,<3.14, ==3.12.*). uv takes any
// other request for a path to an interpreter, or the name of a program on PATH, and runs that
// even when it is told to use only the Pythons it manages.
bool python_version_request(std::string_view request);

// The engine's two uv runs that build a release in its staging folder, both started there: the
// environment, relocatable, and the dependencies with the project and every workspace member
// installed as built wheels, never editable, so that nothing in the environment names the
// staging folder once it is renamed into the profile (apps/uv.cpp has uv's own word for it);
// with "--locked" when the release has a uv.lock.
std::vector<std::string> venv_args();
std::vector<std::string> sync_args(const std::filesystem::path& folder, const UvProject& project);

// The arguments before the program's own that start an installed release from its live folder,
// as the till user does (the POS shortcuts, the bridge's setup): "run --no-sync --offline
// --no-config", the environment as kestrun built and checked it, nothing fetched, no settings
// file read.
std::vector<std::string> start_args();

// The variables every uv run gets on top of the tool's own environment, in this order:
// UV_CACHE_DIR, UV_PYTHON_INSTALL_DIR, UV_LINK_MODE, UV_PYTHON_PREFERENCE, UV_NO_PROGRESS,
// UV_NO_CONFIG.
std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots);
// Those, then UV_CONFIG_FILE and UV_PYTHON where the release has them.
std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots,
                                                        const UvProject& project);

// The till's uv (Roots::uv) with the arguments, started in `folder` with uv_env for the
// release, within `timeout`.
platform::Cmd uv_cmd(const Roots& roots, const std::filesystem::path& folder,
                     const UvProject& project, const std::vector<std::string>& args,
                     std::chrono::seconds timeout);

// Runs uv_cmd through `platform`. An error of the run itself comes back unchanged; any exit but
// 0 (or the time-out) is "uv {first argument}: {why}".
Result<void> uv(platform::Platform& platform, const Roots& roots,
                const std::filesystem::path& folder, const UvProject& project,
                const std::vector<std::string>& args, std::chrono::seconds timeout);

}  // namespace kestrun::apps
