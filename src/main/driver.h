// One run of the tool, from its arguments to its exit status.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deploy/context.h"
#include "deploy/opts.h"
#include "deploy/refusal.h"
#include "deploy/report.h"
#include "fetch/network.h"
#include "files/roots.h"
#include "main/self_update.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/ecdsa.h"

namespace kestrun {

// How a run ends: with the engine's report, refused, or handed over to a newer copy whose exit
// status is the run's.
using Outcome = std::variant<Report, Refusal, HandedOver>;

// What a run works on besides its options: the machine (the seam the engine is lent whole), the
// till's folders, and the keys a manifest must be signed by (none: manifests are taken
// unsigned). real_main hands in the Windows platform, the real file operations, the real clock,
// the real network over those files, prpc::in_flight, the console's status line,
// Roots::windows() and the build's trusted keys with the number of them that must sign.
struct RunSetup {
  deploy::Machine seam;
  Roots roots;
  std::vector<ecdsa::PublicKey> trusted = {};
  // How many of `trusted` must each sign a manifest.
  std::size_t signatures_required = 1;
};

// The run after parsing, from the elevation check on: the manifest is loaded and checked before
// anything changes (with trusted keys: its signature, its expiry and its time against the one
// the till remembers, which the run raises once it holds the lock, dry runs excepted), the
// deploy folder is locked down before the run lock is taken, the hand-over to a newer copy
// (given `args`, the command line after the program path) and then the engine run while the
// lock is held, and the lock is released when this returns. Every run but a dry one appends its
// line to the history (history_line, `args` masked): one that got the lock (or adopted it)
// before it lets go of it; one refused before or without the lock (the manifest, the lock busy
// or unusable) after locking the deploy folder down; a run handed over leaves that to the copy,
// and one not elevated writes none. A lock taken over from a run that ended is said
// ("took over the lock ..."); nothing else is printed here (callees may warn, and so does a
// history that cannot be written, which changes nothing else of the run).
Outcome run(const Opts& opts, const std::vector<std::string>& args, RunSetup& machine);

// The exit status of an outcome: 0 for a report that is ok, 1 for one that is not, the
// refusal's own status, the newer copy's status.
int exit_status(const Outcome& outcome);

// A run's line in the history: its start and end (UTC), this kestrun's version, the arguments
// as given (already masked), the exit status, the report or the refusal as the JSON object
// `--json` prints for it (neither for a hand-over), and with the manifest the run worked from
// its current releases ("releases": the deployer's version and each component's), so that
// --status can tell a till that is behind them.
nlohmann::ordered_json history_line(const Outcome& outcome, const std::vector<std::string>& args,
                                    std::chrono::system_clock::time_point started,
                                    std::chrono::system_clock::time_point ended,
                                    const manifest::Manifest* manifest = nullptr);

// Prints a run's outcome: a report as its JSON line (`json`)
// or its text form, a refusal through print_refusal(), nothing after a hand-over. Returns
// exit_status(outcome).
int print_outcome(const Outcome& outcome, bool json);

// Prints a refusal (the JSON line first when `json`, then "kestrun: {}" on standard error) and
// returns `status`.
int print_refusal(bool json, int status, const std::optional<std::string>& reason,
                  std::string_view message);

// The JSON refusal line without its newline.
std::string refusal_json(int status, const std::optional<std::string>& reason,
                         std::string_view message);

// The run over the arguments after the program path, already checked to be valid UTF-8, on this
// machine.
int real_main(const std::vector<std::string>& args);

// The same over the given platform, file operations and trusted keys (their text, as
// manifest::parse_keys reads it, and how many of them must sign a manifest) instead of the real
// ones and the build's (a test program hands in wrappers of them, a platform over another Acl, or
// keys of its own).
int real_main(const std::vector<std::string>& args, platform::Platform& platform,
              files::FileOps& files, std::string_view trusted_keys,
              std::size_t signatures_required);

// Whether any raw argument is exactly "--json" (refusals of a bad command line use this).
bool any_json(const std::vector<std::string>& args);

}  // namespace kestrun
