// The Python application installer: build and check every new release in staging, ask the guards
// once, stop the till's programs, then swap each release in with the running one kept as ".old".
#include "deploy/install_apps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>

#include "apps/app.h"
#include "apps/carry_over.h"
#include "apps/uv.h"
#include "deploy/completion.h"
#include "deploy/components.h"
#include "deploy/folders.h"
#include "deploy/guards.h"
#include "deploy/pos_shortcuts.h"
#include "deploy/prepared.h"
#include "deploy/release_check.h"
#include "deploy/shown_platform.h"
#include "files/extract.h"
#include "files/swap.h"
#include "platform/platform_wrapper.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// A release built in its staging folder, waiting for the swap.
struct Staged {
  std::size_t index;
  fs::path folder;
  // Built by day (a --download-only run) and found still good: its record is removed just before
  // the swap, and kept when the swap is deferred, so that the next night may use it.
  bool prepared = false;
};

// The application a plan's component is when this pass handles it, or nothing for the others.
const ComponentInfo* app_of(const Plan& plan) {
  return plan.component->is_app() ? plan.component : nullptr;
}

// Deletes a staging folder with everything in it, a link in it as a link; what cannot be
// deleted is left for the next run's clear_old.
void discard(RunContext& ctx, const fs::path& folder) { (void)ctx.files.remove_tree(folder); }

