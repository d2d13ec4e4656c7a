// The run driver: puts the collaborators in their fixed order and turns failures into refusals.
#include "main/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "deploy/engine.h"
#include "deploy/folders.h"
#include "deploy/report.h"
#include "fetch/fetch.h"
#include "lock/lock.h"
#include "main/options.h"
#include "main/status.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "platform/windows_platform.h"
#include "state/accepted.h"
#include "state/history.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun {

namespace {

// The driver's tests hold their own copy of this text and compare it exactly, so a change of
// wording has to be made in both places.
constexpr std::string_view NOT_ELEVATED =
    "not elevated: run kestrun as the admin user (ssh admin@..., or an elevated shell)";

Refusal refused(std::string message, int status = EXIT_REFUSED) {
  return Refusal::with_status(status, std::move(message));
}

// With trusted keys, the manifest's expiry and its time against the one this till remembers
// (see check_fresh). `raise` (under the lock) makes a newer time the remembered one.
Result<void> check_times(const manifest::Manifest& manifest, RunSetup& machine, bool raise) {
  const auto file = machine.roots.accepted_file();
  std::optional<std::string> remembered = TRY(state::load_accepted(machine.seam.files, file));
  TRY(manifest::check_fresh(manifest, machine.seam.clock.wall(), remembered));
  if (!raise || remembered == manifest.generated_at) return {};
  if (auto saved = state::save_accepted(machine.seam.files, file, manifest.generated_at); !saved) {
    return fail(fmt::format("remembering the manifest's time: {}", saved.error()));
  }
  return {};
}

// The run once it holds the lock: the time checked again, the hand-over, the engine.
Outcome run_locked(const Opts& opts, const std::vector<std::string>& args, RunSetup& machine,
                   const manifest::Loaded& loaded, const std::string& token) {
  deploy::Machine& seam = machine.seam;
  const Roots& roots = machine.roots;
  const manifest::Manifest& manifest = loaded.manifest;
  // Checked again under the lock, where no other run can raise the time in between.
  if (!machine.trusted.empty()) {
    if (auto fresh = check_times(manifest, machine, !opts.dry_run); !fresh) {
      return refused(std::move(fresh).error());
    }
  }
  // The lock and its heartbeat stay with this process while a newer copy runs under it.
  auto handed = self_update(opts, manifest, args, roots, token, loaded.sha256, seam);
  if (!handed) return refused(std::move(handed).error(), EXIT_NOT_OK);
  if (const auto* over = std::get_if<HandedOver>(&*handed)) return *over;
  deploy::RunContext ctx{roots, opts, seam};
  auto report = deploy::run(ctx, manifest, opts.manifest);
  if (!report) return std::move(report).error();
  if (const auto* would = std::get_if<WouldHandOver>(&*handed)) report->takes_over = would->version;
  return std::move(*report);
}

// The build's trusted keys; a build whose required count no set of its keys can meet is
// refused, as a broken key text is.
Result<std::vector<ecdsa::PublicKey>> built_in_trust(std::string_view keys, std::size_t required) {
  auto trusted = manifest::parse_keys(keys);
  if (!trusted) return fail(fmt::format("built in: {}", trusted.error()));
  std::vector<std::string> ids;
  for (const ecdsa::PublicKey& key : *trusted) {
    if (std::ranges::find(ids, key.id) == ids.end()) ids.push_back(key.id);
  }
  if (!trusted->empty() && (required == 0 || required > ids.size())) {
    return fail(fmt::format("built in: {} signature(s) required of {} distinct trusted key(s)",
                            required, ids.size()));
  }
  return trusted;
}

}  // namespace

int exit_status(const Outcome& outcome) {
  if (const auto* over = std::get_if<HandedOver>(&outcome)) return over->status;
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) return refusal->status;
  // The other two alternatives are ruled out above; an alternative added to Outcome needs its own
  // branch, or std::get throws here.
  return std::get<Report>(outcome).ok ? EXIT_OK : EXIT_NOT_OK;
}

