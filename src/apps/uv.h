// Running uv.exe for an application folder, with the tool's fixed cache and Python folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/roots.h"
#include "platform/platform.h"
#include "util/expected.h"

namespace kestrun::apps {

// How long each of the engine's uv runs may take.
inline constexpr std::chrono::seconds UV_VENV_TIMEOUT{600};
inline constexpr std::chrono::seconds UV_SYNC_TIMEOUT{1200};

// The engine's two uv runs that build a release in its staging folder, both started there: the
// environment, relocatable, and the dependencies with the project and every workspace member
// installed as built wheels, never editable, so that nothing in the environment names the
// staging folder once it is renamed into the profile (apps/uv.cpp has uv's own word for it).
std::vector<std::string> venv_args();
std::vector<std::string> sync_args(const std::filesystem::path& folder);

// The variables every uv run gets on top of the tool's own environment, in this order:
// UV_CACHE_DIR, UV_PYTHON_INSTALL_DIR, UV_LINK_MODE, UV_PYTHON_PREFERENCE, UV_NO_PROGRESS,
// UV_NO_CONFIG.
std::vector<std::pair<std::string, std::string>> uv_env(const Roots& roots);

// The till's uv (Roots::uv) with the arguments, started in `folder` with uv_env, within
// `timeout`.
platform::Cmd uv_cmd(const Roots& roots, const std::filesystem::path& folder,
                     const std::vector<std::string>& args, std::chrono::seconds timeout);

// Runs uv_cmd through `platform`. An error of the run itself comes back unchanged; any exit but
// 0 (or the time-out) is "uv {first argument}: {why}".
Result<void> uv(platform::Platform& platform, const Roots& roots,
                const std::filesystem::path& folder, const std::vector<std::string>& args,
                std::chrono::seconds timeout);

}  // namespace kestrun::apps
