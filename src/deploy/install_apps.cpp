// The Python application installer: build and check every new release in staging, ask the guards
// once, stop the till's programs, then swap each release in with the running one kept as ".old".
#include "deploy/install_apps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "apps/app.h"
#include "apps/carry_over.h"
#include "apps/uv.h"
#include "deploy/completion.h"
#include "deploy/components.h"
#include "deploy/folders.h"
#include "deploy/guards.h"
#include "deploy/pos_shortcuts.h"
#include "deploy/release_check.h"
#include "files/extract.h"
#include "files/swap.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// A release built in its staging folder, waiting for the swap.
struct Staged {
  std::size_t index;
  fs::path folder;
};

// The application a component is when this pass handles it, or nothing for the others.
const ComponentInfo* app_of(std::string_view component) {
  const ComponentInfo& info = component_info(component);
  return info.kind == ComponentKind::App ? &info : nullptr;
}

// Deletes a staging folder with everything in it, a link in it as a link; what cannot be
// deleted is left for the next run's clear_old.
void discard(RunContext& ctx, const fs::path& folder) { (void)ctx.files.remove_tree(folder); }

Result<bool> exists(RunContext& ctx, const fs::path& path) {
  auto there = ctx.files.exists(path);
  if (!there) return fail(there.error().at(path).message());
  return *there;
}

fs::path with_old(const fs::path& live) {
  fs::path old = live;
  old += ".old";
  return old;
}

// The bytes carry_over would copy from the running folder `live` into a release: every file below
// it but the environment and, when `release` is given, the entries the release ships itself.
// Links are not followed (carry_over copies none); an entry that went away meanwhile counts
// nothing. A folder that cannot be listed is an error, as carry_over's.
Result<std::uint64_t> carried_bytes(files::FileOps& ops, const fs::path& live,
                                    const fs::path* release) {
  std::uint64_t total = 0;
  std::vector<fs::path> folders{live};
  for (bool top = true; !folders.empty(); top = false) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    auto listed = ops.list(folder);
    if (!listed) {
      if (top && listed.error().not_found) return 0;
      return fail(listed.error().at(folder).message());
    }
    for (const files::Entry& e : *listed) {
      if (top && e.path.filename() == apps::VENV) continue;
      if (top && release && ops.exists(*release / e.path.filename()).value_or(false)) continue;
      if (e.kind == files::Kind::Folder) {
        folders.push_back(e.path);
      } else if (e.kind == files::Kind::File) {
        if (auto st = ops.status(e.path); st && st->kind == files::Kind::File) total += st->size;
      }
    }
  }
  return total;
}

// Builds the plan's release in a fresh staging folder with its own environment and runs the
// release's check there, before anything of the running release is carried in: every program
// kestrun starts for an application starts here, on the release's own files, in a folder only
// administrators may change (Roots::staging). On failure no staging folder is left behind;
// `check_failed` says whether it was the release's check that failed.
Result<fs::path> prepare(RunContext& ctx, const Plan& plan, std::string_view app,
                         bool& check_failed) {
  auto verified = TRY(open_verified(ctx, plan));
  const fs::path staging = ctx.roots.staging(app);
  // Room for the whole build before its first byte: the release (at least the artifact's size,
  // when the manifest gives one; the extraction asks again for what the archive records) and
  // the running release's files that will be carried into it.
  {
    const std::uint64_t carried = TRY(carried_bytes(ctx.files, ctx.roots.app(app), nullptr));
    const std::uint64_t release = plan.artifact->size.value_or(0);
    TRY(files::check_free_space(ctx.files, staging,
                                carried > UINT64_MAX - release ? UINT64_MAX : carried + release));
  }
  TRY(files::clear_old(staging, ctx.files, ctx.clock));
  TRY(make_folder_checked(ctx.machine, ctx.roots, staging));
  auto built = [&]() -> Result<void> {
    TRY(files::extract(ctx.files, std::move(verified), *plan.file, staging));
    // What the release's own uv.lock, uv.toml and .python-version ask of its uv runs, read here
    // where only administrators may change them.
    const apps::UvProject project = TRY(apps::read_project(ctx.files, staging));
    // uv writes into its cache and the Python folder as administrator: each is a real folder of
    // the administrators'. The driver locked the Python folder down with the deploy folder; the
    // engine does so again before its first uv run, as it is entered without the driver too,
    // and the walk passes over what is already right.
    TRY(make_folder_checked(ctx.machine, ctx.roots, ctx.roots.uv_cache()));
    TRY(lock_down_checked(ctx.machine, ctx.roots, ctx.roots.python_dir(), true,
                          platform::Below::Inherit));
    TRY(apps::uv(ctx.platform, ctx.roots, staging, project, apps::venv_args(),
                 apps::UV_VENV_TIMEOUT));
    TRY(apps::uv(ctx.platform, ctx.roots, staging, project, apps::sync_args(staging, project),
                 apps::UV_SYNC_TIMEOUT));
    if (plan.artifact->check.empty()) return {};
    auto checked =
        run_check(ctx.platform, app_check_cmd(ctx.roots, staging, project, plan.artifact->check));
    check_failed = !checked;
    return checked;
  }();
  if (!built) {
    discard(ctx, staging);
    return std::unexpected(std::move(built).error());
  }
  return staging;
}

