// Saving, rebooting and the report's last fields.
#include "deploy/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "deploy/components.h"
#include "deploy/guards.h"
#include "state/reboot_owed.h"
#include "util/console.h"
#include "util/text.h"

namespace kestrun::deploy {

std::vector<std::string_view> till_programs(std::span<const ComponentInfo> components) {
  std::vector<std::string_view> out;
  for (auto row = components.rbegin(); row != components.rend(); ++row) {
    out.insert(out.end(), row->programs.begin(), row->programs.end());
  }
  return out;
}

void stop_till_programs(platform::Platform& platform, std::span<const ComponentInfo> components) {
  for (std::string_view image : till_programs(components)) platform.kill(image);
}

namespace {

// What stops a reboot now: a payment in flight or doubt first, then the hours.
std::optional<std::string> reboot_objection(RunContext& ctx) {
  if (auto reason = payments_busy_text(ctx)) return reason;
  return business_hours(ctx);
}

}  // namespace

void finish(RunContext& ctx, RunState& run, Report& report) {
  if (!ctx.opts.dry_run) {
    run.state.site = run.site;
    if (auto saved = run.state.save(ctx.files, ctx.roots.state_file());
        !saved && !run.first_save_error) {
      run.first_save_error =
          fmt::format("{} not saved: {}", display(ctx.roots.state_file()), saved.error());
    }
  }
  report.reboot = "not needed";
  report.needs_reboot = run.needs_reboot;
  report.launchers = run.launchers;
  report.ok =
      std::ranges::none_of(report.components, [](const Entry& e) { return e.action == FAILED; });
  if (run.first_save_error) {
    report.ok = false;
    report.reboot = fmt::format("not scheduled: {}", *run.first_save_error);
    return;
  }
  if (!run.needs_reboot) return;
  if (ctx.opts.dry_run) {
    // Predicted: what the real run would do with this reboot.
    report.reboot = ctx.opts.no_reboot ? "needed" : std::string(REBOOT_PREDICTED);
    return;
  }
  if (ctx.opts.no_reboot) {
    report.reboot = "needed";
    for (Entry& e : report.components) {
      const bool changed = e.action == INSTALLED || e.action == UPDATED;
      if (changed && component_info(e.name, run.components).runs_after_reboot) {
        e.notes.emplace_back(GATEWAY_NEXT_START_NOTE);
      }
    }
    return;
  }
  // The guards before anything is stopped: a deferred reboot leaves the till's programs running.
  if (auto reason = reboot_objection(ctx)) {
    report.ok = false;
    report.reboot = fmt::format("deferred: {}", *reason);
    return;
  }
  if (run.launchers == LAUNCHERS_UNTOUCHED) {
    stop_till_programs(ctx.platform, run.components);
    run.launchers = LAUNCHERS_REBOOT;
    report.launchers = run.launchers;
  }
  if (auto scheduled = ctx.platform.schedule_reboot(REBOOT_DELAY_SECONDS); !scheduled) {
    report.ok = false;
    // The till's programs were stopped for the reboot (or for the applications' swap) and
    // nothing starts them again but a restart.
    report.reboot =
        fmt::format("failed: {}; the till's programs stay stopped until the till is restarted",
                    scheduled.error());
    return;
  }
  run.needs_reboot = false;
  report.needs_reboot = false;
  report.reboot = fmt::format("scheduled in {}s", REBOOT_DELAY_SECONDS);
  say(fmt::format("the till restarts in {} s; \"shutdown /a\" before then cancels it",
                  REBOOT_DELAY_SECONDS));
  // A mark left behind costs the till one more reboot at the next night's run, nothing else.
  if (!run.reboot_marked) return;
  if (auto cleared = state::clear_reboot_owed(ctx.files, ctx.roots.reboot_owed_file())) {
    run.reboot_marked = false;
  } else {
    report.reboot += fmt::format("; the owed-reboot mark stays: {}", cleared.error());
  }
}

}  // namespace kestrun::deploy
