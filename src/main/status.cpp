// --status and --history: reading the deploy folder's files and printing what they say.
#include "main/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "deploy/components.h"
#include "deploy/plan.h"
#include "deploy/refusal.h"
#include "main/driver.h"
#include "manifest/version.h"
#include "state/accepted.h"
#include "state/history.h"
#include "state/reboot_owed.h"
#include "state/remembered.h"
#include "util/console.h"
#include "util/json_reader.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Folders below the cache are a component's and its versions'; a deeper tree is not the cache's
// and is not walked further.
constexpr int CACHE_DEPTH = 16;

// Adds up the sizes of the files in this folder and, by calling itself, in the folders below it. A
// folder that isn't there counts 0, so a till without a cache, or a folder removed after its
// parent was listed, is no error; any other failure ends the whole sum. read_status starts it at
// depth 0, so a folder at depth 16 still has its own files counted but the folders inside it are
// not entered.
Result<std::uint64_t> folder_bytes(files::FileOps& ops, const fs::path& folder, int depth) {
  auto entries = ops.list(folder);
  if (!entries) {
    if (entries.error().not_found) return std::uint64_t{0};
    return fail(entries.error());
  }
  std::uint64_t bytes = 0;
  for (const files::DirEntry& entry : *entries) {
    if (entry.kind == files::Kind::File) {
      auto status = ops.status(entry.path);
      if (!status) return fail(status.error());
      // A file removed since the listing counts nothing; a link there is not followed.
      if (status->kind == files::Kind::File) bytes += status->size;
    } else if (entry.kind == files::Kind::Folder && depth < CACHE_DEPTH) {
      bytes += TRY(folder_bytes(ops, entry.path, depth + 1));
    }
  }
  return bytes;
}

// The folder must be a real folder or missing; a link is refused as the runs refuse it.
Result<files::Kind> folder_kind(files::FileOps& ops, const fs::path& folder) {
  // A missing folder is expected to come back as a kind here, not as an error, so an error means
  // the path could not be examined.
  auto status = ops.status(folder);
  if (!status) return fail(status.error());
  if (status->kind == files::Kind::Link) {
    return fail(fmt::format("{} is a link; refusing to use it", display(folder)));
  }
  if (status->kind == files::Kind::File) {
    return fail(fmt::format("{}: not a folder", display(folder)));
  }
  // Missing goes back as a value because the callers differ on it: read_status answers with an
  // undeployed till, while show_history goes on to read the history.
  return status->kind;
}

// Gives three answers: an error when the path cannot be examined, an empty optional when there is
// no lock file, and a LockSeen for anything else found at the path.
Result<std::optional<LockSeen>> read_lock(files::FileOps& ops, const fs::path& file,
                                          std::chrono::system_clock::time_point now) {
  auto status = ops.status(file);
  if (!status) return fail(status.error());
  if (status->kind == files::Kind::Missing) return std::optional<LockSeen>();
  LockSeen seen;
  // The contents serve to name the holder and nothing more. A text that cannot be read or parsed
  // leaves `holder` empty, and the lock is still reported as held.
  if (status->kind == files::Kind::File) {
    if (auto text = ops.read(file)) seen.holder = lock::Holder::parse(*text);
  }
  // The age comes from the file and `now`, not from the parsed holder, so a lock file with damaged
  // contents still gets an age and a stale mark.
  seen.heartbeat_age = lock::heartbeat_age(ops, file, now);
  seen.stale = lock::is_stale_age(seen.heartbeat_age);
  return std::optional<LockSeen>(std::move(seen));
}