// Moves the new release back from the live folder to its staging folder once it failed to come
// up. What is at the live folder by then lies in the till user's profile: it took the profile's
// rules if they were reset, and the user may have put anything there since, a link included.
// In the staging folders only administrators may change anything, so what comes back is made
// the administrators' again (Below::Inherit: a link below removed) or, where that fails, deleted,
// and a link that comes back is removed as a link. The next run builds the release anew anyway.
void take_back(RunContext& ctx, const fs::path& live, const fs::path& staging) {
  if (!ctx.files.rename(live, staging)) return;
  auto back = ctx.files.status(staging);
  if (back && back->kind == files::Kind::Link) {
    (void)ctx.files.remove(staging);
    return;
  }
  if (!lock_down_checked(ctx.machine, ctx.roots, staging, false, platform::Below::Inherit)) {
    discard(ctx, staging);
  }
}

// The bridge after its swap: the scale's data folder, and for a bridge new to a till with a
// scale the note on setting it up by hand.
Result<void> finish_bridge(RunContext& ctx, const fs::path& live, bool new_bridge,
                           std::vector<std::string>& notes) {
  const fs::path data = ctx.roots.app("scale_data");
  if (auto made = ctx.files.create_directories(data); !made) {
    return fail(made.error().at(data).message());
  }
  if (new_bridge) {
    // uv by its full path: the till user's shell has no uv of kestrun's on its PATH. Started as
    // the POS shortcuts start the POS app (apps::start_args), so that the setup runs the
    // environment that was built and checked.
    notes.push_back(fmt::format(
        "new bridge, no shortcut yet. Fill in vendor and display positions, then as {}: cd /d {} "
        "&& \"{}\" {} scale-bridge windows-setup --autostart --working-dir D:\\adoc --bind "
        "0.0.0.0:5055 --vendor-id 1 --vendor-name Orvel --data-dir ../{} --operator-top 10",
        TILL_USER, display(live), display(ctx.roots.uv()), fmt::join(apps::start_args(), " "),
        "scale_data"));
  }
  return {};
}

// Exchanges the live folder for the staged release, keeping the running release as ".old" and
// putting it back if the new one does not come up (its access rules cannot be reset); then the
// application's finishing step. Nothing is started in the live folder: the environment built in
// staging runs as it is where it is renamed to (apps/uv.cpp), so the release needs no sync there,
// which would run a packaged project's build backend as administrator in a folder of the till
// user's, among the files carried over from the running release.
Result<void> swap(RunContext& ctx, const ComponentInfo& info, const fs::path& staging,
                  bool new_bridge, std::vector<std::string>& notes) {
  const fs::path live = ctx.roots.app(info.folder);
  const fs::path old = with_old(live);
  // No live folder but a ".old" one: an earlier run ended between its two renames, or its
  // put-back failed. That ".old" folder is the running release with the user's files; it is
  // made live again first, so that its files are carried over and it is kept as ".old" below
  // instead of being left behind (and deleted by the update after this one).
  bool live_there = TRY(exists(ctx, live));
  if (!live_there && TRY(exists(ctx, old))) {
    if (auto back = ctx.files.rename(old, live); !back) {
      return fail(back.error().at(old).message());
    }
    live_there = true;
  }
  // Room for what is carried over, now that the release is built, before the first copy: a copy
  // cut short by a full disk would leave the swap nothing to do but fail anyway.
  const std::uint64_t to_carry = TRY(carried_bytes(ctx.files, live, &staging));
  TRY(files::check_free_space(ctx.files, staging, to_carry));
  // The release as extracted and built is flushed on a thread of its own while the user's files
  // are copied into it, so that the disk writes the one while the other is read. Its outcome
  // counts as the second flush's does: a write-back error is reported once (Linux marks it seen),
  // so a later flush of the same files may succeed with their data lost. Without a thread to
  // spare the copies simply come first.
  std::optional<std::thread> head_start;
  PathResult<void> head_flushed;
  try {
    head_start.emplace(
        [&ctx, &staging, &head_flushed] { head_flushed = ctx.files.flush_tree(staging); });
  } catch (const std::system_error&) {
  }
  auto carried = apps::carry_over(ctx.files, live, staging);
  if (head_start) head_start->join();
  if (!head_flushed) return fail(head_flushed.error().message());
  const std::vector<std::string> left_out = TRY(std::move(carried));
  notes.insert(notes.end(), left_out.begin(), left_out.end());
  // The release is on the disk before either rename below, what it shipped, what uv built in
  // it and what was carried into it: a power loss after the swap finds each of its files whole.
  if (auto flushed = ctx.files.flush_tree(staging); !flushed) {
    return fail(flushed.error().message());
  }
  if (live_there) {
    TRY(files::clear_old(old, ctx.files, ctx.clock));
    if (auto moved = ctx.files.rename(live, old); !moved) {
      return fail(moved.error().at(live).message());
    }
  } else {
    // A profile without folders yet needs the parent for the rename below.
    if (auto made = ctx.files.create_directories(live.parent_path()); !made) {
      return fail(made.error().at(live.parent_path()).message());
    }
  }
  auto put_back = [&](std::string message) -> Result<void> {
    if (!live_there) return fail(std::move(message));
    if (auto back = ctx.files.rename(old, live); !back) {
      return fail(fmt::format("{}; putting the previous one back failed too ({}), it is at {}",
                              message, back.error().text, display(old)));
    }
    return fail(fmt::format("{}; the previous {} is back", message, display(live)));
  };
  if (auto moved = ctx.files.rename(staging, live); !moved) {
    return put_back(moved.error().at(live).message());
  }
  // The folder takes the profile's rules, for the till user runs the application.
  if (auto settled = ctx.platform.inherit(live); !settled) {
    take_back(ctx, live, staging);
    return put_back(std::move(settled).error());
  }
  switch (info.finish) {
    case AppFinish::PosShortcuts:
      return pos_shortcuts(ctx, live, notes);
    case AppFinish::ScaleData:
      return finish_bridge(ctx, live, new_bridge, notes);
    case AppFinish::None:
      break;
  }
  return {};
}

}  // namespace

