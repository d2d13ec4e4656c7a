// The end of a run: the last save of the state, what becomes of a needed reboot, and the
// report's reboot, needs_reboot, launchers and ok.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "deploy/context.h"
#include "deploy/plan.h"
#include "deploy/report.h"

namespace kestrun::deploy {

inline constexpr std::uint32_t REBOOT_DELAY_SECONDS = 20;
// A dry run's reboot line when the real run would schedule one: the run's installs would need
// it (a release that requires one, an application swapped) or an earlier run owes it.
inline constexpr std::string_view REBOOT_PREDICTED = "would be scheduled";

// The words of the report's launchers.
inline constexpr std::string_view LAUNCHERS_UNTOUCHED = "untouched";
inline constexpr std::string_view LAUNCHERS_SWAPPED = "stopped: startup or bridge replaced";
inline constexpr std::string_view LAUNCHERS_REBOOT = "stopped: for the reboot";

inline constexpr std::string_view GATEWAY_NEXT_START_NOTE =
    "in effect when the gateway next starts (logon or reboot)";

// The till's programs that run the components, in the order they are stopped before an
// application swap or a reboot: each row's `programs`, from the last row to the first (the
// applications before the uv and Python that run them).
std::vector<std::string_view> till_programs(std::span<const ComponentInfo> components);

// Stops the till's programs (every image name of till_programs, in order).
void stop_till_programs(platform::Platform& platform, std::span<const ComponentInfo> components);

// Saves the state (not in a dry run), settles the reboot and fills the report's reboot,
// needs_reboot, launchers and ok. The report's components are already the plans' entries. A
// needed reboot (one this run's installs need, or one owed by an earlier run) is asked of the
// payment and business-hours guards before the till's programs are stopped, so a deferred reboot
// stops nothing; a scheduled one removes the owed mark, any other outcome keeps it.
void finish(RunContext& ctx, RunState& run, Report& report);

}  // namespace kestrun::deploy
