// check: what kestrun would refuse, what would fail tills later, and whether the uploaded files
// are the ones the manifest names.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/release_check.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

// The artifact's place under the upload base: an absolute location as it is, anything else
// below the base as it would be below the manifest's folder.
std::string at_base(std::string_view base, std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return fmt::format("{}/{}", base, url);
}

// The SHA-256 of what is at the location, in hex.
Result<std::string> digest_at(fetch::Network& network, const std::string& location) {
  auto reader = TRY(network.open(location));
  Sha256 sha;
  TRY(fetch::read_to_end(*reader, location, [&](std::string_view piece) -> Result<void> {
    sha.update(piece);
    return {};
  }));
  return hex(sha.finish());
}

struct Release {
  std::string label;  // "deployer 0.2.1", "startup 1.2.0"
  const manifest::Artifact* artifact;
};

// A component's releases: the current one, then the previous ones in list order.
std::vector<const manifest::Artifact*> releases_of(const manifest::Component& component) {
  std::vector<const manifest::Artifact*> out{&component.current};
  for (const auto& older : component.previous) out.push_back(&older);
  return out;
}

// The deployer's release, then per component its current and previous ones.
std::vector<Release> releases_of(const manifest::Manifest& m) {
  std::vector<Release> releases{{fmt::format("deployer {}", m.deployer.version), &m.deployer}};
  for (const auto& [name, component] : m.components) {
    releases.push_back({fmt::format("{} {}", name, component.current.version), &component.current});
    for (const auto& older : component.previous) {
      releases.push_back({fmt::format("{} {}", name, older.version), &older});
    }
  }
  return releases;
}

// The times: with keys as kestrun demands them (a past expiry is found once generated_at
// reads); without, only what could never be read.
void check_times(const manifest::Manifest& m, Clock& clock, bool with_keys,
                 std::vector<std::string>& problems) {
  const auto generated = manifest::parse_utc(m.generated_at);
  if (with_keys && !generated) {
    problems.push_back(fmt::format("manifest: generated_at: {}", generated.error()));
  }
  if (!m.expires) return;
  if (auto expires = manifest::parse_utc(*m.expires); !expires) {
    problems.push_back(fmt::format("manifest: expires: {}", expires.error()));
  } else if (with_keys && generated) {
    if (auto fresh = manifest::check_fresh(m, clock.wall(), std::nullopt); !fresh) {
      problems.push_back(std::move(fresh).error());
    }
  }
}

// Names kestrun does not install, checks it would never run, and releases listed twice.
void check_components(const manifest::Manifest& m, std::vector<std::string>& problems) {
  for (const auto& [name, component] : m.components) {
    if (find_component(name) == nullptr) {
      problems.push_back(fmt::format("{}: not a component kestrun installs ({})", quoted_form(name),
                                     component_names()));
    } else if (!deploy::runs_checks(name)) {
      for (const manifest::Artifact* release : releases_of(component)) {
        if (release->check.empty()) continue;
        problems.push_back(fmt::format("{} {}: check: kestrun runs no check for {}", name,
                                       release->version, name));
      }
    }
    std::set<std::string> seen{component.current.version};
    for (const auto& older : component.previous) {
      if (!seen.insert(older.version).second) {
        problems.push_back(fmt::format("{} {}: listed twice", name, older.version));
      }
    }
  }
}

// Each release's digest text and location, and with an upload base the file uploaded there
// against its digest.
void check_artifacts(const std::string& location, const std::optional<std::string>& base,
                     const std::vector<Release>& releases, Clock& clock, fetch::Network& network,
                     std::vector<std::string>& problems) {
  for (const Release& r : releases) {
    const manifest::Artifact& a = *r.artifact;
    if (!is_digest_text(a.sha256)) {
      problems.push_back(
          fmt::format("{}: sha256 {} is not 64 hexadecimal digits", r.label, quoted_form(a.sha256)));
    }
    if (auto taken = fetch::check_scheme(manifest::resolve(location, a.url)); !taken) {
      problems.push_back(fmt::format("{}: {}", r.label, taken.error()));
      continue;
    }
    if (!base) continue;
    const std::string from = at_base(*base, a.url);
    if (auto taken = fetch::check_scheme(from); !taken) {
      problems.push_back(fmt::format("{}: {}", r.label, taken.error()));
      continue;
    }
    auto got = fetch::with_retries(from, clock, [&] { return digest_at(network, from); });
    if (!got) {
      problems.push_back(fmt::format("{}: {}", r.label, got.error()));
    } else if (!digests_equal(*got, a.sha256)) {
      problems.push_back(fmt::format("{}: {}: sha256 is {}, the manifest says {}", r.label, from,
                                     *got, a.sha256));
    }
  }
}

// Every site's pins against the releases listed.
void check_pins(const manifest::Manifest& m, std::vector<std::string>& problems) {
  for (const auto& [site, s] : m.sites) {
    for (const auto& [name, version] : s.pins) {
      auto component = m.components.find(name);
      if (component == m.components.end()) {
        problems.push_back(fmt::format("site {}: {} is not in the manifest", quoted_form(site), name));
        continue;
      }
      if (auto chosen = manifest::select_release(name, component->second, version); !chosen) {
        problems.push_back(fmt::format("site {}: {}", quoted_form(site), chosen.error()));
      }
    }
  }
}

}  // namespace

std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted) {
  // What kestrun would refuse, in the texts of its refusals; nothing more when it cannot be read.
  auto read = manifest::read_manifest(network, location, clock, !trusted.empty());
  if (!read) return {std::move(read).error()};
  manifest::Review judged = manifest::review(read->text, trusted, read->signature);
  std::vector<std::string> problems = std::move(judged.problems);
  if (!judged.manifest) return problems;
  const manifest::Manifest& m = *judged.manifest;
  check_times(m, clock, !trusted.empty(), problems);
  check_components(m, problems);
  check_artifacts(location, base, releases_of(m), clock, network, problems);
  check_pins(m, problems);
  return problems;
}

}  // namespace kestrun::publish