Result<bool> exists(RunContext& ctx, const fs::path& path) {
  auto there = ctx.files.exists(path);
  if (!there) return fail(there.error().at(path).message());
  return *there;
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
    for (const files::DirEntry& e : *listed) {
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

// How the release in `staging` is built and checked: the command lines of the uv runs and of the
// check, and the variables uv gets. A record made by a kestrun that built differently does not
// match it.
std::string recipe(const RunContext& ctx, const fs::path& staging, const apps::UvProject& project,
                   const std::vector<std::string>& check) {
  std::vector<std::string> lines;
  lines.push_back(
      apps::uv_cmd(ctx.roots, staging, project, apps::venv_args(), apps::UV_VENV_TIMEOUT).line());
  lines.push_back(apps::uv_cmd(ctx.roots, staging, project, apps::sync_args(staging, project),
                               apps::UV_SYNC_TIMEOUT)
                      .line());
  if (!check.empty()) lines.push_back(app_check_cmd(ctx.roots, staging, project, check).line());
  for (const auto& [name, value] : apps::uv_env(ctx.roots, project)) {
    lines.push_back(fmt::format("{}={}", name, value));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The first line of the till's `uv --version`: uv's version and build, as a record keeps it.
Result<std::string> uv_build(RunContext& ctx) {
  platform::Cmd cmd = platform::Cmd::make(ctx.roots.uv(), {"--version"});
  cmd.timeout = UV_VERSION_TIMEOUT;
  const platform::Output out = TRY(ctx.platform.run(cmd));
  if (out.code != 0) return fail(fmt::format("uv --version: {}", out.why()));
  std::string_view text = out.stdout_text;
  const std::string_view line = trim(text.substr(0, text.find('\n')));
  if (line.empty()) return fail("uv --version printed nothing");
  return std::string(line);
}

// What the plan's release is built from on this till now, its staging folder's files read for the
// recipe.
Result<BuildFrom> build_from(RunContext& ctx, const Plan& plan, const fs::path& staging) {
  const apps::UvProject project = TRY(apps::read_project(ctx.files, staging));
  return BuildFrom{plan.entry.name, plan.artifact->version, ascii_lower(plan.artifact->sha256),
                   TRY(uv_build(ctx)), recipe(ctx, staging, project, plan.artifact->check)};
}

// uv's own check of a build: the build's sync with `--check` and `--offline`. `sync --check`
// (uv 0.7.9 and 0.12.5: crates/uv-cli/src/lib.rs, SyncArgs::check, read as DryRun::Check in
// crates/uv/src/settings.rs) works out what the sync would change and changes nothing; with
// nothing to change it ends with 0 ("Would make no changes"), else with uv's OutdatedEnvironment
// error (`report_dry_run`, crates/uv/src/commands/pip/operations.rs). `--offline` keeps it from
// the network whatever it looks for. The build is left as it was digested, so that a night whose
// swap is deferred keeps it good.
std::vector<std::string> check_sync_args(const fs::path& staging, const apps::UvProject& project) {
  std::vector<std::string> args = apps::sync_args(staging, project);
  args.insert(args.begin() + 1, {"--check", "--offline"});
  return args;
}

// Removes the record of a component's prepared build; its folder is the caller's to discard.
void forget_prepared(RunContext& ctx, std::string_view component) {
  (void)ctx.files.remove(prepared_file(ctx.roots, component));
}

// Looks at the plan's prepared build, if a --download-only run left one: the record read and
// compared with what the run finds now (the release, uv, how kestrun builds), the Python and the
// staging folder digested again as they were once built, then uv's own check of it. The
// record when all of it holds; otherwise the build and its record are thrown away, and the
// plan's entry says why ("the build prepared at {time} was thrown away and is built again:
// {why}"). Nothing when there was none.
std::optional<Prepared> usable_prepared(RunContext& ctx, Plan& plan, const fs::path& staging) {
  auto loaded = load_prepared(ctx.files, ctx.roots, plan.entry.name);
  if (loaded && !*loaded) return std::nullopt;
  auto why = [&]() -> Result<void> {
    if (!loaded) return fail(fmt::format("its record is damaged ({})", loaded.error()));
    const Prepared& record = **loaded;
    auto kind = ctx.files.status(staging);
    if (!kind || kind->kind != files::Kind::Folder) return fail("its folder is gone");
    if (auto stale = stale_because(record, TRY(build_from(ctx, plan, staging)))) {
      return fail(std::move(*stale));
    }
    if (TRY(python_found(ctx.files, staging)) != record.python) {
      return fail("the Python it was built with has changed");
    }
    if (TRY(tree_digest(ctx.files, staging)) != record.tree) {
      return fail("its folder changed since it was prepared");
    }
    const apps::UvProject project = TRY(apps::read_project(ctx.files, staging));
    TRY(apps::uv(ctx.platform, ctx.roots, staging, project, check_sync_args(staging, project),
                 apps::UV_SYNC_TIMEOUT));
    return {};
  }();
  if (why) return **loaded;
  plan.entry.notes.push_back(
      loaded
          ? fmt::format("the build prepared at {} was thrown away and is built again: {}",
                        prepared_time(**loaded), why.error())
          : fmt::format("the prepared build was thrown away and is built again: {}", why.error()));
  forget_prepared(ctx, plan.entry.name);
  discard(ctx, staging);
  return std::nullopt;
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
  // A record names the folder about to be replaced: it goes first, so that no crash in between
  // leaves a record over a build it does not describe.
  forget_prepared(ctx, plan.entry.name);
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
    // uv's runs and the check may take minutes: they show that they are alive as they run.
    ShownPlatform shown(ctx.platform, ctx.status,
                        fmt::format("building {} {}", plan.entry.name, plan.artifact->version));
    TRY(apps::uv(shown, ctx.roots, staging, project, apps::venv_args(), apps::UV_VENV_TIMEOUT));
    TRY(apps::uv(shown, ctx.roots, staging, project, apps::sync_args(staging, project),
                 apps::UV_SYNC_TIMEOUT));
    if (plan.artifact->check.empty()) return {};
    auto checked =
        run_check(shown, app_check_cmd(ctx.roots, staging, project, plan.artifact->check));
    check_failed = !checked;
    return checked;
  }();
  if (!built) {
    discard(ctx, staging);
    return std::unexpected(std::move(built).error());
  }
  return staging;
}

// prepare, then the build flushed to the disk, while the till's programs still run: the flush
// before the swap then has the carried files alone to write, and the programs stay stopped for
// the copies and that flush only.
Result<fs::path> prepare_durable(RunContext& ctx, const Plan& plan, std::string_view app,
                                 bool& check_failed) {
  const fs::path staging = TRY(prepare(ctx, plan, app, check_failed));
  if (auto flushed = ctx.files.flush_tree(staging); !flushed) {
    discard(ctx, staging);
    return fail(flushed.error().message());
  }
  return staging;
}

// Writes the record of the build just made in `staging`: what it was built from, its Python and
// its folder's digest, and the time. The record is written last, by replace (whole or not at
// all), so that a build cut short by a crash or a power loss has none and is built again.
Result<Prepared> record_prepared(RunContext& ctx, const Plan& plan, const fs::path& staging) {
  const BuildFrom from = TRY(build_from(ctx, plan, staging));
  Prepared record{
      from.component,
      from.version,
      from.sha256,
      from.uv,
      TRY(python_found(ctx.files, staging)),
      from.recipe,
      TRY(tree_digest(ctx.files, staging)),
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock.wall().time_since_epoch())
          .count()};
  // The build must reach the disk before a record says it is there.
  if (auto flushed = ctx.files.flush_tree(staging); !flushed) {
    return fail(flushed.error().message());
  }
  const fs::path file = prepared_file(ctx.roots, plan.entry.name);
  TRY(make_folder_checked(ctx.machine, ctx.roots, file.parent_path()));
  fs::path temp = file;
  temp += ".new";
  if (auto written = ctx.files.replace(file, temp, prepared_json(record)); !written) {
    return fail(written.error().message());
  }
  return record;
}

// The platform of a --download-only run's builds: every program started through it runs below
// normal priority (platform::Cmd::below_normal), so that the till stays responsive while uv and
// the release's check work in shop hours; everything else is the run's own platform.
class BelowNormal final : public platform::PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  Result<platform::Output> run(const platform::Cmd& cmd) override {
    return PlatformWrapper::run(lowered(cmd));
  }
  Result<std::optional<int32_t>> run_inheriting(const platform::Cmd& cmd) override {
    return PlatformWrapper::run_inheriting(lowered(cmd));
  }

 private:
  static platform::Cmd lowered(platform::Cmd cmd) {
    cmd.below_normal = true;
    return cmd;
  }
};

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

}  // namespace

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

