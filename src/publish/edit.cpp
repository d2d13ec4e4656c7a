// The edits of a manifest (add, pin, promote, remove, set-reboot, expires): changes of the
// document itself, so that keys this program does not know, the publisher's key order and layout
// survive; the typed reader decides what the document means.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/release_check.h"
#include "fetch/fetch.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "manifest/version.h"
#include "publish/json_text.h"
#include "publish/publish.h"
#include "publish/release_file.h"
#include "publish/release_history.h"
#include "util/file.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::publish {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

bool known_component(std::string_view name) { return find_component(name) != nullptr; }

// The manifest as kestrun reads it, as a document to edit, and as the text it was.
struct Loaded {
  manifest::Manifest manifest;
  Json doc;
  // Kept unchanged for save, which hands it to rewrite_json as the model for the layout.
  std::string text;
};

// A manifest that kestrun would refuse is not edited: its faults are the publisher's to fix.
CommandResult<Loaded> load(const fs::path& path) {
  auto text = read_file(path, manifest::MAX_MANIFEST_BYTES + 1);
  if (!text) {
    const std::string message = text.error().message();
    if (text.error().not_found) {
      return refuse(fmt::format("{}; start a manifest by adding the deployer", message));
    }
    return std::unexpected(Refusal::not_ok(message));
  }
  auto parsed = readable(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  try {
    return Loaded{std::move(*parsed), Json::parse(*text), std::move(*text)};
  } catch (const Json::exception& e) {
    return refuse(fmt::format("manifest: {}", e.what()));
  }
}

// A till that took the manifest dated `generated_at` refuses every one dated earlier, so an edit
// never moves the date back unless the publisher says so.
CommandResult<void> date_moves_on(const manifest::Manifest& m,
                                  std::chrono::system_clock::time_point now,
                                  bool allow_older_date) {
  auto was = manifest::parse_utc(m.generated_at);
  if (!was || allow_older_date || *was <= manifest::UtcTime::of(now)) return {};
  return refuse(fmt::format(
      "generated_at {} is later than this clock's {}: the edit would date the manifest back, and "
      "tills that took the one of {} refuse it; set this machine's clock right, or give "
      "--allow-older-date to date it {} anyway",
      m.generated_at, rfc3339(now), m.generated_at, rfc3339(now)));
}

CommandResult<void> write_text(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  if (auto written = replace_file(path, temp, text); !written) {
    return std::unexpected(Refusal::not_ok(written.error().message()));
  }
  return {};
}

// Every release of the manifest about to be written goes into its history first: a history
// that names a release the manifest never got to is harmless, one that misses a release is not.
CommandResult<void> remembered(const fs::path& path, const manifest::Manifest& m) {
  if (auto kept = remember_releases(path, m, m.generated_at); !kept) {
    return std::unexpected(Refusal::not_ok(std::move(kept).error()));
  }
  return {};
}

// The edited document written in the layout of the text it was read from.
CommandResult<void> save(const fs::path& path, const Loaded& loaded, Json& doc,
                         std::chrono::system_clock::time_point now, bool allow_older_date) {
  TRY(date_moves_on(loaded.manifest, now, allow_older_date));
  doc["generated_at"] = rfc3339(now);
  std::string text = rewrite_json(loaded.text, doc);
  // What kestrun reads back must be what was meant; a fault here is never written.
  auto again = readable(text);
  if (!again) {
    return std::unexpected(Refusal::not_ok(
        fmt::format("the edited manifest does not read back: {}", again.error().message)));
  }
  // What the manifest named before the edit first, in case no edit recorded it yet.
  TRY(remembered(path, loaded.manifest));
  TRY(remembered(path, *again));
  return write_text(path, text);
}

// The sites that pin `version` of `component`, in name order.
std::vector<std::string> pinned_by(const manifest::Manifest& m, std::string_view component,
                                   std::string_view version) {
  std::vector<std::string> sites;
  for (const auto& [name, site] : m.sites) {
    auto pin = site.pins.find(std::string(component));
    if (pin != site.pins.end() && pin->second == version) sites.push_back(quoted_form(name));
  }
  return sites;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The component's entry and its manifest record; refused when the manifest lists no such one.
CommandResult<const manifest::Component*> listed_component(const Loaded& loaded,
                                                           const std::string& name) {
  if (!known_component(name)) {
    return refuse(
        fmt::format("unknown component {}, known: {}", quoted_form(name), component_names()));
  }
  auto it = loaded.manifest.components.find(name);
  if (it == loaded.manifest.components.end()) {
    return refuse(fmt::format("{} is not in the manifest", name));
  }
  return &it->second;
}

// The component and the previous release args names; refused for the current release (saying
// `when_current`) and for one the manifest does not list.
CommandResult<std::pair<const manifest::Component*, const manifest::Artifact*>> previous_release(
    const Loaded& loaded, const ReleaseArgs& args, std::string_view when_current) {
  auto listed = listed_component(loaded, args.component);
  if (!listed) return std::unexpected(listed.error());
  const manifest::Component* component = *listed;
  if (component->current.version == args.version) {
    return refuse(fmt::format("{} {} {}", args.component, args.version, when_current));
  }
  auto chosen = std::ranges::find(component->previous, args.version, &manifest::Artifact::version);
  if (chosen == component->previous.end()) {
    return refuse(fmt::format("{} {} is not in the manifest (current or previous)", args.component,
                              args.version));
  }
  return std::pair{component, &*chosen};
}

// Sets the members of `release` on `entry`. A member the entry lacks (a "size" on a release
// published before sizes) goes at its end, which keeps the entry's own layout.
void put_release(Json& entry, const Json& release) {
  for (const auto& [key, value] : release.items()) entry[key] = value;
}

Json release_json(const manifest::Artifact& a) {
  Json out{{"version", a.version}, {"url", a.url}, {"sha256", a.sha256}};
  if (a.size) out["size"] = *a.size;
  if (!a.check.empty()) out["check"] = a.check;
  return out;
}

// The new release must be newer than the current one and listed nowhere yet.
CommandResult<void> newcomer(std::string_view label, const AddArgs& args,
                             const manifest::Artifact& current,
                             const std::vector<manifest::Artifact>& previous) {
  const bool listed =
      current.version == args.version ||
      std::ranges::any_of(previous, [&](const auto& a) { return a.version == args.version; });
  if (listed) return refuse(fmt::format("{} {} is already listed", label, args.version));
  if (!args.allow_older &&
      manifest::compare_versions(args.version, current.version) != std::strong_ordering::greater) {
    return refuse(
        fmt::format("{} {} is not newer than the current {}; --allow-older publishes "
                    "it anyway",
                    label, args.version, current.version));
  }
  return {};
}

// What a file is as the manifest names it: its digest and its size in bytes, and the bytes,
// which add reads as a till would.
struct FileFacts {
  std::string sha256;
  std::uint64_t size = 0;
  std::string bytes;
};

CommandResult<FileFacts> facts_of(const fs::path& file) {
  // A till reads no more than its build's bound of a file without a size; add writes the size,
  // and a file beyond the bound is no release a till could take.
  auto bytes = read_file(file, static_cast<std::size_t>(settings::MAX_ARTIFACT_BYTES) + 1);
  if (!bytes) return refuse(bytes.error());
  if (bytes->size() > settings::MAX_ARTIFACT_BYTES) {
    return refuse(fmt::format("{}: more than {} bytes, this build's bound of a download",
                              display(file), settings::MAX_ARTIFACT_BYTES));
  }
  Sha256 sha;
  sha.update(*bytes);
  const std::uint64_t size = bytes->size();
  return FileFacts{hex(sha.finish()), size, std::move(*bytes)};
}

// The file of the release read as a till will read it (release_file_problems); refused with
// everything a till would fail on, unless the publisher says --unchecked. What the check leaves
// open is returned as notes.
CommandResult<Notes> readable_release(const AddArgs& args, const FileFacts& file, bool uvw) {
  if (args.unchecked) return Notes{};
  const AppFindings found = release_file_problems(args.component, args.version, file.bytes, uvw);
  Notes notes;
  for (const std::string& open : found.skipped) {
    notes.push_back(fmt::format("{}: {}", display(args.file), open));
  }
  if (found.problems.empty()) return notes;
  std::string why;
  for (const std::string& problem : found.problems) why += (why.empty() ? "" : "; ") + problem;
  return refuse(
      fmt::format("{}: {}; not added (--unchecked adds it anyway)", display(args.file), why));
}

// Other bytes under a version or a file an earlier manifest named (release_history.h).
CommandResult<void> never_republished(const AddArgs& args, const FileFacts& file,
                                      const manifest::Manifest* m) {
  auto known = load_history(args.manifest);
  if (!known) return refuse(std::move(known).error());
  if (m != nullptr) {
    for (Named& n : releases_named(*m, m->generated_at)) known->push_back(std::move(n));
  }
  if (auto why =
          republished(*known, args.manifest, args.component, args.version, args.url, file.sha256)) {
    return refuse(std::move(*why));
  }
  return {};
}

Json artifact(const AddArgs& args, const FileFacts& file) {
  Json a = Json::object();
  a["version"] = args.version;
  a["url"] = args.url;
  a["sha256"] = file.sha256;
  a["size"] = file.size;
  return a;
}

// A check only for a component whose installer runs it, and no empty argument, which kestrun
// would refuse the whole manifest for.
CommandResult<void> checkable(const AddArgs& args) {
  if (args.check.empty()) return {};
  if (args.component == DEPLOYER) {
    return refuse("--check: the deployer is no component; kestrun runs no check of itself");
  }
  if (!deploy::runs_checks(args.component)) {
    return refuse(fmt::format("--check: kestrun runs no check for {}", args.component));
  }
  if (std::ranges::any_of(args.check, &std::string::empty)) return refuse("--check: empty");
  return {};
}

}  // namespace

CommandResult<manifest::Manifest> readable(std::string_view text) {
  auto accepted = manifest::accept(text);
  if (!accepted) return refuse(std::move(accepted).error());
  return std::move(*accepted);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor drops the fraction instead of rounding, so 23:59:58.999 is written as 23:59:58. It also
  // rounds down before 1970, which keeps the time of day below from turning negative.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

CommandResult<Notes> add(const AddArgs& args, std::chrono::system_clock::time_point now) {
  const bool deployer = args.component == DEPLOYER;
  if (!deployer && !known_component(args.component)) {
    return refuse(fmt::format("unknown component {}, known: deployer, {}",
                              quoted_form(args.component), component_names()));
  }
  if (deployer && args.requires_reboot.value_or(false)) {
    return refuse("--requires-reboot: the deployer is no component; it never needs a reboot");
  }
  TRY(checkable(args));
  if (!manifest::valid_version(args.version)) {
    return refuse(fmt::format("{} is not a version", quoted_form(args.version)));
  }
  if (args.url.empty()) return refuse("--url: empty");
  const std::string location = display(args.manifest);
  if (auto taken = fetch::check_scheme(manifest::resolve(location, args.url)); !taken) {
    return refuse(fmt::format("--url: {}", taken.error()));
  }
  auto facts = facts_of(args.file);
  if (!facts) return std::unexpected(std::move(facts).error());
  const FileFacts& released = *facts;

  std::error_code ec;
  if (deployer && !fs::exists(args.manifest, ec)) {
    TRY(never_republished(args, released, nullptr));
    auto notes = readable_release(args, released, false);
    if (!notes) return std::unexpected(std::move(notes).error());
    Json doc = Json::object();
    doc["schema"] = SCHEMA;
    doc["generated_at"] = rfc3339(now);
    doc["deployer"] = artifact(args, released);
    doc["components"] = Json::object();
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    auto started = readable(text);
    if (!started) return std::unexpected(std::move(started).error());
    TRY(remembered(args.manifest, *started));
    TRY(write_text(args.manifest, text));
    return std::move(*notes);
  }
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  Json doc = loaded.doc;
  // The checks of the release itself, once the manifest says what it follows.
  auto file_checked = [&]() -> CommandResult<Notes> {
    TRY(never_republished(args, released, &loaded.manifest));
    return readable_release(args, released, starts_uvw(loaded.manifest));
  };

  if (deployer) {
    if (auto ok = newcomer(DEPLOYER, args, loaded.manifest.deployer, {}); !ok) {
      return std::unexpected(ok.error());
    }
    auto notes = file_checked();
    if (!notes) return std::unexpected(std::move(notes).error());
    put_release(doc["deployer"], artifact(args, released));
    TRY(save(args.manifest, loaded, doc, now, args.allow_older_date));
    return std::move(*notes);
  }

  Json& components = doc["components"];
  auto known = loaded.manifest.components.find(args.component);
  if (known == loaded.manifest.components.end()) {
    auto notes = file_checked();
    if (!notes) return std::unexpected(std::move(notes).error());
    Json fresh = artifact(args, released);
    if (args.requires_reboot.value_or(false)) fresh["requires_reboot"] = true;
    if (!args.check.empty()) fresh["check"] = args.check;
    components[args.component] = std::move(fresh);
    TRY(save(args.manifest, loaded, doc, now, args.allow_older_date));
    return std::move(*notes);
  }
  const manifest::Component& component = known->second;
  if (auto ok = newcomer(args.component, args, component.current, component.previous); !ok) {
    return std::unexpected(ok.error());
  }
  auto checked_notes = file_checked();
  if (!checked_notes) return std::unexpected(std::move(checked_notes).error());
  Json& entry = components[args.component];
  std::vector<Json> older{release_json(component.current)};
  if (entry.contains("previous")) {
    for (auto& release : entry["previous"]) older.push_back(std::move(release));
  }
  // The newest `keep` stay, and beyond them every release a site pins: dropping one would fail
  // that component on every till of the site.
  Notes notes = std::move(*checked_notes);
  Json previous = Json::array();
  for (Json& release : older) {
    const std::string version = release.value("version", "");
    if (previous.size() < args.keep) {
      previous.push_back(std::move(release));
      continue;
    }
    const std::vector<std::string> sites = pinned_by(loaded.manifest, args.component, version);
    if (!sites.empty()) {
      notes.push_back(fmt::format("{} {} kept beyond --keep {}: site {} pin{} it", args.component,
                                  version, args.keep, joined(sites), sites.size() == 1 ? "s" : ""));
      previous.push_back(std::move(release));
    } else {
      notes.push_back(fmt::format("{} {} dropped from previous (--keep {})", args.component,
                                  version, args.keep));
    }
  }
  put_release(entry, artifact(args, released));
  if (args.requires_reboot) {
    if (*args.requires_reboot || entry.contains("requires_reboot")) {
      entry["requires_reboot"] = *args.requires_reboot;
    }
  }
  if (!args.check.empty()) {
    entry["check"] = args.check;
  } else {
    entry.erase("check");
  }
  entry["previous"] = std::move(previous);
  TRY(save(args.manifest, loaded, doc, now, args.allow_older_date));
  return notes;
}

CommandResult<void> pin(const PinArgs& args, std::chrono::system_clock::time_point now) {
  if (!known_component(args.component)) {
    return refuse(fmt::format("unknown component {}, known: {}", quoted_form(args.component),
                              component_names()));
  }
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  Json doc = loaded.doc;

  if (!args.version) {
    auto site = loaded.manifest.sites.find(args.site);
    if (site == loaded.manifest.sites.end() || !site->second.pins.contains(args.component)) {
      return refuse(
          fmt::format("site {} has no pin for {}", quoted_form(args.site), args.component));
    }
    doc["sites"][args.site]["pins"].erase(args.component);
    return save(args.manifest, loaded, doc, now, args.allow_older_date);
  }
  auto component = loaded.manifest.components.find(args.component);
  if (component == loaded.manifest.components.end()) {
    return refuse(fmt::format("{} is not in the manifest", args.component));
  }
  // A pin for a site no entry names yet is a new site or a misspelt one: pins only take effect
  // on tills whose site is exactly that name, so a typo would pin nothing and say nothing.
  if (!loaded.manifest.sites.contains(args.site) && !args.new_site) {
    std::vector<std::string> names;
    for (const auto& [name, site] : loaded.manifest.sites) names.push_back(quoted_form(name));
    return refuse(fmt::format(
        "site {} is not in the manifest ({}); give --new-site to start a site of that name",
        quoted_form(args.site),
        names.empty() ? std::string("it has no sites yet") : "its sites: " + joined(names)));
  }
  if (auto release = manifest::select_release(args.component, component->second, args.version);
      !release) {
    return refuse(std::move(release).error());
  }
  Json& site = doc["sites"][args.site];
  if (!site.contains("pins")) site["pins"] = Json::object();
  site["pins"][args.component] = *args.version;
  return save(args.manifest, loaded, doc, now, args.allow_older_date);
}

CommandResult<void> promote(const ReleaseArgs& args, std::chrono::system_clock::time_point now) {
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  auto found = previous_release(loaded, args, "is the current release already");
  if (!found) return std::unexpected(found.error());
  const auto [component, chosen] = *found;
  Json doc = loaded.doc;
  Json& entry = doc["components"][args.component];
  Json previous = Json::array();
  previous.push_back(release_json(component->current));
  bool taken = false;
  for (Json& release : entry["previous"]) {
    // The first listing is the one a pin selects; it moves up, any other stays.
    if (!taken && release.value("version", "") == args.version) {
      taken = true;
      continue;
    }
    previous.push_back(std::move(release));
  }
  entry["version"] = chosen->version;
  entry["url"] = chosen->url;
  entry["sha256"] = chosen->sha256;
  if (chosen->size) {
    entry["size"] = *chosen->size;
  } else {
    entry.erase("size");
  }
  if (chosen->check.empty()) {
    entry.erase("check");
  } else {
    entry["check"] = chosen->check;
  }
  entry["previous"] = std::move(previous);
  return save(args.manifest, loaded, doc, now, args.allow_older_date);
}

CommandResult<Notes> remove(const ReleaseArgs& args, std::chrono::system_clock::time_point now) {
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  auto found = previous_release(loaded, args, "is the current release; promote another one first");
  if (!found) return std::unexpected(found.error());
  const manifest::Artifact* chosen = found->second;
  if (auto sites = pinned_by(loaded.manifest, args.component, args.version); !sites.empty()) {
    return refuse(
        fmt::format("{} {} is pinned by site {}; clear the pin first (pin MANIFEST "
                    "SITE {} --clear) or pin another release",
                    args.component, args.version, joined(sites), args.component));
  }
  Json doc = loaded.doc;
  Json& previous = doc["components"][args.component]["previous"];
  Json kept = Json::array();
  for (Json& release : previous) {
    if (release.value("version", "") != args.version) kept.push_back(std::move(release));
  }
  previous = std::move(kept);
  TRY(save(args.manifest, loaded, doc, now, args.allow_older_date));
  // The file may go from the server once no manifest a till may still read names it.
  const std::string url = chosen->url;
  bool still_named = loaded.manifest.deployer.url == url;
  for (const auto& [name, c] : loaded.manifest.components) {
    if (c.current.url == url) still_named = true;
    for (const auto& older : c.previous) {
      if (older.url == url && !(name == args.component && older.version == args.version)) {
        still_named = true;
      }
    }
  }
  if (still_named) return Notes{};
  return Notes{fmt::format("{} is no longer named by this manifest", url)};
}

CommandResult<Notes> set_reboot(const ReleaseArgs& args,
                                std::chrono::system_clock::time_point now) {
  if (args.version != "true" && args.version != "false") {
    return refuse(
        fmt::format("set-reboot: {} is neither true nor false", quoted_form(args.version)));
  }
  const bool wanted = args.version == "true";
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  auto listed = listed_component(loaded, args.component);
  if (!listed) return std::unexpected(listed.error());
  if ((*listed)->requires_reboot == wanted) {
    return Notes{fmt::format("{} has requires_reboot {} already; nothing written", args.component,
                             args.version)};
  }
  Json doc = loaded.doc;
  doc["components"][args.component]["requires_reboot"] = wanted;
  TRY(save(args.manifest, loaded, doc, now, args.allow_older_date));
  return Notes{};
}

CommandResult<void> set_expires(const fs::path& manifest,
                                std::chrono::system_clock::duration valid_for,
                                std::chrono::system_clock::time_point now) {
  auto read = load(manifest);
  if (!read) return std::unexpected(std::move(read).error());
  const Loaded& loaded = *read;
  Json doc = loaded.doc;
  doc["expires"] = rfc3339(now + valid_for);
  return save(manifest, loaded, doc, now, false);
}

CommandResult<std::chrono::system_clock::duration> parse_duration(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] {
    return refuse(fmt::format("{} is not a duration (a number and d, h or w: 28d, 12h, 4w)",
                              quoted_form(text)));
  };
  if (text.size() < 2) return bad();
  auto count = parse_u64(text.substr(0, text.size() - 1));
  // Years beyond what a time point holds are no expiry a publisher means.
  if (!count || *count == 0 || *count > 100'000) return bad();
  const auto n = static_cast<std::int64_t>(*count);
  switch (text.back()) {
    case 'h':
      return duration_cast<system_clock::duration>(hours(n));
    case 'd':
      return duration_cast<system_clock::duration>(days(n));
    case 'w':
      return duration_cast<system_clock::duration>(weeks(n));
    default:
      return bad();
  }
}

}  // namespace kestrun::publish
