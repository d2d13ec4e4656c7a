// check: what kestrun would refuse, what would fail tills later, and whether the uploaded files
// are the ones the manifest names.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "build_settings.h"
#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/release_check.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "publish/release_file.h"
#include "publish/uv_project.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

// A url that is a Windows path of its own: a drive's ("D:\\deploy\\gw.exe", "D:/deploy/gw.exe") or
// a share's ("\\\\server\\deploy\\gw.exe"). A till takes it as it is, wherever the manifest came
// from.
bool windows_path(std::string_view url) {
  if (url.size() >= 3 && std::isalpha(static_cast<unsigned char>(url[0])) && url[1] == ':' &&
      (url[2] == '\\' || url[2] == '/')) {
    return true;
  }
  return url.starts_with("\\\\");
}

// The artifact's place under the upload base: an absolute location as it is, anything else
// below the base as it would be below the manifest's folder.
std::string at_base(std::string_view base, std::string_view url) {
  if (url.find("://") != std::string_view::npos || windows_path(url)) return std::string(url);
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return fmt::format("{}/{}", base, url);
}

// What is at the location, whole: its digest is compared and its contents looked at. No more
// is read than a till would read of it (`most` and one byte that tells there is more), so a
// server that sends without end holds no more than that in memory.
Result<std::string> bytes_at(fetch::Network& network, const std::string& location,
                             std::uint64_t most) {
  auto reader = TRY(network.open(location));
  std::string bytes;
  const std::uint64_t limit = most == UINT64_MAX ? most : most + 1;
  TRY(fetch::read_to_end(
      *reader, location,
      [&](std::string_view piece) -> Result<void> {
        bytes += piece;
        return {};
      },
      limit));
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

struct Release {
  std::string label;  // "deployer 0.2.1", "startup 1.2.0"
  const manifest::Artifact* artifact;
  std::string component;  // DEPLOYER for kestrun's own releases
};

// A component's releases: the current one, then the previous ones in list order.
std::vector<const manifest::Artifact*> releases_of(const manifest::Component& component) {
  std::vector<const manifest::Artifact*> out{&component.current};
  for (const auto& older : component.previous) out.push_back(&older);
  return out;
}

// The deployer's release, then per component its current and previous ones.
std::vector<Release> releases_of(const manifest::Manifest& m) {
  std::vector<Release> releases{
      {fmt::format("deployer {}", m.deployer.version), &m.deployer, std::string(DEPLOYER)}};
  for (const auto& [name, component] : m.components) {
    releases.push_back(
        {fmt::format("{} {}", name, component.current.version), &component.current, name});
    for (const auto& older : component.previous) {
      releases.push_back({fmt::format("{} {}", name, older.version), &older, name});
    }
  }
  return releases;
}

// Within this of its expiry a manifest is about to be refused by the tills that check signatures.
constexpr std::chrono::hours EXPIRES_SOON{24};

// The times: a date a till would hold against every later manifest, an expiry that passed (a
// signing kestrun refuses the manifest; an unsigned one ignores expires, but a publisher who
// wrote it meant it), and with keys a generated_at that a signing kestrun cannot read.
void check_times(const manifest::Manifest& m, Clock& clock, bool with_keys, Checked& out) {
  std::vector<std::string>& problems = out.problems;
  const auto now = clock.wall();
  const auto generated = manifest::parse_utc(m.generated_at);
  if (with_keys && !generated) {
    problems.push_back(fmt::format("manifest: generated_at: {}", generated.error()));
  }
  if (generated && *generated > manifest::UtcTime::of(now + MAX_GENERATED_AHEAD)) {
    problems.push_back(fmt::format(
        "manifest: generated_at {} is more than {} minutes ahead of this clock ({}): a till that "
        "accepts it refuses every manifest generated before that time; set generated_at to now",
        m.generated_at, MAX_GENERATED_AHEAD.count(), rfc3339(now)));
  }
  if (!m.expires) return;
  if (auto expires = manifest::parse_utc(*m.expires); !expires) {
    problems.push_back(fmt::format("manifest: expires: {}", expires.error()));
  } else if (*expires <= manifest::UtcTime::of(now)) {
    problems.push_back(
        fmt::format("manifest expired at {} (generated at {}); edit expires and "
                    "sign again (sign --expires 28d does both)",
                    *m.expires, m.generated_at));
  } else if (*expires <= manifest::UtcTime::of(now + EXPIRES_SOON)) {
    out.warnings.push_back(fmt::format(
        "the manifest expires at {}, less than a day after this clock's {}: from then on every "
        "till that checks signatures refuses it; sign it again with a later expires (sign "
        "--expires 28d)",
        *m.expires, rfc3339(now)));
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
// against its size and digest and what a till reads in it. Each location is read once, whatever
// number of releases name it; the count is of the files read whole.
void check_artifacts(const std::string& location, const std::optional<std::string>& base,
                     const std::vector<Release>& releases, bool uvw, Clock& clock,
                     fetch::Network& network, Checked& out) {
  std::map<std::string, Result<std::string>> fetched;
  std::set<std::string> read_whole;
  for (const Release& r : releases) {
    const manifest::Artifact& a = *r.artifact;
    if (!is_digest_text(a.sha256)) {
      out.problems.push_back(fmt::format("{}: sha256 {} is not 64 hexadecimal digits", r.label,
                                         quoted_form(a.sha256)));
    }
    if (!a.size) {
      out.skipped.push_back(fmt::format(
          "{}: no size, so a till cuts its download only at {} bytes, this build's bound; "
          "add it again (add writes the size)",
          r.label, settings::MAX_ARTIFACT_BYTES));
    }
    const std::string resolved = windows_path(a.url) ? a.url : manifest::resolve(location, a.url);
    if (auto taken = fetch::check_scheme(resolved); !taken) {
      out.problems.push_back(fmt::format("{}: {}", r.label, taken.error()));
      continue;
    }
    if (!base) continue;
    const std::string from = at_base(*base, a.url);
#ifndef _WIN32
    if (windows_path(from)) {
      out.skipped.push_back(
          fmt::format("{}: {} is a path on the till; it is not read here", r.label, from));
      continue;
    }
#endif
    if (auto taken = fetch::check_scheme(from); !taken) {
      out.problems.push_back(fmt::format("{}: {}", r.label, taken.error()));
      continue;
    }
    const fetch::Content content(a.sha256, a.size);
    auto known = fetched.find(from);
    if (known == fetched.end()) {
      // Read to the largest bound any release gives it, so that each release's own is judged.
      std::uint64_t most = content.most();
      for (const Release& other : releases) {
        if (at_base(*base, other.artifact->url) != from) continue;
        most = std::max(most, fetch::Content(other.artifact->sha256, other.artifact->size).most());
      }
      known = fetched
                  .emplace(from, fetch::with_retries(from, clock,
                                                     [&] { return bytes_at(network, from, most); }))
                  .first;
    }
    const Result<std::string>& got = known->second;
    if (!got) {
      out.problems.push_back(fmt::format("{}: {}", r.label, got.error()));
      continue;
    }
    if (got->size() > content.most()) {
      out.problems.push_back(
          a.size ? fmt::format("{}: {}: more than the manifest's {} bytes", r.label, from, *a.size)
                 : fmt::format("{}: {}: more than {} bytes, this build's bound", r.label, from,
                               content.bound));
      continue;
    }
    read_whole.insert(from);
    if (a.size && got->size() != *a.size) {
      out.problems.push_back(fmt::format("{}: {}: {} bytes, the manifest's size is {}", r.label,
                                         from, got->size(), *a.size));
      continue;
    }
    if (const std::string digest = sha256_hex(*got); !digests_equal(digest, a.sha256)) {
      out.problems.push_back(
          digest_mismatch(fmt::format("{}: {}", r.label, from), digest, a.sha256));
      continue;
    }
    const AppFindings found = release_file_problems(r.component, a.version, *got, uvw);
    for (const std::string& fault : found.problems) {
      out.problems.push_back(fmt::format("{}: {}: {}", r.label, from, fault));
    }
    for (const std::string& open : found.skipped) {
      out.skipped.push_back(fmt::format("{}: {}: {}", r.label, from, open));
    }
  }
  if (base) {
    out.checked.push_back(
        fmt::format("{} file(s) under {}: sha256 and contents", read_whole.size(), *base));
  } else {
    out.skipped.push_back("the files: no --base names where they are uploaded");
  }
}

// Every site's pins against the releases listed.
void check_pins(const manifest::Manifest& m, std::vector<std::string>& problems) {
  for (const auto& [site, s] : m.sites) {
    for (const auto& [name, version] : s.pins) {
      auto component = m.components.find(name);
      if (component == m.components.end()) {
        problems.push_back(
            fmt::format("site {}: {} is not in the manifest", quoted_form(site), name));
        continue;
      }
      if (auto chosen = manifest::select_release(name, component->second, version); !chosen) {
        problems.push_back(fmt::format("site {}: {}", quoted_form(site), chosen.error()));
      }
    }
  }
}

// The site names the fleet uses against the manifest's sites. A name no entry has is a note: it
// pins nothing, which is right for a site meant to take every current release. An entry that
// none of the names is pins no till of the fleet: a misspelt site, or one that is gone.
void check_sites(const manifest::Manifest& m, const std::vector<std::string>& sites, Checked& out) {
  if (sites.empty()) return;
  for (const std::string& site : sites) {
    if (!m.sites.contains(site)) {
      out.notes.push_back(fmt::format(
          "site {}: no sites entry has this name, so its tills take every current release",
          quoted_form(site)));
    }
  }
  for (const auto& [name, site] : m.sites) {
    if (std::ranges::find(sites, name) == sites.end()) {
      out.problems.push_back(
          fmt::format("site {}: no --site names it, so its pins reach no till of the fleet",
                      quoted_form(name)));
    }
  }
}

// The keys of each sites entry: kestrun reads "pins" alone and passes over any other key, so a
// misspelt one ("pin") pins nothing and says nothing. "comment" is the documented harmless key.
void check_site_keys(std::string_view text, std::vector<std::string>& problems) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception&) {
    return;  // the reader named what it could not read
  }
  if (!doc.is_object() || !doc.contains("sites") || !doc["sites"].is_object()) return;
  for (const auto& [name, site] : doc["sites"].items()) {
    if (!site.is_object()) continue;
    for (const auto& [key, value] : site.items()) {
      if (key == "pins" || key == "comment") continue;
      problems.push_back(fmt::format("site {}: kestrun reads no {} of a site (only \"pins\"){}",
                                     quoted_form(name), quoted_form(key),
                                     site.contains("pins") ? "" : ", so the site pins nothing"));
    }
  }
}

std::string key_ids(std::span<const ecdsa::PublicKey> keys) {
  std::string out;
  for (const ecdsa::PublicKey& key : keys) out += (out.empty() ? "" : ", ") + key.id;
  return out;
}

std::string joined_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// The signature file beside a manifest checked without trusted keys. Each line names its key's
// id, and the key comes back from the signature and the bytes (signer_of): a line whose key does
// not is no longer a signature of these bytes, which every till with that key refuses, so it is
// a problem even here. Whether the keys that did sign are the ones the tills trust stays open.
void check_signers(const std::string& location, std::string_view text, fetch::Network& network,
                   Checked& out) {
  const std::string sig = location + std::string(manifest::SIGNATURE_SUFFIX);
  if (!network.open(sig)) return;  // none: an unsigned manifest
  auto sig_text = fetch::read_whole(network, sig, manifest::MAX_SIGNATURE_FILE);
  if (!sig_text) {
    out.problems.push_back(fmt::format("manifest signature: {}", sig_text.error()));
    return;
  }
  auto lines = manifest::parse_signature_file(*sig_text);
  if (!lines) {
    out.problems.push_back(fmt::format("manifest signature: {}: {}", sig, lines.error()));
    return;
  }
  std::vector<std::string> valid;
  std::vector<std::string> stale;
  for (const manifest::SignatureLine& line : *lines) {
    std::vector<std::string>& into = manifest::signer_of(text, line) ? valid : stale;
    if (std::ranges::find(into, line.key_id) == into.end()) into.push_back(line.key_id);
  }
  std::erase_if(stale,
                [&](const std::string& id) { return std::ranges::find(valid, id) != valid.end(); });
  for (const std::string& id : stale) {
    out.problems.push_back(fmt::format(
        "manifest signature: {}: the signature by key {} does not match the manifest's bytes: the "
        "manifest changed after it was signed; sign it again",
        sig, id));
  }
  if (valid.empty()) return;
  out.checked.push_back(fmt::format("{}: {} signature(s) match the manifest's bytes, by key(s) {}",
                                    sig, valid.size(), joined_ids(valid)));
  out.skipped.push_back(
      fmt::format("{}: whether the tills trust key(s) {}: no trusted keys; give --key-file FILE",
                  sig, joined_ids(valid)));
}

}  // namespace

