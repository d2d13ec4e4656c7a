// show and diff: a manifest and the change between two, as the publisher reviews them.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "manifest/manifest.h"
#include "publish/publish.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace {

// The names either map has, in order.
template <typename Map>
std::set<std::string> keys_of_both(const Map& a, const Map& b) {
  // The set sorts the names and holds a name found in both maps once, which gives diff a fixed
  // order of lines.
  std::set<std::string> keys;
  for (const auto& [key, value] : a) keys.insert(key);
  for (const auto& [key, value] : b) keys.insert(key);
  return keys;
}

// The current release, then the previous ones.
std::vector<const manifest::Artifact*> component_releases(const manifest::Component& component) {
  // The pointers lead into the component given, so it must outlive the list. The current release
  // comes first, which makes it the one found when a previous release repeats its version.
  std::vector<const manifest::Artifact*> releases{&component.current};
  for (const manifest::Artifact& r : component.previous) releases.push_back(&r);
  return releases;
}

// Each argument is quoted by itself, so one with a space in it can be told from two: "-c" "import
// pos". An empty check gives empty text, which show can append as it is.
std::string check_text(const manifest::Artifact& a) {
  if (a.check.empty()) return "";
  std::string out = ", check:";
  for (const std::string& arg : a.check) {
    out += ' ';
    out += quoted_form(arg);
  }
  return out;
}

// The sites that pin each version of a component.
std::map<std::string, std::vector<std::string>> pins_of(const manifest::Manifest& m,
                                                        const std::string& component) {
  // Turns the manifest's site-to-version pins round into version-to-sites for one component: a
  // site "north" that pins startup to 1.3.0 becomes an entry 1.3.0 holding "north", already
  // quoted. Sites without a pin of the component are left out.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [site, s] : m.sites) {
    if (auto pin = s.pins.find(component); pin != s.pins.end()) {
      out[pin->second].push_back(quoted_form(site));
    }
  }
  return out;
}

// Every file the manifest names, in the order show lists the releases, each once.
std::vector<std::string> files_of(const manifest::Manifest& m) {
  // A list searched for each url, not a set, because the order in which the files are first named
  // must be kept.
  std::vector<std::string> out{m.deployer.url};
  auto add = [&](const std::string& url) {
    if (std::ranges::find(out, url) == out.end()) out.push_back(url);
  };
  for (const auto& [name, c] : m.components) {
    add(c.current.url);
    for (const auto& older : c.previous) add(older.url);
  }
  return out;
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : "(none)"; }

// What changes for the tills when a release keeps its version but not its file: a till compares
// versions, so one that installed the release keeps its bytes; its cache holds files by
// component, version and file name, each checked against the manifest's digest before use, so a
// cached copy of other bytes is fetched again.
std::optional<std::string> release_moved(const std::string& label, const manifest::Artifact& old,
                                         const manifest::Artifact& now) {
  // Bytes are compared before urls, so a release that changed both gets one message, with the urls
  // inside it. The caller must pass two releases of the same version, since the text speaks of
  // one.
  if (!digests_equal(old.sha256, now.sha256)) {
    return fmt::format(
        "{}: other bytes under the same version (sha256 {} -> {}{}): a till that installed {} "
        "keeps the old ones, since kestrun compares versions, not files, and one that only cached "
        "the file fetches it again; publish other bytes as a new version",
        label, old.sha256, now.sha256,
        old.url == now.url ? "" : fmt::format(", url {} -> {}", old.url, now.url), now.version);
  }
  if (old.url != now.url) {
    return fmt::format("{}: url {} -> {}, the same sha256: tills fetch the file from there", label,
                       old.url, now.url);
  }
  // Same bytes at the same url: the empty result lets diff go on to compare the check commands.
  return std::nullopt;
}

