// check: what kestrun would refuse, what would fail tills later, and whether the uploaded files
// are the ones the manifest names.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "apps/uv_programs.h"
#include "build_settings.h"
#include "deploy/components.h"
#include "deploy/opts.h"
#include "deploy/release_check.h"
#include "fetch/fetch.h"
#include "fetch/network.h"
#include "files/mem_file_ops.h"
#include "files/zip.h"
#include "manifest/accept.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "publish/publish.h"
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

// The uv whose Windows archives first hold uvw.exe (apps/uv_programs.h): the till's startup
// component names it too.
using apps::FIRST_UV_WITH_UVW;

// The most of one file at an application archive's top that check holds to read it as uv would.
constexpr std::uint64_t MAX_PROJECT_FILE = 4 * 1024 * 1024;

// What check takes from an archive: every file's name and the files at its top that a till's uv
// reads.
struct ArchiveLook {
  std::vector<std::string> names;
  AppFiles app;
  std::vector<std::string> too_large;  // top files longer than MAX_PROJECT_FILE, not kept
};

// Where a top file's text goes, or nothing for an entry check does not read.
std::optional<std::string>* kept_file(const files::ZipEntry& entry, AppFiles& app) {
  auto path = files::enclosed_name(entry.name);
  if (!path) return nullptr;
  const std::string name = display(*path);
  if (ascii_iequal(name, "uv.lock")) app.lock = true;
  if (ascii_iequal(name, "pyproject.toml")) return &app.pyproject;
  if (ascii_iequal(name, "uv.toml")) return &app.uv_toml;
  return nullptr;
}

// The archive through the till's own reader, each entry read to its end (so a damaged entry is
// found as the till would find it), or the reader's refusal.
Result<ArchiveLook> look_into(std::string_view bytes) {
  files::MemFileOps memory;
  const std::filesystem::path path = "/archive.zip";
  memory.put(path, bytes);
  auto file = memory.open(path);
  if (!file) return fail(file.error().message());
  auto zip = TRY(files::ZipReader::open(std::move(*file)));
  ArchiveLook look;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto entry = TRY(zip.next());
    if (!entry) break;
    if (entry->folder) continue;
    std::optional<std::string>* keep = kept_file(*entry, look.app);
    std::string text;
    bool whole = true;
    auto reader = TRY(zip.open_entry(*entry));
    while (const std::size_t got = TRY(reader.read(buffer))) {
      if (keep == nullptr || !whole) continue;
      if (text.size() + got > MAX_PROJECT_FILE) {
        whole = false;
        look.too_large.push_back(entry->name);
        continue;
      }
      text.append(buffer.data(), got);
    }
    if (keep != nullptr && whole) *keep = std::move(text);
    look.names.push_back(entry->name);
  }
  return look;
}

