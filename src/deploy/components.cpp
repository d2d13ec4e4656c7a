// The component table with each row's operations, and looking the components up by name.
#include "deploy/components.h"

#include <fmt/format.h>

#include "deploy/install_apps.h"
#include "deploy/install_gateway.h"
#include "deploy/install_uv.h"
#include "deploy/plan.h"
#include "deploy/pos_shortcuts.h"
#include "files/mem_file_ops.h"
#include "files/roots.h"
#include "gateway/layout.h"
#include "util/text.h"

namespace kestrun {

namespace {

using deploy::Plan;
using deploy::RunContext;
using deploy::RunState;

void furnish_uv(files::MemFileOps& model, const Roots& roots, const ComponentInfo&) {
  model.put(roots.uv(), "");
}

void furnish_gateway(files::MemFileOps& model, const Roots& roots, const ComponentInfo&) {
  // The model holds no gateway data, so the layout is the current place.
  if (auto layout = gateway::layout(model, roots)) model.put(layout->exe, "");
}

// One function serves both application rows, since self.folder picks the place: the startup row
// gets its pyproject.toml under roots.app("startup"), the bridge row under
// roots.app("scale_bridge").
void furnish_app(files::MemFileOps& model, const Roots& roots, const ComponentInfo& self) {
  model.put(roots.app(self.folder) / "pyproject.toml", "");
  // A row that needs a scale gets the scale folder as well, because a till without it counts as
  // having no scale.
  if (self.needs_scale) (void)model.create_directories(roots.scale_dir);
}

// Fits install_uv to the table's signature; the RunState goes unused. A failure is returned to the
// engine, which fails the plan with it.
Result<void> install_uv_row(RunContext& ctx, RunState&, Plan& plan) {
  return deploy::install_uv(ctx, plan);
}

// The unnamed bool is the table's new_bridge, which means nothing to the POS shortcuts.
Result<void> after_pos_swap(RunContext& ctx, const std::filesystem::path& live, bool,
                            std::vector<std::string>& notes) {
  return deploy::pos_shortcuts(ctx, live, notes);
}

// The programs each component runs as, stopped before an application swap or a reboot.
constexpr std::array<std::string_view, 3> UV_PROGRAMS = {"uvw.exe", "uv.exe", "python.exe"};
constexpr std::array<std::string_view, 1> POS_PROGRAMS = {"pos.exe"};
// Order within a list counts: rows are walked last to first, but each list front to back, so
// scale-bridge.exe is stopped before scale-bridge-main.exe, and both before pos.exe.
constexpr std::array<std::string_view, 2> BRIDGE_PROGRAMS = {"scale-bridge.exe",
                                                             "scale-bridge-main.exe"};
// What uv's release archive must hold (uvw.exe too where the POS shortcuts start it).
constexpr std::array<std::string_view, 1> UV_RELEASE = {"uv.exe"};

}  // namespace

// Fields a row leaves out keep the defaults of ComponentInfo, and a null install is what sends
// startup and bridge to install_apps. The designated names must follow the member order of the
// struct. The rows hold spans over the arrays above, so those need static storage.
constinit const std::array<ComponentInfo, 4> COMPONENTS = {{
    {.name = UV,
     .version_from_till = true,
     .checked = false,
     .installed = deploy::uv_installed,
     .install = install_uv_row,
     .furnish = furnish_uv,
     .release_programs = UV_RELEASE,
     .programs = UV_PROGRAMS},
    {.name = GATEWAY,
     .runs_after_reboot = true,
     .installed = deploy::gateway_installed,
     .install = deploy::install_gateway,
     .inputs = deploy::gateway_inputs,
     .furnish = furnish_gateway,
     .release_is_program = true},
    {.name = "startup",
     .folder = "startup",
     .installed = deploy::app_installed,
     .before_build = deploy::pos_launcher_if_linked,
     .after_swap = after_pos_swap,
     .furnish = furnish_app,
     .start_script = StartScript{"pos", "the POS shortcuts run it"},
     .starts_uvw = true,
     .programs = POS_PROGRAMS},
    {.name = "bridge",
     .folder = "scale_bridge",
     .needs_scale = true,
     .installed = deploy::app_installed,
     .after_swap = deploy::finish_bridge,
     .furnish = furnish_app,
     .start_script = StartScript{"scale-bridge", "the bridge is set up with uv run scale-bridge"},
     .programs = BRIDGE_PROGRAMS},
}};

// The match is exact, and the pointer leads into the table, so it is valid only as long as the
// table is.
const ComponentInfo* find_component(std::string_view name, std::span<const ComponentInfo> table) {
  for (const ComponentInfo& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const ComponentInfo& component_info(std::string_view name, std::span<const ComponentInfo> table) {
  const ComponentInfo* found = find_component(name, table);
  // The dereference below relies on control not coming back from here; names typed by a user go
  // through component() first.
  if (found == nullptr) invariant_broken("only the table's components are planned");
  return *found;
}

std::string component_names() {
  std::string out;
  for (const ComponentInfo& c : COMPONENTS) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

Result<std::string> component(std::string_view name) {
  if (find_component(name) != nullptr) return std::string(name);
  return fail(fmt::format("unknown component {}, known: {}", quoted_form(name), component_names()));
}

// For "uv, bridge" the first comma is at 2, giving "uv"; start becomes 3 and the rest, " bridge",
// is trimmed. An empty value or a trailing comma yields an empty piece, which no row matches, so
// the whole list fails. Duplicates are kept.
Result<std::vector<std::string>> component_list(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    names.push_back(TRY(component(trim(piece))));
    // Tested after the push, so that the piece behind the last comma is included.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace kestrun