// The value with every text (keys included) written as escape_controls writes it: the history
// holds words of gateways and children, and an older kestrun stored some of them raw.
Json escaped(const Json& value) {
  // Returns a copy and goes down through arrays and objects; numbers, booleans and null come back
  // unchanged through the last return.
  if (value.is_string()) return escape_controls(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(escaped(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Json is the ordered kind, so the copy keeps the members in the order the source had them.
    for (const auto& [key, member] : value.items()) out[escape_controls(key)] = escaped(member);
    return out;
  }
  return value;
}

// Escaping comes before dumping: the dump then doubles each backslash, so whoever parses the
// output gets the visible escape as text and not the control character. The indent of -1 keeps the
// output on one line, and the replace handler puts a replacement character for bytes that are not
// UTF-8, where the library's default would throw.
std::string printed_json(const Json& value) {
  return escaped(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads one text from a history line without trusting its shape: a value that is no object, an
// absent key and a member of another type all give `otherwise`. With {"end":5}, asking for "end"
// gives "-". The contains test has to precede the lookup, because operator[] on a const object
// needs a key that exists.
std::string text_of(const Json& j, std::string_view key, std::string_view otherwise = "-") {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::string(otherwise);
}

// The last second of the year 9999: a time in a file beyond it is shown as the number it is.
constexpr std::uint64_t LAST_SHOWN_TIME = 253'402'300'799;

// The limit is tested while the number is still unsigned. 18446744073709551615 cast to the signed
// count of seconds would become -1, a moment in 1969; here it is printed as that number followed
// by "unix time".
std::string unix_time(std::uint64_t seconds) {
  if (seconds > LAST_SHOWN_TIME) return fmt::format("{} unix time", seconds);
  return state::history_time(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))));
}

// How much of a failed component's error a run's line shows.
constexpr std::size_t FAILURE_SHOWN_BYTES = 120;

// The actions a history line names: what a run changed or failed, and what a dry run would
// change.
bool names_action(std::string_view action) {
  // Actions outside this list, such as "unchanged" or "skipped", are left out of the line, so a
  // run with nothing else reads "nothing changed".
  return action == deploy::INSTALLED || action == deploy::UPDATED || action == deploy::FAILED ||
         action == "would-install" || action == "would-update";
}

// A line without an args array counts as an ordinary run. Each argument is compared as JSON, so
// one that is not a text simply doesn't match and nothing is thrown.
bool downloads_only(const Json& run) {
  if (!run.contains("args") || !run["args"].is_array()) return false;
  return std::ranges::any_of(run["args"], [](const Json& a) { return a == "--download-only"; });
}

// The newest line that applied a manifest, as Applied.
std::optional<Applied> last_applied(const std::vector<Json>& runs) {
  // The newest run is at the end of the history, so the search goes backwards and returns at the
  // first line that qualifies. Refused runs drop out because they carry no report object.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (!run->contains("report") || !(*run)["report"].is_object() || downloads_only(*run)) continue;
    const Json& report = (*run)["report"];
    // The comparison is with the JSON value true, so a report without dry_run, or with another
    // type there, counts as a real run.
    if (report.contains("dry_run") && report["dry_run"] == true) continue;
    Applied out;
    out.manifest = text_of(report, "manifest", "");
    out.end = text_of(*run, "end", "");
    out.exit = run->contains("exit") ? (*run)["exit"] : Json(nullptr);
    // The report's deployer wins over the line's own, and an empty text remains when neither has
    // one. A line with "0.2.1" whose report says "0.2.2" gives "0.2.2".
    out.deployer = text_of(report, "deployer", text_of(*run, "deployer", ""));
    // `releases` stays unset when the line has no such object, which is not the same as an empty
    // map: behind() answers "unknown" for the first and "not behind" for the second. A version
    // that is not a text is dropped.
    if (run->contains("releases") && (*run)["releases"].is_object()) {
      std::map<std::string, std::string> releases;
      for (const auto& [name, version] : (*run)["releases"].items()) {
        if (version.is_string()) releases[name] = version.get<std::string>();
      }
      out.releases = std::move(releases);
    }
    if (report.contains("components") && report["components"].is_array()) {
      for (const Json& entry : report["components"]) {
        // An entry without a name is filed under "-", and when a name occurs twice the later
        // action replaces the earlier.
        out.actions[text_of(entry, "name")] = text_of(entry, "action");
      }
    }
    return out;
  }
  return std::nullopt;
}