// The digest each file is named with, and by which release (the first that names it).
std::map<std::string, std::pair<std::string, std::string>> digests_of(const manifest::Manifest& m) {
  // emplace leaves an entry that is already there, so a url shared by several releases keeps the
  // digest and label of the first: the deployer, then each component's current release before its
  // previous ones.
  std::map<std::string, std::pair<std::string, std::string>> out;
  out.emplace(m.deployer.url, std::pair{m.deployer.sha256, "deployer " + m.deployer.version});
  for (const auto& [name, c] : m.components) {
    for (const manifest::Artifact* r : component_releases(c)) {
      out.emplace(r->url, std::pair{r->sha256, name + " " + r->version});
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> show(const manifest::Manifest& m) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("generated_at {}, expires {}", m.generated_at, or_none(m.expires)));
  lines.push_back(fmt::format("deployer {}: {}", m.deployer.version, m.deployer.url));
  for (const auto& [name, c] : m.components) {
    const auto pins = pins_of(m, name);
    // Gives the end of a release's line, or nothing when no site pins that version.
    auto pinned = [&](const std::string& version) -> std::string {
      auto it = pins.find(version);
      if (it == pins.end()) return "";
      std::string sites;
      for (const std::string& site : it->second) sites += (sites.empty() ? "" : ", ") + site;
      return fmt::format(", pinned by {}", sites);
    };
    lines.push_back(fmt::format("{}: requires_reboot {}", name, c.requires_reboot));
    lines.push_back(fmt::format("  current {}: {}{}{}", c.current.version, c.current.url,
                                check_text(c.current), pinned(c.current.version)));
    for (const auto& older : c.previous) {
      lines.push_back(fmt::format("  previous {}: {}{}{}", older.version, older.url,
                                  check_text(older), pinned(older.version)));
    }
  }
  // A pin to a version that is not among the component's releases shows up only here, because the
  // lines above look up pins by the versions they list.
  for (const auto& [site, s] : m.sites) {
    std::string pins;
    for (const auto& [component, version] : s.pins) {
      pins += fmt::format("{}{} {}", pins.empty() ? "" : ", ", component, version);
    }
    lines.push_back(fmt::format("site {}: {}", quoted_form(site), pins.empty() ? "no pins" : pins));
  }
  for (const std::string& url : files_of(m)) lines.push_back(fmt::format("file {}", url));
  return lines;
}

std::vector<std::string> diff(const manifest::Manifest& before, const manifest::Manifest& after) {
  std::vector<std::string> lines;
  // Compares the texts as they will be printed and adds a line only when they differ, so an absent
  // value must be given as "(none)" on both sides.
  auto changed = [&](std::string what, const std::string& was, const std::string& is) {
    if (was != is) lines.push_back(fmt::format("{}: {} -> {}", what, was, is));
  };
  changed("generated_at", before.generated_at, after.generated_at);
  changed("expires", or_none(before.expires), or_none(after.expires));
  changed("deployer", before.deployer.version, after.deployer.version);
  // An unchanged version can still hide a changed file, which the comparison of versions above
  // does not show.
  if (before.deployer.version == after.deployer.version) {
    if (auto moved =
            release_moved("deployer " + after.deployer.version, before.deployer, after.deployer)) {
      lines.push_back(std::move(*moved));
    }
  }
  for (const std::string& name : keys_of_both(before.components, after.components)) {
    auto was = before.components.find(name);
    auto is = after.components.find(name);
    // Each name comes from at least one of the two maps, so when it is missing from the old one,
    // the iterator into the new one is valid. Both branches must leave the loop's turn here, as
    // the code after them reads both iterators.
    if (was == before.components.end()) {
      lines.push_back(fmt::format("{}: added, current {}", name, is->second.current.version));
      continue;
    }
    if (is == after.components.end()) {
      lines.push_back(fmt::format("{}: removed (tills keep what they have)", name));
      continue;
    }
    const manifest::Component& a = was->second;
    const manifest::Component& b = is->second;
    changed(name + " current", a.current.version, b.current.version);
    changed(name + " requires_reboot", fmt::format("{}", a.requires_reboot),
            fmt::format("{}", b.requires_reboot));
    const std::vector<const manifest::Artifact*> old_releases = component_releases(a);
    const std::vector<const manifest::Artifact*> new_releases = component_releases(b);
    // Looks a release up by version alone, wherever it stands in the list. A release that went
    // from current to previous is thus the same release, neither added nor removed.
    auto find = [](const std::vector<const manifest::Artifact*>& in, const std::string& v) {
      auto it = std::ranges::find_if(in, [&](const auto* r) { return r->version == v; });
      return it == in.end() ? nullptr : *it;
    };
    // Each new release gives at most one line: added, else its file moved, else its check changed.
    // The order matters, since the later branches read the old release that the first one found to
    // exist.
    for (const auto* r : new_releases) {
      const manifest::Artifact* old = find(old_releases, r->version);
      if (!old) {
        lines.push_back(fmt::format("{} {}: added", name, r->version));
      } else if (auto moved = release_moved(name + " " + r->version, *old, *r)) {
        lines.push_back(std::move(*moved));
      } else if (old->check != r->check) {
        lines.push_back(fmt::format("{} {}: check changed", name, r->version));
      }
    }
    for (const auto* r : old_releases) {
      if (!find(new_releases, r->version)) {
        lines.push_back(fmt::format("{} {}: removed", name, r->version));
      }
    }
  }
  for (const std::string& site : keys_of_both(before.sites, after.sites)) {
    // Stands in for a site that one manifest lacks, so its pins are compared like any others and
    // show as "(none)" on that side. It is a named object because the references below bind to it.
    const manifest::Site none;
    auto was = before.sites.find(site);
    auto is = after.sites.find(site);
    const manifest::Site& a = was == before.sites.end() ? none : was->second;
    const manifest::Site& b = is == after.sites.end() ? none : is->second;
    for (const std::string& c : keys_of_both(a.pins, b.pins)) {
      auto pa = a.pins.find(c);
      auto pb = b.pins.find(c);
      changed(fmt::format("site {} pin of {}", quoted_form(site), c),
              pa == a.pins.end() ? "(none)" : pa->second,
              pb == b.pins.end() ? "(none)" : pb->second);
    }
  }
  // A file named with other bytes than before under another release: a run still working from
  // the old manifest fetches it and fails its digest.
  const auto old_digests = digests_of(before);
  for (const auto& [url, named] : digests_of(after)) {
    auto was = old_digests.find(url);
    // Three cases give no line: a url the old manifest did not name, the same bytes, and the same
    // release on both sides, which release_moved has reported already. What is left is a file that
    // went to another release: bridge-0.9.zip with sha256 09 for bridge 0.9, now with 10 for
    // bridge 1.0.
    if (was == old_digests.end() || digests_equal(was->second.first, named.first) ||
        was->second.second == named.second) {
      continue;
    }
    lines.push_back(fmt::format(
        "file {}: other bytes than the old manifest's ({}, sha256 {}; now {}, sha256 {}): a run "
        "still working from the old manifest fails that download; upload new bytes under a new "
        "name",
        url, was->second.second, was->second.first, named.second, named.first));
  }
  // The files are compared by url only. Other bytes at an old url are therefore no new file here;
  // the lines above tell of them.
  const std::vector<std::string> old_files = files_of(before);
  const std::vector<std::string> new_files = files_of(after);
  for (const std::string& url : new_files) {
    if (std::ranges::find(old_files, url) == old_files.end()) {
      lines.push_back(fmt::format("new file: {} (upload it before the manifest)", url));
    }
  }
  // Runs over the old list, so these lines keep the old manifest's order. A file still named by
  // any release, even another one, is not listed for removal.
  for (const std::string& url : old_files) {
    if (std::ranges::find(new_files, url) == new_files.end()) {
      lines.push_back(
          fmt::format("file no longer named: {} (remove it from the server once no "
                      "run reads the old manifest)",
                      url));
    }
  }
  return lines;
}

}  // namespace kestrun::publish
