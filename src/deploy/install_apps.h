// Installing the Python applications (the point-of-sale app and the scale bridge): each new
// release built beside the running one, then swapped in with the previous one kept.
#pragma once

#include <vector>

#include "deploy/context.h"
#include "deploy/plan.h"

namespace kestrun::deploy {

// The engine's second install pass over all plans: records or fails each application plan
// itself, and sets the run's needs_reboot and launchers when programs were stopped.
void install_apps(RunContext& ctx, RunState& run, std::vector<Plan>& plans);

}  // namespace kestrun::deploy