Json signing_json(const Signing& signing) {
  // The key list alone decides whether signatures are checked; signing_text makes the same test,
  // so both printed forms agree even if `required` holds a number.
  if (signing.key_ids.empty()) return Json(nullptr);
  Json j = Json::object();
  j["required"] = signing.required;
  j["keys"] = signing.key_ids;
  return j;
}

std::string signing_text(const Signing& signing) {
  if (signing.key_ids.empty()) return "not checked: this kestrun takes manifests unsigned";
  return fmt::format("{} of the keys {} must sign each manifest", signing.required,
                     fmt::join(signing.key_ids, ", "));
}

// What can be read of an installed.json the strict reader refuses: the site and the gateway's
// layout when they are texts, and each component record whose version is a text (its other
// fields when they have their types). Bytes that are not JSON give an empty state.
state::State readable_state(files::FileOps& ops, const fs::path& file) {
  state::State out;
  auto text = ops.read(file);
  // Bytes that are not UTF-8 and a text nested too deeply are turned away before the parser sees
  // them.
  if (!text || !valid_utf8(*text) || too_deep_at(*text) != std::string_view::npos) return out;
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw, and
  // the is_object test below turns that into the empty state.
  const Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  if (doc.contains("site") && doc["site"].is_string()) out.site = doc["site"].get<std::string>();
  if (doc.contains("gateway_layout") && doc["gateway_layout"].is_string()) {
    out.gateway_layout = doc["gateway_layout"].get<std::string>();
  }
  // A site and a gateway layout read above are kept even when the components are missing or of the
  // wrong type.
  if (!doc.contains("components") || !doc["components"].is_object()) return out;
  for (const auto& [name, record] : doc["components"].items()) {
    // The version is the one field a record cannot do without; the others keep the defaults of
    // state::Installed. From {"uv":7,"bridge":{"version":"0.9.0"}} uv is skipped and bridge is
    // kept.
    if (!record.is_object() || !record.contains("version") || !record["version"].is_string()) {
      continue;
    }
    state::Installed installed;
    installed.version = record["version"].get<std::string>();
    if (record.contains("sha256") && record["sha256"].is_string()) {
      installed.sha256 = record["sha256"].get<std::string>();
    }
    // A negative number, a fraction or a text is not taken as a time, so the conversion below
    // cannot change its value.
    if (record.contains("installed_at") && record["installed_at"].is_number_unsigned()) {
      installed.installed_at = record["installed_at"].get<std::uint64_t>();
    }
    if (record.contains("previous") && record["previous"].is_string()) {
      installed.previous = record["previous"].get<std::string>();
    }
    out.components.emplace(name, std::move(installed));
  }
  return out;
}

// A file that cannot be read at all stops the status; one that reads but does not parse is
// noted as damaged. The loaders tell the two apart only by their messages, so the file is read
// once more here.
template <class Value>
Result<Value> noted(files::FileOps& ops, const fs::path& file, Result<Value> loaded,
                    TillStatus& status) {
  // On failure a second read decides: if it fails too, the loader's error goes back and the
  // caller's TRY ends the status. If it succeeds, the error text joins `damaged` and an empty
  // Value stands in, so the remaining files are still shown.
  if (loaded) return loaded;
  if (!ops.read(file)) return std::unexpected(std::move(loaded).error());
  status.damaged.push_back(std::move(loaded).error());
  return Value{};
}

}  // namespace

