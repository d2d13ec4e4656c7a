// Installing the Python applications (the point-of-sale app and the scale bridge): each new
// release built beside the running one, then swapped in with the previous one kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/context.h"
#include "deploy/plan.h"

namespace kestrun::deploy {

// The engine's second install pass over all plans: records or fails each application plan
// itself, and sets the run's needs_reboot and launchers when programs were stopped.
// A plan whose release was prepared by day (prepare_apps) and is still good is swapped in from
// that build, after uv's own offline check of it (`sync --check --offline`); one no longer good is
// thrown away and built again, with a note.
void install_apps(RunContext& ctx, RunState& run, std::vector<Plan>& plans);

// For a dry run: what a real run would fail an application's release for before anything is
// built, or nothing: no uv on the till to build it with (the real run fails starting it), or (for
// the point-of-sale app with a register to link) no uvw.exe for its shortcuts.
std::optional<std::string> app_inputs_missing(RunContext& ctx, const Plan& plan);

// The bridge's step after its swap (its row's after_swap): the scale's data folder, and for a
// bridge new to a till with a scale (`new_bridge`) the note on setting it up by hand.
Result<void> finish_bridge(RunContext& ctx, const std::filesystem::path& live, bool new_bridge,
                           std::vector<std::string>& notes);

// A --download-only run's pass over the application plans with a downloaded release: each is
// built and checked in its staging folder as install_apps builds it, every program it starts
// running below normal priority, and recorded with what it was built from (deploy/prepared.h);
// the plan's `prepared_at` says when. A build already prepared and still good is kept as it is.
// Nothing live is touched and no guard is asked. A build that fails fails its plan ("not
// prepared: ..."), leaving no staging folder. While uv itself is to be updated nothing is built
// (the night's run builds with the new uv), which the entries' notes say.
void prepare_apps(RunContext& ctx, std::vector<Plan>& plans);

}  // namespace kestrun::deploy