namespace {

// Exchanges the live folder for the staged release, keeping the running release as ".old" and
// putting it back if the new one does not come up (its access rules cannot be reset); then the
// application's finishing step. Nothing is started in the live folder: the environment built in
// staging runs as it is where it is renamed to (apps/uv.cpp), so the release needs no sync there,
// which would run a packaged project's build backend as administrator in a folder of the till
// user's, among the files carried over from the running release.
Result<void> swap(RunContext& ctx, const ComponentInfo& info, const fs::path& staging,
                  bool new_bridge, std::vector<std::string>& notes) {
  const fs::path live = ctx.roots.app(info.folder);
  const fs::path old = files::old_of(live);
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
  // The release as extracted and built reached the disk before the till's programs were
  // stopped (prepare_durable, or by day): what is flushed below is what the carry-over adds.
  auto carried = apps::carry_over(ctx.files, live, staging);
  const std::vector<std::string> left_out = TRY(std::move(carried));
  notes.insert(notes.end(), left_out.begin(), left_out.end());
  // The release is on the disk before either rename below, what it shipped, what uv built in
  // it and what was carried into it: a power loss after the swap finds each of its files whole.
  // The flush covers the whole tree, so a release built without prepare_durable is made durable
  // here all the same.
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
    return files::put_back(ctx.files, live, message);
  };
  if (auto moved = ctx.files.rename(staging, live); !moved) {
    return put_back(moved.error().at(live).message());
  }
  // The folder takes the profile's rules, for the till user runs the application.
  if (auto settled = ctx.platform.inherit(live); !settled) {
    take_back(ctx, live, staging);
    return put_back(std::move(settled).error());
  }
  if (info.after_swap != nullptr) return info.after_swap(ctx, live, new_bridge, notes);
  return {};
}

// The prepared builds of the applications the manifest no longer changes (it names the version
// the till runs again): nothing would ever swap them in, so they and their records go, with a
// note on the entry. An application this run does not handle (not chosen, skipped, failed) keeps
// its build.
void drop_unwanted_prepared(RunContext& ctx, std::vector<Plan>& plans) {
  for (Plan& plan : plans) {
    const auto app = app_of(plan);
    if (!app || !plan.active() || plan.changing()) continue;
    auto record = load_prepared(ctx.files, ctx.roots, plan.entry.name);
    if (record && !*record) continue;
    plan.entry.notes.push_back(
        record ? fmt::format("the build of {} {} prepared at {} was thrown away: the manifest no "
                             "longer asks for it",
                             plan.entry.name, (*record)->version, prepared_time(**record))
               : std::string("the prepared build was thrown away: the manifest no longer asks "
                             "for it"));
    forget_prepared(ctx, plan.entry.name);
    discard(ctx, ctx.roots.staging(app->folder));
  }
}

}  // namespace

std::optional<std::string> app_inputs_missing(RunContext& ctx, const Plan& plan) {
  const auto app = app_of(plan);
  if (!app) return std::nullopt;
  if (!ctx.files.is_file(ctx.roots.uv())) {
    return fmt::format(
        "uv is not on this till ({} is missing) to build the release with; install uv first: a "
        "run without --only, or --only uv,{}",
        display(ctx.roots.uv()), plan.entry.name);
  }
  if (app->before_build != nullptr) {
    if (auto asked = app->before_build(ctx); !asked) return std::move(asked).error();
  }
  return std::nullopt;
}

