// The four components as data: each one's name, how it is installed (and so how its installed
// version is found), where an application lives, and what its planning and completion need to
// know. Everything that lists or tells the components apart reads this table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace kestrun {

// How a component is installed, and how its installed version is found:
// - Uv: uv.exe in its folder; the second word of `uv --version`.
// - Gateway: the gateway's program in its place (gateway/layout.h); the version the state
//   recorded.
// - App: a Python application in its folder under the till user's profile with a
//   pyproject.toml; the version the state recorded.
enum class ComponentKind { Uv, Gateway, App };

// An application's step after its swap: the point-of-sale shortcuts (deploy/pos_shortcuts.h), or
// the scale's data folder with the note for a new bridge.
enum class AppFinish { None, PosShortcuts, ScaleData };

struct ComponentInfo {
  std::string_view name;  // in the manifest, on the command line and in the report
  ComponentKind kind;
  std::string_view folder;  // an application's folder under the till user's profile
  // Not installed where the till has no scale (Roots::scale_dir), unless it already is.
  bool needs_scale = false;
  // A new program of it runs only from the till's next start, so a reboot that is not made
  // leaves a note on its entry.
  bool runs_after_reboot = false;
  AppFinish finish = AppFinish::None;
};

// In the tool's fixed order: the order of planning, installing and the report.
inline constexpr std::array<ComponentInfo, 4> COMPONENTS = {{
    {"uv", ComponentKind::Uv, "", false, false, AppFinish::None},
    {"gateway", ComponentKind::Gateway, "", false, true, AppFinish::None},
    {"startup", ComponentKind::App, "startup", false, false, AppFinish::PosShortcuts},
    {"bridge", ComponentKind::App, "scale_bridge", true, false, AppFinish::ScaleData},
}};

// The component of that name, or nothing.
const ComponentInfo* find_component(std::string_view name);

// The component of a name already known to be one of the four (a plan's, an entry's).
const ComponentInfo& component_info(std::string_view name);

// The one component installed this way: uv for Uv, the gateway for Gateway (not for App, which
// two components share).
const ComponentInfo& component_of(ComponentKind kind);

// "uv, gateway, startup, bridge": the names in order, for messages.
std::string component_names();

// The name as an owned text when it is one of the four components, else the error message.
Result<std::string> component(std::string_view name);

// "a,b": component names separated by commas (spaces around each allowed), each checked.
Result<std::vector<std::string>> component_list(std::string_view value);

}  // namespace kestrun
