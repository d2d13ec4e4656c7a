// The history file of a manifest: one JSON object per line, each a release the manifest named.
#include "publish/release_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "publish/publish.h"
#include "util/file.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// load_history asks read_file for one byte more than this and then compares sizes, so a history of
// exactly 16 MiB passes that comparison and a longer one is refused, not parsed.
constexpr std::size_t MAX_HISTORY_BYTES = 16 * 1024 * 1024;

// The date is left out on purpose: a release named again by a later edit counts as known and keeps
// the date of its first line. The same bytes at another url are a release of their own.
bool same_release(const Named& a, const Named& b) {
  return a.component == b.component && a.version == b.version && a.url == b.url &&
         digests_equal(a.sha256, b.sha256);
}

std::string history_line(const Named& n) {
  Json j = Json::object();
  j["component"] = n.component;
  j["version"] = n.version;
  j["url"] = n.url;
  j["sha256"] = n.sha256;
  j["named"] = n.named;
  // An indent of -1 puts the object on one line, and JSON escapes a newline inside a string, so
  // load_history can split at every '\n'. With the replace handler, invalid UTF-8 becomes a
  // replacement character where dump would otherwise throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

fs::path history_path(const fs::path& manifest) {
  fs::path out = manifest;
  // Appends to the file name itself, so "m.json" gives "m.json.history" in the same folder.
  out += ".history";
  return out;
}

Result<std::vector<Named>> load_history(const fs::path& manifest) {
  const fs::path file = history_path(manifest);
  auto text = read_file(file, MAX_HISTORY_BYTES + 1);
  if (!text) {
    // Only a missing file counts as an empty history. Any other read error goes back to the
    // caller, so remember_releases stops before it writes.
    if (text.error().not_found) return std::vector<Named>{};
    return fail(text.error());
  }
  if (text->size() > MAX_HISTORY_BYTES) {
    return fail(fmt::format("{}: more than {} bytes", display(file), MAX_HISTORY_BYTES));
  }
  std::vector<Named> out;
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    // The last line may lack its newline: find then gives npos, which is cut to the length of the
    // rest. For "ab", end is 2 and the next line removes min(3, 2) = 2 characters, since removing
    // more than there are is undefined.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Blank lines are skipped but still counted, so the number in a message is the line's place in
    // the file.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    try {
      const Json j = Json::parse(line);
      // A missing key, a value that is not a string and a line that is no object all throw a
      // Json::exception, which the handler below turns into the refusal. Only "named" may be
      // absent, and is then empty.
      Named n{j.at("component").get<std::string>(), j.at("version").get<std::string>(),
              j.at("url").get<std::string>(), j.at("sha256").get<std::string>(),
              j.value("named", std::string())};
      out.push_back(std::move(n));
    } catch (const Json::exception& e) {
      return fail(
          fmt::format("{}: line {}: not a release ({}); it is the record of what earlier "
                      "manifests named: mend the line or remove it",
                      display(file), number, e.what()));
    }
  }
  return out;
}

std::vector<Named> releases_named(const manifest::Manifest& m, const std::string& when) {
  std::vector<Named> out;
  auto add = [&](const std::string& component, const manifest::Artifact& a) {
    out.push_back({component, a.version, a.url, a.sha256, when});
  };
  add(std::string(DEPLOYER), m.deployer);
  for (const auto& [name, c] : m.components) {
    add(name, c.current);
    for (const manifest::Artifact& older : c.previous) add(name, older);
  }
  return out;
}

Result<void> remember_releases(const fs::path& manifest, const manifest::Manifest& m,
                               const std::string& when) {
  std::vector<Named> known = TRY(load_history(manifest));
  std::string added;
  for (const Named& n : releases_named(m, when)) {
    if (std::ranges::any_of(known, [&](const Named& k) { return same_release(k, n); })) continue;
    // Added to the known ones at once, so that a release the manifest names twice is written once.
    known.push_back(n);
    added += history_line(n);
  }
  if (added.empty()) return {};
  const fs::path file = history_path(manifest);
  std::string text;
  // The old text is taken as it stands rather than written anew from the parsed releases, which
  // keeps its existing lines unchanged.
  if (auto old = read_file(file, MAX_HISTORY_BYTES + 1)) text = std::move(*old);
  // Without this, the first new object would join an unterminated last line, and load_history
  // would refuse the two as one.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += added;
  fs::path temp = file;
  temp += ".tmp";
  TRY(replace_file(file, temp, text));
  return {};
}

std::optional<std::string> republished(const std::vector<Named>& known, const fs::path& manifest,
                                       const std::string& component, const std::string& version,
                                       const std::string& url, const std::string& sha256) {
  const std::string where = display(history_path(manifest));
  // The version is checked against all known releases before any url is, so when both clash the
  // message is the one about the version. The same bytes under the same version at another url
  // pass.
  for (const Named& k : known) {
    if (k.component == component && k.version == version && !digests_equal(k.sha256, sha256)) {
      return fmt::format(
          "{} {} was published before with other bytes (sha256 {} at {}{}, {}): a till that "
          "installed {} keeps those, since kestrun compares versions, not files; publish these "
          "bytes as a new version",
          component, version, k.sha256, k.url,
          k.named.empty() ? "" : fmt::format(" in the manifest of {}", k.named), where, version);
    }
  }
  for (const Named& k : known) {
    if (k.url == url && !digests_equal(k.sha256, sha256)) {
      return fmt::format(
          "--url {}: an earlier manifest named this file with other bytes ({} {}, sha256 {}, "
          "{}): a till still working from it fails that download; upload these bytes under a "
          "new name",
          url, k.component, k.version, k.sha256, where);
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::publish