// The two empty answers differ: nullopt means nothing to compare with, an empty list means nothing
// lags. The entries follow the names' order in the releases map.
std::optional<std::vector<std::string>> behind(const TillStatus& status) {
  if (!status.applied || !status.applied->releases) return std::nullopt;
  const Applied& applied = *status.applied;
  std::vector<std::string> out;
  for (const auto& [name, current] : *applied.releases) {
    if (name == "deployer") {
      // The kestrun is reported when the manifest's version is greater, so a copy newer than the
      // manifest is not behind. An empty deployer leaves nothing to compare.
      if (!applied.deployer.empty() &&
          manifest::compare_versions(current, applied.deployer) == std::strong_ordering::greater) {
        out.push_back(fmt::format("kestrun {}, current {}", applied.deployer, current));
      }
      continue;
    }
    auto installed = status.installed.components.find(name);
    if (installed != status.installed.components.end()) {
      // For a component any difference counts, so one installed at a newer version than the
      // manifest's is listed too.
      if (installed->second.version != current) {
        out.push_back(fmt::format("{} {}, current {}", name, installed->second.version, current));
      }
      continue;
    }
    auto action = applied.actions.find(name);
    // A component the report doesn't mention at all is listed like one that failed; "skipped" is
    // the one action that keeps a component not installed off the list.
    if (action == applied.actions.end() || action->second != deploy::SKIPPED) {
      out.push_back(fmt::format("{} not installed, current {}", name, current));
    }
  }
  return out;
}

Result<TillStatus> read_status(files::FileOps& ops, const Roots& roots,
                               std::chrono::system_clock::time_point now) {
  TillStatus status;
  // If either folder is missing, the default status goes back as a success with `deployed` false,
  // before a file is read.
  if (TRY(folder_kind(ops, roots.maker_data())) == files::Kind::Missing) return status;
  if (TRY(folder_kind(ops, roots.deploy_dir())) == files::Kind::Missing) return status;
  status.deployed = true;
  auto installed = state::State::load(ops, roots.state_file());
  // noted returns a plain State whether or not the file was damaged, so the damage has to be
  // remembered here for the second, lenient reading below.
  const bool installed_damaged = !installed && ops.read(roots.state_file()).has_value();
  status.installed = TRY(noted(ops, roots.state_file(), std::move(installed), status));
  if (installed_damaged) status.installed = readable_state(ops, roots.state_file());
  status.holds =
      TRY(noted(ops, roots.holds_file(), state::load_holds(ops, roots.holds_file()), status));
  status.failed_checks =
      TRY(noted(ops, roots.failed_checks_file(),
                state::load_failed_checks(ops, roots.failed_checks_file()), status));
  // From here on errors are not sent through noted: whatever the accepted, lock, reboot or history
  // reader returns as an error ends the status instead of joining `damaged`.
  status.accepted = TRY(state::load_accepted(ops, roots.accepted_file()));
  status.lock = TRY(read_lock(ops, roots.lock_file(), now));
  status.reboot_owed = TRY(state::reboot_owed(ops, roots.reboot_owed_file()));
  auto runs = TRY(state::read_history(ops, roots.history_file()));
  // last_applied must look at the runs before the next line moves the newest one out of the
  // vector; afterwards that element no longer holds its report.
  status.applied = last_applied(runs);
  if (!runs.empty()) status.last_run = std::move(runs.back());
  // The parent of uv's cache folder is the folder shared by the components' caches, so all of them
  // are counted, not uv's alone.
  status.cache_bytes = TRY(folder_bytes(ops, roots.cache("uv").parent_path(), 0));
  status.prepared = deploy::prepared_records(ops, roots);
  return status;
}