Checked check_manifest(const CheckArgs& args, Clock& clock, fetch::Network& network) {
  Checked out;
  const bool with_keys = !args.trusted.empty();
  // What kestrun would refuse, in the texts of its refusals; nothing more when it cannot be read.
  auto read = manifest::read_manifest(network, args.location, clock, with_keys);
  if (!read) {
    out.problems.push_back(std::move(read).error());
    return out;
  }
  manifest::Review judged =
      manifest::review(read->text, args.trusted, read->signature, args.required);
  out.problems = std::move(judged.problems);
  if (with_keys) {
    const bool signature_fault = std::ranges::any_of(
        out.problems, [](const std::string& p) { return p.starts_with("manifest signature:"); });
    if (signature_fault) {
      // Which keys were tried tells a wrong --key-file from a changed manifest.
      for (std::string& p : out.problems) {
        if (p.starts_with("manifest signature:")) {
          p += fmt::format(" (checked with {}: {})", args.keys_from, key_ids(args.trusted));
        }
      }
    } else {
      out.checked.push_back(fmt::format("the signature ({}.sig) with {}: {}", args.location,
                                        args.keys_from, key_ids(args.trusted)));
      // review() read the file and found enough valid signatures; this says how many.
      auto lines = manifest::parse_signature_file(*read->signature->text);
      auto found = lines ? manifest::tally(read->text, *lines, args.trusted)
                         : Result<manifest::Tally>(std::unexpected(lines.error()));
      if (found) {
        out.checked.push_back(fmt::format("{} valid signature(s) by trusted keys ({}), {} required",
                                          found->valid.size(), joined_ids(found->valid),
                                          args.required));
      }
    }
  } else {
    check_signers(args.location, read->text, network, out);
  }
  if (!judged.manifest) return out;
  const manifest::Manifest& m = *judged.manifest;
  out.checked.push_back("the manifest as kestrun reads it");
  check_times(m, clock, with_keys, out);
  check_components(m, out.problems);
  check_artifacts(args.location, args.base, releases_of(m), starts_uvw(m), clock, network, out);
  check_pins(m, out.problems);
  check_site_keys(read->text, out.problems);
  check_sites(m, args.sites, out);
  return out;
}

std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted) {
  CheckArgs args{location, base, trusted, "the key(s) given", {}, 1};
  return check_manifest(args, clock, network).problems;
}

}  // namespace kestrun::publish