void install_apps(RunContext& ctx, RunState& run, std::vector<Plan>& plans) {
  drop_unwanted_prepared(ctx, plans);
  std::vector<Staged> staged;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Plan& plan = plans[i];
    const auto app = app_of(plan);
    // Without a download there is nothing new: the running application is not touched at all.
    if (!app || !plan.active() || !plan.file || !plan.artifact) continue;
    // Its shortcuts' launcher first: without it the release would be swapped in and then fail,
    // every night anew, with the till's programs stopped each time.
    if (app->before_build != nullptr) {
      if (auto asked = app->before_build(ctx); !asked) {
        plan.fail(std::move(asked).error());
        continue;
      }
    }
    const fs::path staging = ctx.roots.staging(app->folder);
    bool check_failed = false;
    if (auto record = usable_prepared(ctx, plan, staging)) {
      plan.prepared_at = prepared_time(*record);
      plan.entry.notes.push_back(fmt::format(
          "used the build prepared at {}: no uv venv, no online sync", *plan.prepared_at));
      staged.push_back({i, staging, true});
    } else if (auto folder = prepare_durable(ctx, plan, app->folder, check_failed)) {
      staged.push_back({i, std::move(*folder), false});
    } else {
      // A release whose check failed is remembered, so that the next runs do not build it again
      // (and stop the till's programs for it) until its release changes or --retry asks.
      if (check_failed) remember_failed_check(ctx, run, plan, folder.error());
      plan.fail(std::move(folder).error());
    }
  }
  if (staged.empty()) return;

  std::optional<std::string> reason = payments_busy_text(ctx);
  if (!reason) reason = business_hours(ctx);
  if (reason) {
    for (const Staged& s : staged) {
      // A build prepared by day stays for the next night, its record with it: nothing of it
      // changed.
      if (!s.prepared) discard(ctx, s.folder);
      plans[s.index].fail(fmt::format("deferred, nothing changed: {}", *reason));
    }
    return;
  }

  need_reboot(ctx, run);
  stop_till_programs(ctx.platform, run.components);
  for (const Staged& s : staged) {
    Plan& plan = plans[s.index];
    std::vector<std::string> notes;
    const ComponentInfo& info = *app_of(plan);
    // A bridge this till has no record of has not been set up by kestrun: the bridge is planned
    // only on a till with a scale, and one revived from ".old" keeps its recorded version.
    const bool new_bridge = info.needs_scale &&
                            (!plan.entry.before || *plan.entry.before == UNKNOWN) &&
                            ctx.files.exists(ctx.roots.scale_dir).value_or(false);
    // The carry-over changes the build: its record no longer describes it from here on.
    if (s.prepared) forget_prepared(ctx, plan.entry.name);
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

void prepare_apps(RunContext& ctx, std::vector<Plan>& plans) {
  // A uv that the night's run installs first would build differently: what is built with today's
  // uv would be thrown away then.
  const auto uv_changing = std::ranges::find_if(
      plans, [](const Plan& p) { return p.entry.name == UV && p.active() && p.changing(); });
  drop_unwanted_prepared(ctx, plans);
  BelowNormal lowered(ctx.platform);
  Machine machine{lowered, ctx.files, ctx.clock, ctx.network, ctx.probe, ctx.status};
  RunContext day{ctx.roots, ctx.opts, machine};
  for (Plan& plan : plans) {
    const auto app = app_of(plan);
    if (!app || !plan.active() || !plan.file || !plan.artifact) continue;
    if (uv_changing != plans.end()) {
      plan.entry.notes.push_back(
          fmt::format("not prepared: the night's run installs uv {} first and builds {} with it",
                      uv_changing->artifact ? uv_changing->artifact->version : std::string("-"),
                      plan.entry.name));
      continue;
    }
    const fs::path staging = day.roots.staging(app->folder);
    if (auto record = usable_prepared(day, plan, staging)) {
      plan.prepared_at = prepared_time(*record);
      continue;
    }
    auto made = [&]() -> Result<Prepared> {
      bool check_failed = false;  // the night's run remembers a failed check when it meets it
      const fs::path folder = TRY(prepare(day, plan, app->folder, check_failed));
      auto record = record_prepared(day, plan, folder);
      if (!record) discard(day, folder);
      return record;
    }();
    if (made) {
      plan.prepared_at = prepared_time(*made);
    } else {
      plan.fail(fmt::format("not prepared: {}", made.error()));
    }
  }
}

}  // namespace kestrun::deploy