std::optional<std::string> app_inputs_missing(RunContext& ctx, const Plan& plan) {
  const auto app = app_of(plan.entry.name);
  if (!app) return std::nullopt;
  if (!ctx.files.is_file(ctx.roots.uv())) {
    return fmt::format(
        "uv is not on this till ({} is missing) to build the release with; install uv first: a "
        "run without --only, or --only uv,{}",
        display(ctx.roots.uv()), plan.entry.name);
  }
  if (app->finish == AppFinish::PosShortcuts) {
    if (auto launcher = pos_launcher_if_linked(ctx); !launcher) return std::move(launcher).error();
  }
  return std::nullopt;
}

void install_apps(RunContext& ctx, RunState& run, std::vector<Plan>& plans) {
  std::vector<Staged> staged;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Plan& plan = plans[i];
    const auto app = app_of(plan.entry.name);
    // Without a download there is nothing new: the running application is not touched at all.
    if (!app || !plan.active() || !plan.file || !plan.artifact) continue;
    // Its shortcuts' launcher first: without it the release would be swapped in and then fail,
    // every night anew, with the till's programs stopped each time.
    if (app->finish == AppFinish::PosShortcuts) {
      if (auto launcher = pos_launcher_if_linked(ctx); !launcher) {
        plan.fail(std::move(launcher).error());
        continue;
      }
    }
    bool check_failed = false;
    if (auto folder = prepare(ctx, plan, app->folder, check_failed)) {
      staged.push_back({i, std::move(*folder)});
    } else {
      // A release whose check failed is remembered, so that the next runs do not build it again
      // (and stop the till's programs for it) until its release changes or --retry asks.
      if (check_failed) remember_failed_check(ctx, run, plan, folder.error());
      plan.fail(std::move(folder).error());
    }
  }
  if (staged.empty()) return;

  std::optional<std::string> reason = payments_idle(ctx);
  if (!reason) reason = business_hours(ctx);
  if (reason) {
    for (const Staged& s : staged) {
      discard(ctx, s.folder);
      plans[s.index].fail(fmt::format("deferred, nothing changed: {}", *reason));
    }
    return;
  }

  need_reboot(ctx, run);
  stop_till_programs(ctx.platform);
  for (const Staged& s : staged) {
    Plan& plan = plans[s.index];
    std::vector<std::string> notes;
    const ComponentInfo& info = *app_of(plan.entry.name);
    // A bridge this till has no record of has not been set up by kestrun: the bridge is planned
    // only on a till with a scale, and one revived from ".old" keeps its recorded version.
    const bool new_bridge = info.needs_scale &&
                            (!plan.entry.before || *plan.entry.before == UNKNOWN) &&
                            ctx.files.exists(ctx.roots.scale_dir).value_or(false);
    auto done = swap(ctx, info, s.folder, new_bridge, notes);
    plan.entry.notes.insert(plan.entry.notes.end(), notes.begin(), notes.end());
    if (done) {
      record_install(ctx, run, plan);
    } else {
      plan.fail(std::move(done).error());
    }
  }
  run.launchers = LAUNCHERS_SWAPPED;
}

}  // namespace kestrun::deploy