nlohmann::ordered_json history_line(const Outcome& outcome, const std::vector<std::string>& args,
                                    std::chrono::system_clock::time_point started,
                                    std::chrono::system_clock::time_point ended,
                                    const manifest::Manifest* manifest) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["start"] = state::history_time(started);
  line["end"] = state::history_time(ended);
  line["deployer"] = VERSION;
  line["args"] = args;
  line["exit"] = exit_status(outcome);
  // The printed texts parsed back, so that the history holds exactly what was printed.
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
    line["refusal"] = nlohmann::ordered_json::parse(
        refusal_json(refusal->status, refusal->reason, refusal->message));
  } else if (const auto* report = std::get_if<Report>(&outcome)) {
    line["report"] = nlohmann::ordered_json::parse(report_json(*report));
  }
  if (manifest != nullptr) {
    nlohmann::ordered_json releases = nlohmann::ordered_json::object();
    releases["deployer"] = escape_controls(manifest->deployer.version);
    for (const auto& [name, component] : manifest->components) {
      releases[escape_controls(name)] = escape_controls(component.current.version);
    }
    line["releases"] = std::move(releases);
  }
  return line;
}

namespace {

// Appends the run's line to the history; a history that cannot be written is said and changes
// nothing else of the run.
void record(const Outcome& outcome, const std::vector<std::string>& args, RunSetup& machine,
            std::chrono::system_clock::time_point started,
            const manifest::Manifest* manifest = nullptr) {
  deploy::Machine& seam = machine.seam;
  auto line = history_line(outcome, masked_args(args), started, seam.clock.wall(), manifest);
  if (auto kept = state::append_history(seam.files, machine.roots.history_file(), line, seam.clock);
      !kept) {
    say(fmt::format("the run's history was not written: {}", kept.error()));
  }
}

// A refusal before or without the run lock, recorded unless the run is a dry one (which writes
// no history). The history lives in the deploy folder, which is locked down first when the run
// had not got that far: a folder whose rules are not this tool's is never written to, and a
// refusal that cannot lock it down is returned unrecorded.
Outcome refused_unlocked(Refusal refusal, const Opts& opts, const std::vector<std::string>& args,
                         RunSetup& machine, std::chrono::system_clock::time_point started,
                         bool locked_down) {
  if (opts.dry_run) return refusal;
  if (!locked_down && !deploy::lock_down_deploy(machine.seam, machine.roots)) return refusal;
  Outcome outcome = std::move(refusal);
  record(outcome, args, machine, started);
  return outcome;
}

}  // namespace

Outcome run(const Opts& opts, const std::vector<std::string>& args, RunSetup& machine) {
  deploy::Machine& seam = machine.seam;
  const auto started = seam.clock.wall();
  // Not elevated: the deploy folder is not this process's to write, so no line is kept.
  if (!seam.platform.is_admin()) return refused(std::string(NOT_ELEVATED));
  auto unlocked = [&](std::string message, int status, bool locked_down) {
    return refused_unlocked(refused(std::move(message), status), opts, args, machine, started,
                            locked_down);
  };
  auto loaded = manifest::load(seam.network, opts.manifest, seam.clock, machine.trusted,
                               opts.manifest_sha256, machine.signatures_required);
  if (!loaded) return unlocked(std::move(loaded).error(), EXIT_REFUSED, false);
  const manifest::Manifest& manifest = loaded->manifest;
  const Roots& roots = machine.roots;
  const bool signed_run = !machine.trusted.empty();
  if (signed_run) {
    if (auto fresh = check_times(manifest, machine, false); !fresh) {
      return unlocked(std::move(fresh).error(), EXIT_REFUSED, false);
    }
  }
  if (auto locked = deploy::lock_down_deploy(seam, roots); !locked) {
    return refused(std::move(locked).error());
  }
  auto held = opts.lock_token
                  ? lock::Lock::adopt(seam.files, roots.lock_file(), *opts.lock_token)
                  : lock::Lock::acquire(seam.files, roots.lock_file(), seam.clock.wall());
  if (!held) {
    bool busy = held.error().kind == lock::LockError::Kind::Busy;
    return unlocked(std::move(held.error().message), busy ? EXIT_LOCKED : EXIT_REFUSED, true);
  }
  if (!held->note().empty()) say(held->note());
  Outcome outcome = run_locked(opts, args, machine, *loaded, held->token());
  // Written while the lock is held; the newer copy a run handed over to wrote the run's line
  // itself, and a dry run writes none.
  if (!opts.dry_run && !std::holds_alternative<HandedOver>(outcome)) {
    record(outcome, args, machine, started, &loaded->manifest);
  }
  return outcome;
}

