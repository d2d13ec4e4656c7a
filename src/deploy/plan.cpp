// Planning the components, failing a plan, and recording an install.
#include "deploy/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/app.h"
#include "deploy/components.h"
#include "files/swap.h"
#include "gateway/config.h"
#include "gateway/layout.h"
#include "state/reboot_owed.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

bool Plan::changing() const {
  return artifact.has_value() && (entry.before != entry.after || reinstall);
}

// Drops the file and its digest so that digested() has nothing to hand on. The artifact, before
// and after stay as they were, so changing() can still be true for a failed plan; active() is what
// tells it apart.
void Plan::fail(std::string message) {
  entry.action = FAILED;
  entry.error = std::move(message);
  file.reset();
  file_sha256.reset();
}

std::optional<files::Digested> Plan::digested() const {
  if (!file || !file_sha256) return std::nullopt;
  return files::Digested{*file, *file_sha256};
}

// An unchanged plan counts as active too.
bool Plan::active() const { return entry.action != FAILED && entry.action != SKIPPED; }

std::vector<std::string_view> chosen_components(const Opts& opts,
                                                std::span<const ComponentInfo> table) {
  std::vector<std::string_view> out;
  for (const ComponentInfo& c : table) {
    if (!opts.only || std::ranges::find(*opts.only, c.name) != opts.only->end()) {
      out.push_back(c.name);
    }
  }
  return out;
}

std::string artifact_file_name(std::string_view url) {
  return std::string(manifest::url_file_name(url));
}

