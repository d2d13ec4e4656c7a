// The phases of one deployment, in their fixed order.
#include "deploy/engine.h"

#include <fmt/format.h>

#include "deploy/completion.h"
#include "deploy/components.h"
#include "deploy/folders.h"
#include "deploy/guards.h"
#include "deploy/install_apps.h"
#include "deploy/install_gateway.h"
#include "deploy/install_uv.h"
#include "deploy/plan.h"
#include "fetch/fetch.h"
#include "state/reboot_owed.h"
#include "state/remembered.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::deploy {

namespace {

Refusal guarded(std::string reason, std::string_view refused) {
  return Refusal{EXIT_GUARDED, std::string(refused), fmt::format("{}; nothing touched", reason)};
}

// Phases 1 to 4: the state, the site and a plan per chosen component.
std::expected<std::vector<Plan>, Refusal> make_plans(RunContext& ctx,
                                                     const manifest::Manifest& manifest,
                                                     RunState& run) {
  auto loaded = state::State::load(ctx.files, ctx.roots.state_file());
  if (!loaded) return std::unexpected(Refusal{EXIT_REFUSED, std::nullopt, loaded.error()});
  run.state = std::move(*loaded);
  auto owed = state::reboot_owed(ctx.files, ctx.roots.reboot_owed_file());
  if (!owed) return std::unexpected(Refusal{EXIT_REFUSED, std::nullopt, owed.error()});
  run.needs_reboot = run.reboot_marked = *owed;
  auto holds = state::load_holds(ctx.files, ctx.roots.holds_file());
  if (!holds) return std::unexpected(Refusal{EXIT_REFUSED, std::nullopt, holds.error()});
  auto failed = state::load_failed_checks(ctx.files, ctx.roots.failed_checks_file());
  if (!failed) return std::unexpected(Refusal{EXIT_REFUSED, std::nullopt, failed.error()});
  run.held_before = std::move(*holds);
  run.holds = settle_holds(ctx.opts, manifest, run.held_before, ctx.clock.wall());
  run.failed_checks = std::move(*failed);
  run.site = ctx.opts.site ? ctx.opts.site : run.state.site;
  std::vector<Plan> plans;
  for (std::string_view name : chosen_components(ctx.opts, run.components)) {
    plans.push_back(plan_component(ctx, manifest, run, name, ctx.opts.only.has_value()));
  }
  return plans;
}

// Where a plan's artifact is kept in the cache.
std::filesystem::path cache_file(const RunContext& ctx, const Plan& plan) {
  const manifest::Artifact& artifact = *plan.artifact;
  return ctx.roots.cache(plan.entry.name, artifact.version) /
         path_from_utf8(artifact_file_name(artifact.url));
}

// The partial downloads of every version of a planned component's cache but the planned one,
// and in the planned one all but its own artifact's partial (a later run continues it). Only
// real folders are looked into and only files removed (fetch::remove_partials).
void remove_stale_partials(RunContext& ctx, const std::vector<Plan>& plans) {
  for (const Plan& plan : plans) {
    if (!plan.artifact) continue;
    const auto planned = ctx.roots.cache(plan.entry.name, plan.artifact->version);
    auto folders = ctx.files.list(ctx.roots.cache(plan.entry.name));
    if (!folders) continue;
    for (const files::DirEntry& folder : *folders) {
      if (folder.kind != files::Kind::Folder) continue;
      std::filesystem::path keep;
      if (folder.path == planned) {
        keep = fetch::partial_files(cache_file(ctx, plan), plan.artifact->sha256).file;
      }
      fetch::remove_partials(ctx.files, folder.path, keep);
    }
  }
}

// Phase 7: every changing plan's artifact into the cache; a failed download fails its plan.
// The downloads share the run's rate cap. A --download-only run's entries say whether each
// artifact was downloaded or found in the cache.
void download_all(RunContext& ctx, std::vector<Plan>& plans, std::string_view location) {
  std::optional<fetch::RateCap> cap;
  if (ctx.opts.max_rate) cap.emplace(ctx.clock, *ctx.opts.max_rate);
  for (Plan& plan : plans) {
    if (!plan.active() || !plan.changing()) continue;
    const manifest::Artifact& artifact = *plan.artifact;
    const auto destination = cache_file(ctx, plan);
    const std::string from = manifest::resolve(location, artifact.url);
    Activity activity(ctx.status, ctx.clock);
    auto progress = [&](const fetch::Received& got) {
      activity.update([&](std::chrono::steady_clock::duration took) {
        return download_text(plan.entry.name, artifact.version, got.bytes, got.resumed, got.total,
                             took, ctx.opts.max_rate);
      });
    };
    bool cached = false;
    auto fetched = [&]() -> Result<files::Digested> {
      TRY(fetch::check_scheme(from));
      // Each version's folder is a real folder of the deploy folder's, looked at again once made.
      TRY(make_folder_checked(ctx.machine, ctx.roots, destination.parent_path()));
      return fetch::download(ctx.files, ctx.network, from,
                             fetch::Content(artifact.sha256, artifact.size), destination, ctx.clock,
                             progress, cap ? &*cap : nullptr, &cached);
    }();
    if (fetched) {
      plan.file = std::move(fetched->path);
      plan.file_sha256 = std::move(fetched->sha256);
      if (ctx.opts.download_only) plan.entry.action = cached ? CACHED : DOWNLOADED;
    } else {
      plan.fail(std::move(fetched).error());
    }
  }
  remove_stale_partials(ctx, plans);
}

// Phase 8: before the first installer, once, if anything was downloaded.
std::optional<Refusal> second_guard(RunContext& ctx, const std::vector<Plan>& plans) {
  if (std::ranges::none_of(plans, [](const Plan& p) { return p.file.has_value(); })) {
    return std::nullopt;
  }
  if (auto payment = payments_busy(ctx)) {
    return guarded(fmt::format("{}; waited {}s", payment->message, ctx.opts.wait_idle.count()),
                   payment->reason);
  }
  if (auto hours = business_hours(ctx)) return guarded(std::move(*hours), "business_hours");
  return std::nullopt;
}

// Runs one installer step and records the outcome on the plan.
template <class Step>
void install(RunContext& ctx, RunState& run, Plan& plan, Step step) {
  if (!plan.active()) return;
  if (auto done = step(); !done) {
    plan.fail(std::move(done).error());
  } else if (plan.file) {
    record_install(ctx, run, plan);
  }
}

// A component whose version the till tells (uv) found at the chosen release's version, with no
// record of it (installed.json was lost or deleted): recorded as that release, so that the state
// and --status know it again. Its version is all it tells of itself, so the record takes the
// release's digest.
void record_found(RunContext& ctx, RunState& run, Plan& plan) {
  if (!plan.active() || plan.file || !plan.artifact) return;
  if (plan.entry.before != plan.artifact->version) return;
  if (run.state.components.contains(plan.entry.name)) return;
  run.state.record(plan.entry.name, plan.artifact->version, plan.artifact->sha256,
                   ctx.clock.wall());
  plan.entry.notes.push_back(
      fmt::format("found on this till without a record; recorded as {}", plan.artifact->version));
  if (auto saved = run.state.save(ctx.files, ctx.roots.state_file());
      !saved && !run.first_save_error) {
    run.first_save_error =
        fmt::format("{} not saved: {}", display(ctx.roots.state_file()), saved.error());
  }
}

// Phase 9: the components installed on their own (uv and the gateway), in order, then the
// Python applications together.
void install_all(RunContext& ctx, RunState& run, std::vector<Plan>& plans) {
  for (Plan& plan : plans) {
    const ComponentInfo& info = *plan.component;
    if (info.install == nullptr) continue;  // install_apps takes them together
    install(ctx, run, plan, [&] { return info.install(ctx, run, plan); });
    if (info.version_from_till) record_found(ctx, run, plan);
  }
  install_apps(ctx, run, plans);
}

// The holds the run leaves, once it goes ahead (not in a dry run): before anything is installed,
// so that a run that dies later leaves them recorded. A failed write counts as a failed save.
void save_holds(RunContext& ctx, RunState& run) {
  if (run.holds == run.held_before) return;
  const auto file = ctx.roots.holds_file();
  if (auto saved = state::save_holds(ctx.files, file, run.holds); !saved) {
    if (!run.first_save_error) {
      run.first_save_error = fmt::format("{} not saved: {}", display(file), saved.error());
    }
    return;
  }
  run.held_before = run.holds;
}

// A dry run fails what the real run would fail for inputs it lacks, read without changing
// anything: each component's `inputs` (the gateway's), and an application's uv and launcher
// where --only leaves out the uv the manifest has.
void fail_missing_inputs(RunContext& ctx, const manifest::Manifest& manifest, const RunState& run,
                         std::vector<Plan>& plans) {
  bool uv_installed = false;
  const bool uv_left_out =
      manifest.components.contains(std::string(UV)) &&
      std::ranges::none_of(plans, [](const Plan& p) { return p.entry.name == UV; });
  for (Plan& plan : plans) {
    if (!plan.active()) continue;
    const ComponentInfo& info = *plan.component;
    if (info.name == UV) uv_installed = plan.changing();
    if (info.inputs != nullptr) {
      if (auto inputs = info.inputs(ctx, run, plan); !inputs) plan.fail(std::move(inputs).error());
    }
    // Only where this run leaves out a uv the manifest has (--only): without one in the
    // manifest, kestrun-publish plan's model of a new till has no uv to show either.
    if (!plan.active() || !info.is_app() || !plan.changing() || uv_installed || !uv_left_out) {
      continue;
    }
    if (auto missing = app_inputs_missing(ctx, plan)) plan.fail(std::move(*missing));
  }
}

// The shop-hours refusal a real run now would meet (the first guard's), as a note of the dry run.
std::optional<std::string> hours_note(RunContext& ctx, const RunState& run,
                                      const std::vector<Plan>& plans) {
  const bool reboots = run.needs_reboot && !ctx.opts.no_reboot;
  if (!reboots &&
      std::ranges::none_of(plans, [](const Plan& p) { return p.active() && p.changing(); })) {
    return std::nullopt;
  }
  if (ctx.opts.force) return std::nullopt;
  // A clock that cannot be read says nothing of now (the model till of kestrun-publish plan has
  // none); the real run refuses on it with its own words.
  auto hour = ctx.platform.local_hour();
  if (!hour || *hour < OPENING_HOUR || *hour >= CLOSING_HOUR) return std::nullopt;
  return fmt::format("a real run now would be refused: shop hours, {:02}:00-{:02}:00", OPENING_HOUR,
                     CLOSING_HOUR);
}

bool reboot_predicted(const std::vector<Plan>& plans) {
  // What a real run would do: record_install asks for a reboot for a release that needs one, and
  // install_apps for any application it swaps (it stops the till's programs to do so).
  return std::ranges::any_of(plans, [](const Plan& p) {
    return p.active() && p.changing() && (p.reboot_flag || p.component->is_app());
  });
}

// What a --download-only run tells of the night's run that will install what it fetched and
// prepared: that the till's programs will be stopped, and the till rebooted.
std::vector<std::string> night_notes(const std::vector<Plan>& plans) {
  const bool stops = std::ranges::any_of(
      plans, [](const Plan& p) { return p.active() && p.changing() && p.component->is_app(); });
  if (stops) {
    return {
        "the night's run will stop the till's programs, swap the new releases in and reboot "
        "the till"};
  }
  if (reboot_predicted(plans)) return {"the night's run will reboot the till"};
  return {};
}

}  // namespace

