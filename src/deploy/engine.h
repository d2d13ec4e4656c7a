// The deployment engine: one run over the components, from the installed state to the
// report.
#pragma once

#include <expected>
#include <string_view>

#include "deploy/components.h"
#include "deploy/context.h"
#include "deploy/refusal.h"
#include "deploy/report.h"
#include "manifest/manifest.h"

namespace kestrun::deploy {

// Plans every chosen component, stops there for a dry run, asks the guards, downloads what
// changes, installs it and settles the reboot. A component's failure is its report entry; the
// run as a whole is refused (a Refusal) only before anything on the till has changed:
// an unusable installed.json (status 2) or a guard's objection (status 3). `components` is the
// table the run walks (a unit test hands in its own).
std::expected<Report, Refusal> run(RunContext& ctx, const manifest::Manifest& manifest,
                                   std::string_view manifest_location,
                                   std::span<const ComponentInfo> components = COMPONENTS);

}  // namespace kestrun::deploy
