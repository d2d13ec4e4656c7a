// --status and --history: what the till holds and what its runs did, read from the deploy
// folder without elevation, lock or manifest, and printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy/prepared.h"
#include "files/file_ops.h"
#include "files/roots.h"
#include "lock/lock.h"
#include "main/options.h"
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

// What --status shows.
struct TillStatus {
  // False on a till kestrun never ran on: no deploy folder, and nothing else to show.
  bool deployed = false;
  state::State installed;
  // The generated_at of the last signed manifest accepted, when accepted.json exists.
  std::optional<std::string> accepted;
  std::optional<LockSeen> lock;
  bool reboot_owed = false;
  // The newest line of the history.
  std::optional<nlohmann::ordered_json> last_run;
  // The bytes of the files under the cache folder, links neither followed nor counted.
  std::uint64_t cache_bytes = 0;
  // The releases prepared by day and waiting for the night's run (deploy/prepared.h).
  std::vector<deploy::Prepared> prepared;
};

// Reads the till's status at `now`. A link at the maker's or the deploy folder, a deploy
// folder that is not a folder, and a file there that cannot be read or parsed are
// "{path}: {reason}" errors; a damaged history line is skipped.
Result<TillStatus> read_status(files::FileOps& ops, const Roots& roots,
                               std::chrono::system_clock::time_point now);

// The status as one compact JSON object, without a newline. Here and in every form below, texts
// are printed with their control characters escaped (escape_controls).
std::string status_json(const TillStatus& status, const Roots& roots);
// The status as text lines, each ending in a newline.
std::string status_text(const TillStatus& status, const Roots& roots);

// One history line as --history shows it: "{end}  exit {status}  {outcome}".
std::string run_line(const nlohmann::ordered_json& run);
// What a run did in a few words: the components it installed, updated or failed (with
// versions), "nothing changed", or why it was refused.
std::string run_outcome(const nlohmann::ordered_json& run);

// Prints the status (one JSON line with `json`) and returns 0; a status that cannot be read is
// "kestrun: {reason}" on standard error (and the JSON refusal line first with `json`) and 2.
int show_status(files::FileOps& ops, const Roots& roots,
                std::chrono::system_clock::time_point now, bool json);

// Prints the newest `query.count` runs, oldest first, one line each (with `json`, each run's
// history line as stored) and returns 0; an unreadable history is refused like a status.
int show_history(files::FileOps& ops, const Roots& roots, const ShowHistory& query);

}  // namespace kestrun
