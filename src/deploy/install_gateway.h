// Installing the payment gateway: the program, gateway.toml, terminal ids, shortcuts and the
// firewall rule. Runs on every run that finds a gateway on the till.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "deploy/context.h"
#include "deploy/plan.h"
#include "platform/process.h"
#include "util/expected.h"

namespace kestrun::deploy {

// How long the gateway's probe may take to name the terminals.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{90};

// Installs or refreshes the gateway of this plan: with a download it swaps the program into its
// folder under Program Files (from the older place too, whose program it then removes); a
// gateway already on the till gets its configuration completed, its terminal ids probed, its
// shortcuts and its firewall rule, both naming that program with --dir naming the data folder.
// gateway.toml is written whole only when there is none (and --terminal names the terminal),
// and otherwise only ever completed. On success the step's notes are appended to the plan's
// entry and the data folder's place is recorded in the state (gateway/layout.h: a later run
// keeps it); on failure only the error comes back and what was done stays done. A plan with
// neither a download nor a gateway on the till does nothing.
Result<void> install_gateway(RunContext& ctx, RunState& run, Plan& plan);

// What the gateway step fails for with nothing changed: no gateway.toml and no --terminal.
inline constexpr std::string_view NO_CONFIG_NO_TERMINAL =
    "no gateway.toml yet: pass --terminal <address of this till's card terminal>; nothing "
    "guessed, nothing installed";

// What a real run's gateway step would fail for before it changes anything, read without
// changing anything (for a dry run): the gateway's place in doubt, a gateway.toml that cannot be
// read, a --terminal that is no address, or no gateway.toml and no --terminal. Nothing for a plan
// whose step would not run (no release to install and no gateway on the till).
Result<void> gateway_inputs(RunContext& ctx, const RunState& run, const Plan& plan);

// The probe: `program` with "--probe --dir <dir>", started in the program's own folder (never
// the data folder, which the till user may change), within PROBE_TIMEOUT.
platform::Cmd probe_cmd(const std::filesystem::path& program, const std::filesystem::path& dir);

}  // namespace kestrun::deploy