std::string run_outcome(const Json& run) {
  // A refusal is looked at first and wins over a report in the same line. One that is no object,
  // or has no error text, reads "no reason recorded".
  if (run.contains("refusal")) {
    return fmt::format("refused: {}", text_of(run["refusal"], "error", "no reason recorded"));
  }
  if (!run.contains("report") || !run["report"].is_object()) return "no report recorded";
  const Json& report = run["report"];
  std::vector<std::string> changes;
  if (report.contains("components") && report["components"].is_array()) {
    for (const Json& entry : report["components"]) {
      const std::string action = text_of(entry, "action");
      if (!names_action(action)) continue;
      const std::string before = text_of(entry, "before", "");
      const std::string after = text_of(entry, "after", "");
      // A first install has no version before it, and an unchanged one would repeat itself, so
      // both show a single version. 1.3.0 to 1.4.0 gives "1.3.0 -> 1.4.0", and a version that is
      // gone afterwards gives "1.3.0 -> -".
      std::string versions = before.empty() || before == after
                                 ? after
                                 : fmt::format("{} -> {}", before, after.empty() ? "-" : after);
      std::string change = fmt::format("{} {} {}", text_of(entry, "name"), action, versions);
      // A failure names its error, quoted and cut, so the one line says what to look at.
      if (action == deploy::FAILED && entry.contains("error") && entry["error"].is_string()) {
        // An error of 300 bytes shows its first 120, followed by "... [180 bytes cut]", all inside
        // the quotes.
        change += fmt::format(": {}", quoted_form(outside_text(entry["error"].get<std::string>(),
                                                               FAILURE_SHOWN_BYTES)));
      }
      changes.push_back(std::move(change));
    }
  }
  const bool dry = report.contains("dry_run") && report["dry_run"] == true;
  std::string what =
      changes.empty() ? "nothing changed" : fmt::format("{}", fmt::join(changes, ", "));
  return dry ? "dry run: " + what : what;
}

std::string run_line(const Json& run) {
  std::string exit = "?";
  if (run.contains("exit") && run["exit"].is_number_integer()) {
    exit = std::to_string(run["exit"].get<long long>());
  }
  // The escaping is done here on the whole line, because run_outcome returns its texts raw; a
  // caller that prints an outcome by another way must escape it, as status_json does through
  // printed_json.
  return escape_controls(
      fmt::format("{}  exit {}  {}", text_of(run, "end"), exit, run_outcome(run)));
}

// Values go in raw and printed_json escapes the whole object at the end, so a new member needs no
// escaping of its own. The members are printed in the order they are added here.
std::string status_json(const TillStatus& status, const Roots& roots) {
  Json j = Json::object();
  j["deploy_folder"] = display(roots.deploy_dir());
  j["deployed"] = status.deployed;
  j["site"] = status.installed.site ? Json(*status.installed.site) : Json(nullptr);
  Json components = Json::object();
  for (const auto& [name, installed] : status.installed.components) {
    Json c = Json::object();
    c["version"] = installed.version;
    c["installed_at"] = unix_time(installed.installed_at);
    c["previous"] = installed.previous ? Json(*installed.previous) : Json(nullptr);
    components[name] = std::move(c);
  }
  j["components"] = std::move(components);
  Json holds = Json::object();
  for (const auto& [name, hold] : status.holds) {
    // A braced list of pairs that each begin with a text becomes an object in this library, not an
    // array of arrays.
    holds[name] = Json{{"version", hold.version}, {"since", unix_time(hold.since)}};
  }
  j["holds"] = std::move(holds);
  Json failed = Json::object();
  for (const auto& [name, check] : status.failed_checks) {
    failed[name] = Json{{"version", check.version},
                        {"sha256", check.sha256},
                        {"at", unix_time(check.at)},
                        {"message", check.message}};
  }
  j["failed_checks"] = std::move(failed);
  j["damaged"] = status.damaged;
  j["accepted"] = status.accepted ? Json(*status.accepted) : Json(nullptr);
  if (status.lock) {
    Json l = Json::object();
    // An unknown holder gives null for pid and since inside a lock object, while a lock that is
    // free is null as a whole; a reader can tell the two apart.
    l["pid"] = status.lock->holder ? Json(status.lock->holder->pid) : Json(nullptr);
    l["since"] =
        status.lock->holder ? Json(unix_time(status.lock->holder->started)) : Json(nullptr);
    l["heartbeat_age"] = status.lock->heartbeat_age;
    l["stale"] = status.lock->stale;
    j["lock"] = std::move(l);
  } else {
    j["lock"] = nullptr;
  }
  j["reboot_owed"] = status.reboot_owed;
  if (status.last_run) {
    const Json& run = *status.last_run;
    Json last = Json::object();
    last["end"] = text_of(run, "end", "");
    last["exit"] = run.contains("exit") ? run["exit"] : Json(nullptr);
    last["outcome"] = run_outcome(run);
    // The kestrun that ran it: after a hand-over, the newer copy, which wrote the line.
    last["deployer"] = run.contains("deployer") ? run["deployer"] : Json(nullptr);
    j["last_run"] = std::move(last);
  } else {
    j["last_run"] = nullptr;
  }
  j["cache_bytes"] = status.cache_bytes;
  j["kestrun"] = VERSION;
  j["signatures"] = signing_json(status.signing);
  if (status.applied) {
    Json applied = Json::object();
    applied["manifest"] = status.applied->manifest;
    applied["end"] = status.applied->end;
    applied["exit"] = status.applied->exit;
    applied["deployer"] = status.applied->deployer;
    j["applied"] = std::move(applied);
  } else {
    j["applied"] = nullptr;
  }
  const auto lagging = behind(status);
  j["behind"] = lagging ? Json(*lagging) : Json(nullptr);
  // Unlike the other members, which are null or empty when there is nothing to tell, "prepared" is
  // left out altogether, so a reader must allow for its absence.
  if (!status.prepared.empty()) {
    Json prepared = Json::array();
    for (const deploy::Prepared& p : status.prepared) {
      prepared.push_back(
          {{"component", p.component}, {"version", p.version}, {"at", deploy::prepared_time(p)}});
    }
    j["prepared"] = std::move(prepared);
  }
  return printed_json(j);
}

