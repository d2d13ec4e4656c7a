// Installing the Python applications (the point-of-sale app and the scale bridge): each new
// release built beside the running one, then swapped in with the previous one kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "deploy/context.h"
#include "deploy/plan.h"

namespace kestrun::deploy {

// The engine's second install pass over all plans: records or fails each application plan
// itself, and sets the run's needs_reboot and launchers when programs were stopped.
void install_apps(RunContext& ctx, RunState& run, std::vector<Plan>& plans);

// For a dry run: what a real run would fail an application's release for before anything is
// built, or nothing: no uv on the till to build it with (the real run fails starting it), or (for
// the point-of-sale app with a register to link) no uvw.exe for its shortcuts.
std::optional<std::string> app_inputs_missing(RunContext& ctx, const Plan& plan);

}  // namespace kestrun::deploy
