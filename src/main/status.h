// --status and --history: what the till holds and what its runs did, read from the deploy
// folder without elevation, lock or manifest, and printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "deploy/prepared.h"
#include "files/file_ops.h"
#include "files/roots.h"
#include "lock/lock.h"
#include "main/options.h"
#include "state/remembered.h"
#include "state/state.h"
#include "util/expected.h"

namespace kestrun {

// The run lock as its file shows it.
struct LockSeen {
  // Who holds it; none when the file does not read as the lock module's holder.
  std::optional<lock::Holder> holder;
  // Whole seconds since the file's last heartbeat (0 when that lies in the future).
  std::uint64_t heartbeat_age = 0;
  // Whether the next run would take the lock over (lock::STALE_AFTER).
  bool stale = false;
};

// What the kestrun answering checks of a manifest: the ids of the keys it trusts (none: it
// takes manifests unsigned) and how many of them must sign one (0 without keys).
struct Signing {
  std::vector<std::string> key_ids;
  std::size_t required = 0;
};

// The newest run of the history that applied a manifest: one with a report that was neither a
// dry run nor a --download-only run.
struct Applied {
  std::string manifest;  // the report's "manifest", the manifest's generated_at
  std::string end;
  nlohmann::ordered_json exit;  // as the line holds it
  std::string deployer;         // the kestrun that ran it: after a hand-over, the newer copy
  // The manifest's current releases (the deployer's and each component's version) as the line
  // records them; none in a line an older kestrun wrote.
  std::optional<std::map<std::string, std::string>> releases;
  std::map<std::string, std::string> actions;  // each component's action in the report
};

// What --status shows.
struct TillStatus {
  // False on a till kestrun never ran on: no deploy folder, and nothing else to show.
  bool deployed = false;
  state::State installed;
  // What made a file of the deploy folder unreadable ("{path}: {reason}"), in the order read; a
  // damaged installed.json still shows what could be read of it in `installed`.
  std::vector<std::string> damaged;
  state::Holds holds;
  state::FailedChecks failed_checks;
  // The generated_at of the last signed manifest accepted, when accepted.json exists.
  std::optional<std::string> accepted;
  std::optional<LockSeen> lock;
  bool reboot_owed = false;
  // The newest line of the history.
  std::optional<nlohmann::ordered_json> last_run;
  // The bytes of the files under the cache folder, links neither followed nor counted.
  std::uint64_t cache_bytes = 0;
  std::optional<Applied> applied;
  // Filled by the caller: what this kestrun checks (read_status leaves it empty).
  Signing signing;
  // The releases prepared by day and waiting for the night's run (deploy/prepared.h).
  std::vector<deploy::Prepared> prepared;
};

// Where the till is behind the current releases of the manifest it last applied: each
// component installed at another version ("startup 1.3.0, current 1.4.0"), each one not
// installed that the run did not skip ("gateway not installed, current 2.3.0": it failed, or a
// guard stopped it), and the kestrun that ran it when the manifest names a newer one ("kestrun
// 0.2.1, current 0.2.2": its hand-over failed). None when no run applied a manifest or the
// history does not record its releases.
std::optional<std::vector<std::string>> behind(const TillStatus& status);

// Reads the till's status at `now`. A link at the maker's or the deploy folder, a deploy
// folder that is not a folder, and a file there that cannot be read are "{path}: {reason}"
// errors. A file that reads but does not parse is listed in `damaged` and the rest is shown: of
// a damaged installed.json, the site and every component record whose version is a text; a
// damaged history line is skipped.
Result<TillStatus> read_status(files::FileOps& ops, const Roots& roots,
                               std::chrono::system_clock::time_point now);

// The status as one compact JSON object, without a newline: the deploy folder, whether kestrun
// ran here, the site, the installed components, the accepted manifest's time, the lock, an owed
// reboot, the last run (with the version of the kestrun that ran it), the cache's bytes, then
// this kestrun's version ("kestrun"), what it checks ("signatures": the key ids and how many must
// sign, null for none), the last run that applied a manifest ("applied") and where the till is
// behind that manifest ("behind", null when unknown). Here and in every form below, texts are
// printed with their control characters escaped (escape_controls).
std::string status_json(const TillStatus& status, const Roots& roots);
// The status as text lines, each ending in a newline.
std::string status_text(const TillStatus& status, const Roots& roots);

// One history line as --history shows it: "{end}  exit {status}  {outcome}".
std::string run_line(const nlohmann::ordered_json& run);
// What a run did in a few words: the components it installed, updated or failed (with
// versions), "nothing changed", or why it was refused.
std::string run_outcome(const nlohmann::ordered_json& run);

// Prints the status (one JSON line with `json`) with what this kestrun checks (`signing`) and
// returns 0; a status that cannot be read is "kestrun: {reason}" on standard error (and the
// JSON refusal line first with `json`) and 2.
int show_status(files::FileOps& ops, const Roots& roots, std::chrono::system_clock::time_point now,
                bool json, const Signing& signing = {});

// Prints the newest `query.count` runs, oldest first, one line each (with `json`, each run's
// history line as stored) and returns 0; an unreadable history is refused like a status.
int show_history(files::FileOps& ops, const Roots& roots, const ShowHistory& query);

}  // namespace kestrun
