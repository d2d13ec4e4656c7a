// The components as data: each one's name, where an application lives, what its planning and
// completion need to know, and the operations that tell it apart (how its installed version is
// found, how it is installed, how a model till shows it, what its release file must be, which of
// the till's programs run it). Everything that lists or tells the components apart asks its row;
// only what is uv's or the gateway's own by nature (the applications are built with uv, the
// gateway's layout) names them (UV, GATEWAY).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace kestrun {

struct Roots;
namespace files {
class MemFileOps;
}
namespace state {
struct State;
}
namespace deploy {
struct RunContext;
struct RunState;
struct Plan;
}  // namespace deploy

struct ComponentInfo;

// What planning finds of a component on the till.
struct Found {
  // The version on the till, or absent when it is not installed.
  std::optional<std::string> version;
  // Its place is in doubt (the gateway's layout error): the component fails.
  std::optional<std::string> layout_error;
  // Installed, and its program still to be moved out of an older place by a download of its
  // release.
  bool moving = false;
};

// The script in [project.scripts] a till starts an application by, and for messages what runs
// it.
struct StartScript {
  std::string_view script;
  std::string_view runs_it;
};

struct ComponentInfo {
  std::string_view name{};  // in the manifest, on the command line and in the report
  // An application's folder under the till user's profile: a Python application with a
  // pyproject.toml, built with uv and swapped in by install_apps with the till's programs
  // stopped. Empty for a component installed on its own.
  std::string_view folder{};
  // Not installed where the till has no scale (Roots::scale_dir), unless it already is.
  bool needs_scale = false;
  // A new program of it runs only from the till's next start, so a reboot that is not made
  // leaves a note on its entry.
  bool runs_after_reboot = false;
  // Its installed version is told by the till itself, not by the state: found at the release's
  // version without a record, it is recorded (installed.json was lost).
  bool version_from_till = false;
  // A release's check runs once the release is in place (deploy/release_check.h).
  bool checked = true;

  // How its installed version is found.
  Found (*installed)(deploy::RunContext& ctx, const state::State& state,
                     const ComponentInfo& self) = nullptr;
  // Installs a downloaded release by itself, in the table's order before the applications; null
  // for an application (install_apps swaps them in together).
  Result<void> (*install)(deploy::RunContext& ctx, deploy::RunState& run,
                          deploy::Plan& plan) = nullptr;
  // What a dry run cannot go without, read without changing anything: the real run's failure for
  // a missing input, or nothing. Null when nothing of it is read before its install.
  Result<void> (*inputs)(deploy::RunContext& ctx, const deploy::RunState& run,
                         const deploy::Plan& plan) = nullptr;
  // Asked before an application's new release is built: a failure here fails it while the
  // running release is untouched. Null when nothing is asked.
  Result<void> (*before_build)(deploy::RunContext& ctx) = nullptr;
  // An application's step after its swap into `live`; `new_bridge` when the till has no record
  // of it and a scale. Null when there is none.
  Result<void> (*after_swap)(deploy::RunContext& ctx, const std::filesystem::path& live,
                             bool new_bridge, std::vector<std::string>& notes) = nullptr;
  // Makes a recorded component present in a model till (in memory) the way `installed` looks
  // for it.
  void (*furnish)(files::MemFileOps& model, const Roots& roots,
                  const ComponentInfo& self) = nullptr;

  // Its release file: a Windows program (checked for "MZ"), an archive that must hold these
  // programs, or else an application's project archive.
  bool release_is_program = false;
  std::span<const std::string_view> release_programs{};
  // The script an application is started by, which its release must declare.
  std::optional<StartScript> start_script{};
  // Its shortcuts start uvw.exe, so uv's release must hold it.
  bool starts_uvw = false;
  // The till's programs that run it, stopped before an application swap or a reboot: the rows'
  // lists from the last row to the first.
  std::span<const std::string_view> programs{};

  bool is_app() const { return !folder.empty(); }
};

// In the tool's fixed order: the order of planning, installing and the report.
extern const std::array<ComponentInfo, 4> COMPONENTS;

// uv by name: the applications are built with it, and their shortcuts start its uvw.exe.
inline constexpr std::string_view UV = "uv";
// The gateway by name: its place and layout are its own (gateway/layout.h).
inline constexpr std::string_view GATEWAY = "gateway";

// The component of that name in `table`, or nothing.
const ComponentInfo* find_component(std::string_view name,
                                    std::span<const ComponentInfo> table = COMPONENTS);

// The component of a name already known to be one of `table`'s (a plan's, an entry's).
const ComponentInfo& component_info(std::string_view name,
                                    std::span<const ComponentInfo> table = COMPONENTS);

// "uv, gateway, startup, bridge": the names in order, for messages.
std::string component_names();

// The name as an owned text when it is one of the components, else the error message.
Result<std::string> component(std::string_view name);

// "a,b": component names separated by commas (spaces around each allowed), each checked.
Result<std::vector<std::string>> component_list(std::string_view value);

}  // namespace kestrun