namespace {

// The second whitespace-separated word of the output ("uv 0.4.18 (...)" gives "0.4.18").
std::string second_word(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  std::vector<std::string_view> words;
  while (words.size() < 2) {
    const std::size_t start = text.find_first_not_of(SPACE);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // After the last word find_first_of returns npos, the largest size_t, so min falls back to the
    // rest of the text.
    const std::size_t end = std::min(text.find_first_of(SPACE), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words.size() < 2 ? std::string(UNKNOWN) : std::string(words[1]);
}

// No value means uv counts as not installed, which is also the answer when the program cannot be
// run. Output with fewer than two words gives UNKNOWN instead, which counts as installed at some
// other version.
std::optional<std::string> uv_version(RunContext& ctx) {
  const fs::path uv = ctx.roots.uv();
  if (!ctx.files.is_file(uv)) return std::nullopt;
  platform::Cmd cmd = platform::Cmd::make(uv, {"--version"});
  cmd.timeout = UV_VERSION_TIMEOUT;
  auto out = ctx.platform.run(cmd);
  if (!out) return std::nullopt;
  return second_word(out->stdout_text);
}

// UNKNOWN stands for a component found on disk but absent from the state. It is still a value, so
// the plan becomes an update and not a first install.
std::string recorded_version(const state::State& state, std::string_view name) {
  auto it = state.components.find(std::string(name));
  return it == state.components.end() ? std::string(UNKNOWN) : it->second.version;
}

// A release kept as ".old" with no live folder: a run ended between the swap's two renames (or
// its put-back failed). It is the till's release, which the swap makes live again first.
bool revived(RunContext& ctx, const ComponentInfo& app) {
  return !ctx.files.exists(ctx.roots.app(app.folder)).value_or(true) &&
         apps::present(ctx.files, display(files::old_of(app.folder)), ctx.roots);
}

}  // namespace

Found uv_installed(RunContext& ctx, const state::State&, const ComponentInfo&) {
  return {uv_version(ctx), std::nullopt, false};
}

Found gateway_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self) {
  auto layout = gateway::layout(ctx.files, ctx.roots, state.gateway_layout,
                                state.components.contains(std::string(self.name)));
  if (!layout) return {std::nullopt, layout.error(), false};
  bool moving = false;
  if (!ctx.files.is_file(layout->exe)) {
    // A till set up in the older place has its program beside its data: installed, and to be
    // put in its folder under Program Files by a download of its release.
    if (!layout->older_exe) return {};
    moving = true;
  }
  return {recorded_version(state, self.name), std::nullopt, moving};
}

Found app_installed(RunContext& ctx, const state::State& state, const ComponentInfo& self) {
  if (!apps::present(ctx.files, self.folder, ctx.roots) && !revived(ctx, self)) return {};
  return {recorded_version(state, self.name), std::nullopt, false};
}

namespace {

// Where a component's wanted version comes from, in the order of precedence.
enum class PinFrom { None, Version, NewHold, Hold, Site };

struct Pin {
  std::optional<std::string> version;
  PinFrom from = PinFrom::None;
};

// --version, then a hold given on this command line, then one the till keeps, then the site's.
Pin pin_for(const Opts& opts, const manifest::Manifest& manifest, const RunState& run,
            std::string_view name) {
  const std::string key(name);
  if (auto it = opts.versions.find(key); it != opts.versions.end()) {
    return {it->second, PinFrom::Version};
  }
  if (auto it = opts.holds.find(key); it != opts.holds.end()) return {it->second, PinFrom::NewHold};
  if (auto it = run.holds.find(key); it != run.holds.end()) {
    return {it->second.version, PinFrom::Hold};
  }
  if (!run.site) return {};
  auto s = manifest.sites.find(*run.site);
  if (s == manifest.sites.end()) return {};
  auto pin = s->second.pins.find(key);
  if (pin == s->second.pins.end()) return {};
  return {pin->second, PinFrom::Site};
}

// What the plan's notes say of holds: the hold in effect, one --version sets aside for this run,
// or one this run lets go of.
void note_holds(const RunContext& ctx, const RunState& run, const Pin& pin, Plan& plan) {
  const std::string& name = plan.entry.name;
  const auto now = run.holds.find(name);
  const auto before = run.held_before.find(name);
  const bool dry = ctx.opts.dry_run;
  if (pin.from == PinFrom::NewHold || pin.from == PinFrom::Hold) {
    if (now == run.holds.end()) invariant_broken("a hold in effect is one the run keeps");
    const bool recorded_now = before == run.held_before.end() || before->second != now->second;
    if (dry && recorded_now) {
      plan.entry.notes.push_back(fmt::format(
          "{} would be held at {} on this till from this run on (a dry run records no hold)", name,
          now->second.version));
    } else {
      plan.entry.notes.push_back(held_note(name, now->second));
    }
    return;
  }
  if (now != run.holds.end()) {
    plan.entry.notes.push_back(fmt::format("{}; --version {} wins for this run",
                                           held_note(name, now->second), *pin.version));
  } else if (before != run.held_before.end()) {
    plan.entry.notes.push_back(fmt::format("{} {} held at {} on this till", name,
                                           dry ? "would no longer be" : "no longer",
                                           before->second.version));
  }
}

// The note of a release that failed its check on this till and is not tried again, or nothing.
std::optional<std::string> failed_before(const RunContext& ctx, const RunState& run,
                                         const Plan& plan) {
  const auto it = run.failed_checks.find(plan.entry.name);
  if (it == run.failed_checks.end() || !plan.artifact) return std::nullopt;
  const state::FailedCheck& failed = it->second;
  if (failed.version != plan.artifact->version || failed.sha256 != plan.artifact->sha256) {
    return std::nullopt;
  }
  if (std::ranges::find(ctx.opts.retry, plan.entry.name) != ctx.opts.retry.end()) {
    return std::nullopt;
  }
  return fmt::format("{} {} failed its check here on {}: {}; --retry {} to try it again",
                     plan.entry.name, failed.version, state::record_time(failed.at), failed.message,
                     plan.entry.name);
}

}  // namespace

state::Holds settle_holds(const Opts& opts, const manifest::Manifest& manifest,
                          const state::Holds& before, std::chrono::system_clock::time_point now) {
  state::Holds holds = before;
  for (const std::string& name : opts.release_holds) holds.erase(name);
  for (const auto& [name, version] : opts.holds) {
    const auto component = manifest.components.find(name);
    if (component == manifest.components.end()) continue;
    if (!manifest::select_release(name, component->second, version)) continue;
    if (auto kept = holds.find(name); kept != holds.end() && kept->second.version == version) {
      continue;
    }
    holds.insert_or_assign(name, state::Hold{version, state::unix_seconds(now)});
  }
  return holds;
}

std::string held_note(std::string_view name, const state::Hold& hold) {
  return fmt::format("{} held at {} on this till since {}", name, hold.version,
                     state::record_time(hold.since));
}

Plan plan_component(RunContext& ctx, const manifest::Manifest& manifest, const RunState& run,
                    std::string_view name, bool requested) {
  const ComponentInfo& info = component_info(name, run.components);
  Found found = info.installed(ctx, run.state, info);
  std::optional<std::string>& layout_error = found.layout_error;
  const bool moving = found.moving;
  Plan plan;
  plan.component = &info;
  plan.entry.name = std::string(name);
  plan.entry.action = UNCHANGED;
  plan.entry.before = std::move(found.version);
  plan.entry.after = plan.entry.before;
  const auto component = manifest.components.find(std::string(name));
  plan.reboot_flag = component != manifest.components.end() && component->second.requires_reboot;
  if (layout_error) {
    plan.fail(std::move(*layout_error));
    return plan;
  }
  if (info.needs_scale && !plan.entry.before) {
    if (!ctx.files.exists(ctx.roots.scale_dir).value_or(false)) {
      plan.entry.action = SKIPPED;
      plan.entry.notes.push_back(
          fmt::format("no scale: no bridge installed and no {}", display(ctx.roots.scale_dir)));
      return plan;
    }
  }
  const Pin pin = pin_for(ctx.opts, manifest, run, name);
  if (component == manifest.components.end()) {
    if (requested) {
      plan.fail("not in the manifest");
    } else {
      plan.entry.action = SKIPPED;
      plan.entry.notes.emplace_back("not in the manifest");
    }
    return plan;
  }
  auto artifact = manifest::select_release(name, component->second, pin.version);
  if (!artifact) {
    std::string message = std::move(artifact).error();
    if (pin.from == PinFrom::Hold) {
      message += fmt::format("; {}: --release-hold {} lets it go",
                             held_note(name, run.holds.at(std::string(name))), name);
    } else if (pin.from == PinFrom::NewHold) {
      message += "; no hold recorded";
    }
    plan.fail(std::move(message));
    return plan;
  }
  plan.artifact = std::move(*artifact);
  note_holds(ctx, run, pin, plan);
  const std::string& version = plan.artifact->version;
  // The same release is installed again when only an application's ".old" is left, so the till
  // has it live, or to move the gateway's program into its folder.
  plan.reinstall = moving || (info.is_app() && plan.entry.before && revived(ctx, info));
  if (plan.entry.before == version && !plan.reinstall) return plan;
  // A release that failed its check here is not built again (nor the till's programs stopped
  // for it) every night: it stays planned "unchanged" until the manifest's release changes.
  if (auto failed = failed_before(ctx, run, plan); failed && plan.entry.before != version) {
    plan.entry.notes.push_back(std::move(*failed));
    plan.reinstall = false;
    return plan;
  }
  const bool install = !plan.entry.before.has_value();
  if (ctx.opts.dry_run) {
    plan.entry.action = install ? "would-install" : "would-update";
  } else {
    plan.entry.action = install ? INSTALLED : UPDATED;
  }
  plan.entry.after = version;
  return plan;
}

namespace {

// Deletes every folder (not a link to one) of the component's cache except the kept ones, a
// link inside one removed as a link; files, links and failures are left alone.
void prune_cache(RunContext& ctx, std::string_view name, const std::vector<fs::path>& keep) {
  const fs::path folder = ctx.roots.cache(name);
  auto entries = ctx.files.list(folder);
  if (!entries) return;
  for (const files::DirEntry& entry : *entries) {
    if (entry.kind != files::Kind::Folder) continue;
    if (std::ranges::find(keep, entry.path) != keep.end()) continue;
    (void)ctx.files.remove_tree(entry.path);
  }
}

}  // namespace

Result<std::unique_ptr<files::InFile>> open_verified(RunContext& ctx, const Plan& plan) {
  if (!plan.file || !plan.artifact) invariant_broken("an installer is handed a downloaded file");
  auto file = ctx.files.open_pinned(*plan.file);
  if (!file) return fail(file.error().at(*plan.file).message());
  TRY(apps::verify(**file, *plan.file, plan.artifact->sha256));
  return std::move(*file);
}

void need_reboot(RunContext& ctx, RunState& run) {
  run.needs_reboot = true;
  // The mark is written once per run, and a dry run writes none, though needs_reboot is set either
  // way. A failed write leaves reboot_marked false, so the next call tries again.
  if (run.reboot_marked || ctx.opts.dry_run) return;
  if (auto marked = state::owe_reboot(ctx.files, ctx.roots.reboot_owed_file(), ctx.clock.wall())) {
    run.reboot_marked = true;
  } else if (!run.first_save_error) {
    run.first_save_error =
        fmt::format("{} not saved: {}", display(ctx.roots.reboot_owed_file()), marked.error());
  }
}

namespace {

void save_failed_checks(RunContext& ctx, RunState& run) {
  const fs::path file = ctx.roots.failed_checks_file();
  if (auto saved = state::save_failed_checks(ctx.files, file, run.failed_checks);
      !saved && !run.first_save_error) {
    run.first_save_error = fmt::format("{} not saved: {}", display(file), saved.error());
  }
}

}  // namespace

void remember_failed_check(RunContext& ctx, RunState& run, const Plan& plan, std::string message) {
  if (!plan.artifact || ctx.opts.dry_run) return;
  // The note says "failed its check" in its own words.
  constexpr std::string_view PREFIX = "check failed: ";
  if (message.starts_with(PREFIX)) message.erase(0, PREFIX.size());
  run.failed_checks.insert_or_assign(
      plan.entry.name,
      state::FailedCheck{plan.artifact->version, plan.artifact->sha256,
                         state::unix_seconds(ctx.clock.wall()), std::move(message)});
  save_failed_checks(ctx, run);
}

void record_install(RunContext& ctx, RunState& run, const Plan& plan) {
  if (!plan.artifact) invariant_broken("a file comes from an artifact");
  const manifest::Artifact& artifact = *plan.artifact;
  if (plan.reboot_flag) need_reboot(ctx, run);
  run.state.record(plan.entry.name, artifact.version, artifact.sha256, ctx.clock.wall());
  if (auto saved = run.state.save(ctx.files, ctx.roots.state_file());
      !saved && !run.first_save_error) {
    run.first_save_error =
        fmt::format("{} not saved: {}", display(ctx.roots.state_file()), saved.error());
  }
  if (run.failed_checks.erase(plan.entry.name) > 0) save_failed_checks(ctx, run);
  std::vector<fs::path> keep{ctx.roots.cache(plan.entry.name, artifact.version)};
  if (plan.entry.before) keep.push_back(ctx.roots.cache(plan.entry.name, *plan.entry.before));
  prune_cache(ctx, plan.entry.name, keep);
}

}  // namespace kestrun::deploy