std::string status_text(const TillStatus& status, const Roots& roots) {
  if (!status.deployed) {
    return fmt::format("kestrun has not run on this till: {} does not exist\n",
                       escape_controls(display(roots.deploy_dir())));
  }
  std::string out;
  // Each value passes through escape_controls here, so a newline in a text from a file cannot
  // begin a line of its own. Labels are padded to 15 columns and printed as given, so they must
  // come from the program.
  auto line = [&](std::string_view label, std::string_view text) {
    out += fmt::format("{:<15}{}\n", label, escape_controls(text));
  };
  line("deploy folder", display(roots.deploy_dir()));
  line("site", status.installed.site.value_or("-"));
  // The loop goes over the known components, not the installed ones, which fixes the order and
  // lets absent ones show as "not installed". A record under a name outside COMPONENTS appears in
  // the JSON form alone.
  for (const ComponentInfo& info : COMPONENTS) {
    auto found = status.installed.components.find(std::string(info.name));
    if (found == status.installed.components.end()) {
      line(info.name, "not installed");
      continue;
    }
    const state::Installed& installed = found->second;
    std::string text =
        fmt::format("{:<20}installed {}", installed.version, unix_time(installed.installed_at));
    if (installed.previous) text += fmt::format(", before it {}", *installed.previous);
    line(info.name, text);
  }
  for (const auto& [name, hold] : status.holds) {
    line("held", fmt::format("{} at {} since {}; --release-hold {} lets it go", name, hold.version,
                             unix_time(hold.since), name));
  }
  for (const auto& [name, check] : status.failed_checks) {
    line("failed check",
         fmt::format("{} {} on {}: {}; not tried again until its release "
                     "changes or --retry {}",
                     name, check.version, unix_time(check.at), check.message, name));
  }
  for (const std::string& damaged : status.damaged) line("damaged", damaged);
  if (status.accepted) {
    line("manifest", fmt::format("last accepted generated {}", *status.accepted));
  }
  if (!status.lock) {
    line("lock", "free");
  } else {
    const LockSeen& l = *status.lock;
    std::string who = l.holder ? fmt::format("held by pid {} since {}", l.holder->pid,
                                             unix_time(l.holder->started))
                               : std::string("held (the lock file does not say by whom)");
    line("lock", fmt::format("{}, last heartbeat {} s ago{}", who, l.heartbeat_age,
                             l.stale ? "; stale: the next run takes it over" : ""));
  }
  line("reboot", status.reboot_owed ? "owed: the next run at night schedules it" : "none owed");
  // The line is already escaped by run_line and passes through escape_controls a second time; that
  // changes nothing, as no controls are left in it.
  line("last run", status.last_run ? run_line(*status.last_run) : "none recorded");
  line("cache", fmt::format("{} ({} bytes)", files::megabytes(status.cache_bytes, true),
                            status.cache_bytes));
  line("kestrun", std::string(VERSION));
  line("signatures", signing_text(status.signing));
  if (status.applied) {
    // Texts the history did not record are shown as "-", where the JSON form gives them as empty
    // strings.
    line("applied", fmt::format("manifest generated {}, by kestrun {}, ended {}",
                                status.applied->manifest.empty() ? "-" : status.applied->manifest,
                                status.applied->deployer.empty() ? "-" : status.applied->deployer,
                                status.applied->end.empty() ? "-" : status.applied->end));
  } else {
    line("applied", "no run applied a manifest");
  }
  const auto lagging = behind(status);
  if (!lagging) {
    line("behind", "unknown: no run recorded the manifest's releases");
  } else {
    line("behind", lagging->empty() ? "no: every release is the manifest's current one"
                                    : fmt::format("{}", fmt::join(*lagging, "; ")));
  }
  for (const deploy::Prepared& p : status.prepared) line("prepared", deploy::prepared_line(p));
  return out;
}