int print_outcome(const Outcome& outcome, bool json) {
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
    return print_refusal(json, refusal->status, refusal->reason, refusal->message);
  }
  if (const auto* report = std::get_if<Report>(&outcome)) {
    if (json) {
      print_json(*report);
    } else {
      print_human(*report);
    }
  }
  return exit_status(outcome);
}

std::string refusal_json(int status, const std::optional<std::string>& reason,
                         std::string_view message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deployer"] = VERSION;
  j["error"] = escape_controls(message);
  j["exit"] = status;
  j["ok"] = false;
  j["refused"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int print_refusal(bool json, int status, const std::optional<std::string>& reason,
                  std::string_view message) {
  if (json) write_stdout(refusal_json(status, reason, message) + "\n");
  say(message);
  return status;
}

bool any_json(const std::vector<std::string>& args) {
  // Looks at the raw arguments because a failed parse leaves no options to ask. In {"--site",
  // "--json", "--bogus"} the parser takes "--json" as the site, yet this still finds it.
  for (const std::string& a : args) {
    if (a == "--json") return true;
  }
  return false;
}

int real_main(const std::vector<std::string>& args) {
  platform::Windows windows;
  return real_main(args, windows, files::real_file_ops(), manifest::built_in_keys(),
                   manifest::built_in_signatures_required());
}

int real_main(const std::vector<std::string>& args, platform::Platform& platform,
              files::FileOps& files, std::string_view trusted_keys,
              std::size_t signatures_required) {
  ParsedArgs outcome = parse_args(args);
  if (std::holds_alternative<ShowUsage>(outcome)) {
    write_stdout(usage() + "\n");
    return EXIT_OK;
  }
  if (std::holds_alternative<ShowVersion>(outcome)) {
    write_stdout(fmt::format("kestrun {}\n", VERSION));
    return EXIT_OK;
  }
  if (auto* err = std::get_if<ParseError>(&outcome)) {
    return print_outcome(refused(std::move(err->message)), any_json(args));
  }
  if (const auto* history = std::get_if<ShowHistory>(&outcome)) {
    return show_history(files, Roots::windows(), *history);
  }
  auto trusted = built_in_trust(trusted_keys, signatures_required);
  if (const auto* status = std::get_if<ShowStatus>(&outcome)) {
    if (!trusted) return print_refusal(status->json, EXIT_REFUSED, std::nullopt, trusted.error());
    Signing signing{{}, trusted->empty() ? 0 : signatures_required};
    for (const ecdsa::PublicKey& key : *trusted) signing.key_ids.push_back(key.id);
    return show_status(files, Roots::windows(), real_clock().wall(), status->json, signing);
  }
  const Opts& opts = std::get<Opts>(outcome);
  if (!trusted) return print_outcome(refused(std::move(trusted).error()), opts.json);
  fetch::RealNetwork network(files);
  RunSetup machine{
      {platform, files, real_clock(), network, deploy::real_probe(), deploy::console_status()},
      Roots::windows(),
      std::move(*trusted),
      signatures_required};
  return print_outcome(run(opts, args, machine), opts.json);
}

}  // namespace kestrun