// The file name of an archive entry, after its last separator.
std::string_view leaf(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The script a till starts an application by, for the applications started so.
std::optional<EntryPoint> entry_point(const ComponentInfo& info) {
  switch (info.finish) {
    case AppFinish::PosShortcuts:
      return EntryPoint{"pos", "the POS shortcuts run it"};
    case AppFinish::ScaleData:
      return EntryPoint{"scale-bridge", "the bridge is set up with uv run scale-bridge"};
    case AppFinish::None:
      break;
  }
  return std::nullopt;
}

// Whether the manifest has an application whose shortcuts start uvw.exe.
bool starts_uvw(const manifest::Manifest& m) {
  return std::ranges::any_of(m.components, [](const auto& named) {
    const ComponentInfo* info = find_component(named.first);
    return info != nullptr && info->finish == AppFinish::PosShortcuts;
  });
}

// What a till would find wrong in the file of a component's release, before installing it or
// when it starts it: for uv the programs it runs (uvw.exe only where `uvw` says the manifest's
// shortcuts start it; uvx.exe never), for an application what its uv runs would make of it.
AppFindings contents_problems(std::string_view component, std::string_view bytes, bool uvw) {
  const ComponentInfo* info = find_component(component);
  if (info == nullptr) return {};
  if (info->kind == ComponentKind::Gateway) {
    if (bytes.starts_with("MZ")) return {};
    return {{"not a Windows program (it does not start with \"MZ\")"}, {}};
  }
  auto look = look_into(bytes);
  if (!look) return {{fmt::format("not an archive the till can read: {}", look.error())}, {}};
  AppFindings out;
  if (info->kind == ComponentKind::Uv) {
    // The till takes each program from wherever it lies in the archive.
    auto inside = [&](std::string_view program) {
      return std::ranges::any_of(
          look->names, [&](const std::string& name) { return ascii_iequal(leaf(name), program); });
    };
    if (!inside("uv.exe")) out.problems.push_back("no uv.exe inside");
    if (uvw && !inside("uvw.exe")) {
      out.problems.push_back(fmt::format(
          "no uvw.exe inside: the POS shortcuts start uvw.exe, which uv's Windows archives hold "
          "from uv {} on",
          FIRST_UV_WITH_UVW));
    }
    return out;
  }
  if (!look->too_large.empty()) {
    for (const std::string& name : look->too_large) {
      out.skipped.push_back(fmt::format("{}: more than {} bytes, not looked into",
                                        quoted_form(name), MAX_PROJECT_FILE));
    }
    return out;
  }
  const auto entry = entry_point(*info);
  if (!entry) return out;
  return judge_app_release(look->app, *entry);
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

// The times: a date a till would hold against every later manifest, an expiry that passed (a
// signing kestrun refuses the manifest; an unsigned one ignores expires, but a publisher who
// wrote it meant it), and with keys a generated_at that a signing kestrun cannot read.
void check_times(const manifest::Manifest& m, Clock& clock, bool with_keys,
                 std::vector<std::string>& problems) {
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
// against its digest and what a till reads in it.
void check_artifacts(const std::string& location, const std::optional<std::string>& base,
                     const std::vector<Release>& releases, bool uvw, Clock& clock,
                     fetch::Network& network, Checked& out) {
  std::size_t read = 0;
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
    auto got =
        fetch::with_retries(from, clock, [&] { return bytes_at(network, from, content.most()); });
    if (!got) {
      out.problems.push_back(fmt::format("{}: {}", r.label, got.error()));
      continue;
    }
    ++read;
    if (got->size() > content.most()) {
      out.problems.push_back(
          a.size ? fmt::format("{}: {}: more than the manifest's {} bytes", r.label, from, *a.size)
                 : fmt::format("{}: {}: more than {} bytes, this build's bound", r.label, from,
                               content.bound));
      continue;
    }
    if (a.size && got->size() != *a.size) {
      out.problems.push_back(fmt::format("{}: {}: {} bytes, the manifest's size is {}", r.label,
                                         from, got->size(), *a.size));
      continue;
    }
    if (const std::string digest = sha256_hex(*got); !digests_equal(digest, a.sha256)) {
      out.problems.push_back(fmt::format("{}: {}: sha256 is {}, the manifest says {}", r.label,
                                         from, digest, a.sha256));
      continue;
    }
    const AppFindings found = contents_problems(r.component, *got, uvw);
    for (const std::string& fault : found.problems) {
      out.problems.push_back(fmt::format("{}: {}: {}", r.label, from, fault));
    }
    for (const std::string& open : found.skipped) {
      out.skipped.push_back(fmt::format("{}: {}: {}", r.label, from, open));
    }
  }
  if (base) {
    out.checked.push_back(fmt::format("{} file(s) under {}: sha256 and contents", read, *base));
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

// The site names the fleet uses, against the manifest's sites: a name none has pins nothing, which
// is right for a site meant to take every current release and wrong for a misspelt one.
void check_sites(const manifest::Manifest& m, const std::vector<std::string>& sites,
                 std::vector<std::string>& problems) {
  for (const std::string& site : sites) {
    if (!m.sites.contains(site)) {
      problems.push_back(fmt::format(
          "site {}: no sites entry has this name, so its tills take every current release",
          quoted_form(site)));
    }
  }
}

std::string key_ids(std::span<const ecdsa::PublicKey> keys) {
  std::string out;
  for (const ecdsa::PublicKey& key : keys) out += (out.empty() ? "" : ", ") + key.id;
  return out;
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
  manifest::Review judged = manifest::review(read->text, args.trusted, read->signature);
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
    }
  } else {
    const std::string sig = args.location + std::string(manifest::SIGNATURE_SUFFIX);
    if (network.open(sig)) {
      out.skipped.push_back(fmt::format(
          "{}: the signature was not checked: no trusted keys; give --key-file FILE", sig));
    }
  }
  if (!judged.manifest) return out;
  const manifest::Manifest& m = *judged.manifest;
  out.checked.push_back("the manifest as kestrun reads it");
  check_times(m, clock, with_keys, out.problems);
  check_components(m, out.problems);
  check_artifacts(args.location, args.base, releases_of(m), starts_uvw(m), clock, network, out);
  check_pins(m, out.problems);
  check_sites(m, args.sites, out.problems);
  return out;
}

std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted) {
  CheckArgs args{location, base, trusted, "the key(s) given", {}};
  return check_manifest(args, clock, network).problems;
}

}  // namespace kestrun::publish