std::expected<Report, Refusal> run(RunContext& ctx, const manifest::Manifest& manifest,
                                   std::string_view manifest_location,
                                   std::span<const ComponentInfo> components) {
  RunState run;
  run.components = components;
  std::optional<std::string> dry_notes;
  auto planned = make_plans(ctx, manifest, run);
  if (!planned) return std::unexpected(std::move(planned).error());
  std::vector<Plan>& plans = *planned;
  // A dry run wins over --download-only (the command line refuses the two together).
  const bool download_only = ctx.opts.download_only && !ctx.opts.dry_run;
  if (download_only) {
    // Only the cache and the staging folders change: no guard is asked and nothing is installed.
    download_all(ctx, plans, manifest_location);
    prepare_apps(ctx, plans);
  } else if (ctx.opts.dry_run) {
    fail_missing_inputs(ctx, manifest, run, plans);
    if (reboot_predicted(plans)) run.needs_reboot = true;
    dry_notes = hours_note(ctx, run, plans);
  } else {
    // A reboot an earlier run owes changes the till as much as an install does.
    const bool reboots = run.needs_reboot && !ctx.opts.no_reboot;
    const bool changes =
        std::ranges::any_of(plans, [](const Plan& p) { return p.active() && p.changing(); });
    if (reboots || changes) {
      if (auto hours =
              business_hours(ctx, changes ? HoursCause::Changes : HoursCause::OwedReboot)) {
        return std::unexpected(guarded(std::move(*hours), "business_hours"));
      }
    }
    download_all(ctx, plans, manifest_location);
    if (auto refused = second_guard(ctx, plans)) return std::unexpected(std::move(*refused));
    save_holds(ctx, run);
    install_all(ctx, run, plans);
  }
  Report report;
  report.deployer = std::string(VERSION);
  report.updated_from = ctx.opts.updated_from;
  report.manifest = manifest.generated_at;
  report.site = run.site;
  // A site no entry names pins nothing: a typo here would lose a staged roll-out's hold-back
  // without a word, so the run says so (and goes on, as the site may simply have no pins yet).
  if (run.site && !manifest.sites.contains(*run.site)) {
    report.notes.push_back(fmt::format("site {} has no pins in the manifest", *run.site));
  }
  if (dry_notes) report.notes.push_back(std::move(*dry_notes));
  report.dry_run = ctx.opts.dry_run;
  for (const auto& [name, hold] : run.holds) {
    report.holds.push_back(HeldRelease{name, hold.version, state::record_time(hold.since)});
  }
  if (download_only) {
    for (std::string& note : night_notes(plans)) report.notes.push_back(std::move(note));
  }
  for (Plan& plan : plans) {
    if (plan.prepared_at) report.prepared[plan.entry.name] = *plan.prepared_at;
    report.components.push_back(std::move(plan.entry));
  }
  if (download_only) {
    // Nothing was installed, so nothing is saved; a reboot an earlier run owes stays owed.
    report.reboot = run.needs_reboot ? "needed" : "not needed";
    report.needs_reboot = run.needs_reboot;
    report.launchers = run.launchers;
    report.ok =
        std::ranges::none_of(report.components, [](const Entry& e) { return e.action == FAILED; });
    return report;
  }
  finish(ctx, run, report);
  return report;
}

}  // namespace kestrun::deploy
