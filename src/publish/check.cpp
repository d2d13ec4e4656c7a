// check: what kestrun would refuse, what would fail tills later, and whether the uploaded files
// are the ones the manifest names.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "deploy/opts.h"
#include "fetch/fetch.h"
#include "main/driver.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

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
  std::vector<char> buffer(65536);
  while (true) {
    auto n = reader->read(buffer);
    if (!n) return fail(fmt::format("{}: {}", location, n.error()));
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
  }
  return hex(sha.finish());
}

struct Release {
  std::string label;  // "deployer 0.2.1", "startup 1.2.0"
  const manifest::Artifact* artifact;
};

}  // namespace

std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted) {
  std::vector<std::string> problems;
  if (auto taken = fetch::check_scheme(location); !taken) return {std::move(taken).error()};
  auto text = fetch::with_retries(location, clock, [&] { return read_whole(network, location); });
  if (!text) return {std::move(text).error()};
  if (!trusted.empty()) {
    // The same texts as kestrun's refusals.
    const std::string sig_location = location + std::string(manifest::SIGNATURE_SUFFIX);
    auto signatures = fetch::with_retries(sig_location, clock, [&] {
      return read_whole(network, sig_location, manifest::MAX_SIGNATURE_FILE);
    });
    if (!signatures) {
      problems.push_back(fmt::format("manifest signature: {}", signatures.error()));
    } else if (auto ok = manifest::verify_signature(*text, *signatures, trusted); !ok) {
      problems.push_back(fmt::format("manifest signature: {}: {}", sig_location, ok.error()));
    }
  }
  auto parsed = manifest::parse(*text);
  if (!parsed) {
    problems.push_back(fmt::format("manifest: {}", parsed.error()));
    return problems;
  }
  const manifest::Manifest& m = *parsed;
  if (auto schema = check_schema(m); !schema) problems.push_back(std::move(schema).error());
  // The times: with keys as kestrun demands them (a past expiry is found once generated_at
  // reads); without, only what could never be read.
  const auto generated = manifest::parse_utc(m.generated_at);
  if (!trusted.empty() && !generated) {
    problems.push_back(fmt::format("manifest: generated_at: {}", generated.error()));
  }
  if (m.expires) {
    if (auto expires = manifest::parse_utc(*m.expires); !expires) {
      problems.push_back(fmt::format("manifest: expires: {}", expires.error()));
    } else if (!trusted.empty() && generated) {
      if (auto fresh = manifest::check_fresh(m, clock.wall(), std::nullopt); !fresh) {
        problems.push_back(std::move(fresh).error());
      }
    }
  }

  std::vector<Release> releases{{fmt::format("deployer {}", m.deployer.version), &m.deployer}};
  for (const auto& [name, component] : m.components) {
    releases.push_back({fmt::format("{} {}", name, component.current.version), &component.current});
    for (const auto& older : component.previous) {
      releases.push_back({fmt::format("{} {}", name, older.version), &older});
    }
  }
  for (const Release& r : releases) {
    if (!manifest::valid_version(r.artifact->version)) {
      problems.push_back(
          fmt::format("manifest: {} is not a version", quoted_form(r.artifact->version)));
    }
  }
  for (const auto& [name, component] : m.components) {
    if (std::ranges::find(COMPONENTS, name) == COMPONENTS.end()) {
      problems.push_back(fmt::format("{}: not a component kestrun installs (uv, gateway, startup, "
                                     "bridge)",
                                     quoted_form(name)));
    }
    std::set<std::string> seen{component.current.version};
    for (const auto& older : component.previous) {
      if (!seen.insert(older.version).second) {
        problems.push_back(fmt::format("{} {}: listed twice", name, older.version));
      }
    }
  }
  for (const Release& r : releases) {
    const manifest::Artifact& a = *r.artifact;
    if (!hex_digest(a.sha256)) {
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
  return problems;
}

}  // namespace kestrun::publish