int show_status(files::FileOps& ops, const Roots& roots, std::chrono::system_clock::time_point now,
                bool json, const Signing& signing) {
  auto status = read_status(ops, roots, now);
  if (!status) return print_refusal(json, EXIT_REFUSED, std::nullopt, status.error());
  // read_status leaves `signing` empty, so it has to be filled in before either form is printed;
  // otherwise the output would say that manifests are taken unsigned.
  status->signing = signing;
  write_stdout(json ? status_json(*status, roots) + "\n" : status_text(*status, roots));
  return EXIT_OK;
}

int show_history(files::FileOps& ops, const Roots& roots, const ShowHistory& query) {
  // A missing folder passes both checks and the history reader then settles what is shown; a link
  // or a plain file at either path is refused before the history is opened.
  if (auto kind = folder_kind(ops, roots.maker_data()); !kind) {
    return print_refusal(query.json, EXIT_REFUSED, std::nullopt, kind.error());
  }
  if (auto kind = folder_kind(ops, roots.deploy_dir()); !kind) {
    return print_refusal(query.json, EXIT_REFUSED, std::nullopt, kind.error());
  }
  auto runs = state::read_history(ops, roots.history_file());
  if (!runs) return print_refusal(query.json, EXIT_REFUSED, std::nullopt, runs.error());
  // The comparison keeps the unsigned subtraction from wrapping when fewer runs exist than were
  // asked for. With 25 runs and a count of 10 it starts at index 15; with 3 runs it starts at 0.
  const std::size_t from = runs->size() > query.count ? runs->size() - query.count : 0;
  std::string out;
  // With `json` an empty history prints nothing, so a program reading the output line by line
  // never meets a line that is not JSON.
  if (runs->empty() && !query.json) out = "no runs recorded on this till\n";
  for (std::size_t i = from; i < runs->size(); ++i) {
    const Json& run = (*runs)[i];
    out += query.json ? printed_json(run) : run_line(run);
    out += '\n';
  }
  write_stdout(out);
  return EXIT_OK;
}

}  // namespace kestrun
