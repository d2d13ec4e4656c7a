// Installing the payment gateway: the program, gateway.toml, terminal ids, shortcuts and the
// firewall rule. Runs on every run that finds a gateway on the till.
#pragma once

#include "deploy/context.h"
#include "deploy/plan.h"
#include "util/expected.h"

namespace kestrun::deploy {

// Installs or refreshes the gateway of this plan. On success the step's notes are appended to
// the plan's entry; on failure only the error comes back and what was done stays done.
Result<void> install_gateway(RunContext& ctx, const RunState& run, Plan& plan);

}  // namespace kestrun::deploy
