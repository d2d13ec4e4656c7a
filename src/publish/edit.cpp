// add and pin: edits of the manifest document itself, so that keys this program does not know
// and the publisher's key order survive; the typed reader decides what the document means.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/release_check.h"
#include "fetch/fetch.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/version.h"
#include "publish/publish.h"
#include "util/file.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::publish {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::unexpected<Refusal> refuse(std::string message) {
  return std::unexpected(Refusal{EXIT_REFUSED, std::nullopt, std::move(message)});
}

bool known_component(std::string_view name) { return find_component(name) != nullptr; }

// The manifest as kestrun reads it and as a document to edit.
struct Loaded {
  manifest::Manifest manifest;
  Json doc;
};

// A manifest that kestrun would refuse is not edited: its faults are the publisher's to fix.
Outcome<Loaded> load(const fs::path& path) {
  auto text = read_file(path, manifest::MAX_MANIFEST_BYTES + 1);
  if (!text) {
    const std::string message = text.error().at(path).message();
    if (text.error().not_found) {
      return refuse(fmt::format("{}; start a manifest by adding the deployer", message));
    }
    return std::unexpected(Refusal{EXIT_NOT_OK, std::nullopt, message});
  }
  auto parsed = readable(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  try {
    return Loaded{std::move(*parsed), Json::parse(*text)};
  } catch (const Json::exception& e) {
    return refuse(fmt::format("manifest: {}", e.what()));
  }
}

Outcome<void> save(const fs::path& path, Json& doc, std::chrono::system_clock::time_point now) {
  doc["generated_at"] = rfc3339(now);
  const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  fs::path temp = path;
  temp += ".tmp";
  if (auto written = replace_file(path, temp, text); !written) {
    return std::unexpected(Refusal{EXIT_NOT_OK, std::nullopt, written.error().message()});
  }
  return {};
}

// The new release must be newer than the current one and listed nowhere yet.
Outcome<void> newcomer(std::string_view label, const AddArgs& args,
                       const manifest::Artifact& current,
                       const std::vector<manifest::Artifact>& previous) {
  const bool listed =
      current.version == args.version ||
      std::ranges::any_of(previous, [&](const auto& a) { return a.version == args.version; });
  if (listed) return refuse(fmt::format("{} {} is already listed", label, args.version));
  if (!args.allow_older && manifest::compare_versions(args.version, current.version) !=
                               std::strong_ordering::greater) {
    return refuse(fmt::format("{} {} is not newer than the current {}; --allow-older publishes "
                              "it anyway",
                              label, args.version, current.version));
  }
  return {};
}

Json artifact(const AddArgs& args, const std::string& sha256) {
  Json a = Json::object();
  a["version"] = args.version;
  a["url"] = args.url;
  a["sha256"] = sha256;
  return a;
}

// A check only for a component whose installer runs it, and no empty argument, which kestrun
// would refuse the whole manifest for.
Outcome<void> checkable(const AddArgs& args) {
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

Outcome<manifest::Manifest> readable(std::string_view text) {
  auto accepted = manifest::accept(text);
  if (!accepted) return refuse(std::move(accepted).error());
  return std::move(*accepted);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

Outcome<void> add(const AddArgs& args, std::chrono::system_clock::time_point now) {
  const bool deployer = args.component == DEPLOYER;
  if (!deployer && !known_component(args.component)) {
    return refuse(fmt::format("unknown component {}, known: deployer, {}",
                              quoted_form(args.component), component_names()));
  }
  if (deployer && args.requires_reboot) {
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
  auto sha256 = sha256_file(args.file);
  if (!sha256) return refuse(std::move(sha256).error());

  std::error_code ec;
  Loaded loaded;
  if (deployer && !fs::exists(args.manifest, ec)) {
    loaded.manifest.schema = SCHEMA;
    loaded.doc = Json::object();
    loaded.doc["schema"] = SCHEMA;
    loaded.doc["generated_at"] = "";
    loaded.doc["deployer"] = artifact(args, *sha256);
    loaded.doc["components"] = Json::object();
    return save(args.manifest, loaded.doc, now);
  }
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  loaded = std::move(*read);
  Json& doc = loaded.doc;

  if (deployer) {
    if (auto ok = newcomer(DEPLOYER, args, loaded.manifest.deployer, {}); !ok) return ok;
    const Json release = artifact(args, *sha256);
    for (const auto& [key, value] : release.items()) doc["deployer"][key] = value;
    return save(args.manifest, doc, now);
  }

  Json& components = doc["components"];
  auto known = loaded.manifest.components.find(args.component);
  if (known == loaded.manifest.components.end()) {
    Json fresh = artifact(args, *sha256);
    if (args.requires_reboot) fresh["requires_reboot"] = true;
    if (!args.check.empty()) fresh["check"] = args.check;
    components[args.component] = std::move(fresh);
    return save(args.manifest, doc, now);
  }
  const manifest::Component& component = known->second;
  if (auto ok = newcomer(args.component, args, component.current, component.previous); !ok) {
    return ok;
  }
  Json& entry = components[args.component];
  Json previous = Json::array();
  Json was{{"version", component.current.version},
           {"url", component.current.url},
           {"sha256", component.current.sha256}};
  // The check belongs to its release: a till pinned back to it runs the same test.
  if (!component.current.check.empty()) was["check"] = component.current.check;
  previous.push_back(std::move(was));
  if (entry.contains("previous")) {
    for (auto& older : entry["previous"]) previous.push_back(std::move(older));
  }
  while (previous.size() > args.keep) previous.erase(previous.size() - 1);
  const Json release = artifact(args, *sha256);
  for (const auto& [key, value] : release.items()) entry[key] = value;
  if (args.requires_reboot) {
    entry["requires_reboot"] = true;
  } else if (entry.contains("requires_reboot")) {
    entry["requires_reboot"] = false;
  }
  if (!args.check.empty()) {
    entry["check"] = args.check;
  } else {
    entry.erase("check");
  }
  entry["previous"] = std::move(previous);
  return save(args.manifest, doc, now);
}

Outcome<void> pin(const PinArgs& args, std::chrono::system_clock::time_point now) {
  if (!known_component(args.component)) {
    return refuse(fmt::format("unknown component {}, known: {}", quoted_form(args.component),
                              component_names()));
  }
  auto read = load(args.manifest);
  if (!read) return std::unexpected(std::move(read).error());
  Loaded& loaded = *read;
  Json& doc = loaded.doc;

  if (!args.version) {
    auto site = loaded.manifest.sites.find(args.site);
    if (site == loaded.manifest.sites.end() || !site->second.pins.contains(args.component)) {
      return refuse(fmt::format("site {} has no pin for {}", quoted_form(args.site),
                                args.component));
    }
    doc["sites"][args.site]["pins"].erase(args.component);
    return save(args.manifest, doc, now);
  }
  auto component = loaded.manifest.components.find(args.component);
  if (component == loaded.manifest.components.end()) {
    return refuse(fmt::format("{} is not in the manifest", args.component));
  }
  if (auto release = manifest::select_release(args.component, component->second, args.version);
      !release) {
    return refuse(std::move(release).error());
  }
  Json& site = doc["sites"][args.site];
  if (!site.contains("pins")) site["pins"] = Json::object();
  site["pins"][args.component] = *args.version;
  return save(args.manifest, doc, now);
}

}  // namespace kestrun::publish
