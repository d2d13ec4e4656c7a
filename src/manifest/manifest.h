// The published manifest: its records, its reader, the version-text rule, the resolution of
// artifact locations against the manifest's own location, and release selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace kestrun::manifest {

// A downloadable file: its version text, where to fetch it, and its SHA-256 in hex (any case).
// A component's release may name a check: the arguments of a start-up test that the installed
// release must pass, or it is put back (empty: none; the deployer's is always empty). Any
// artifact may give its size in bytes: a download reads no more than that (and without it no
// more than the build's bound, fetch::Content).
struct Artifact {
  std::string version;
  std::string url;
  std::string sha256;
  std::vector<std::string> check = {};
  std::optional<std::uint64_t> size = {};

  bool operator==(const Artifact&) const = default;
};

struct Component {
  Artifact current;
  std::vector<Artifact> previous;  // older releases a pin may select, in the manifest's order
  bool requires_reboot = false;

  bool operator==(const Component&) const = default;
};

struct Site {
  std::map<std::string, std::string> pins;  // component name to version text

  bool operator==(const Site&) const = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string generated_at;
  Artifact deployer;
  std::map<std::string, Component> components;
  std::map<std::string, Site> sites;
  // When a signed manifest stops being accepted (a UTC time as generated_at is written).
  std::optional<std::string> expires;

  bool operator==(const Manifest&) const = default;
};

// The largest manifest accepted. A reader takes at most one byte more, which tells a larger one,
// and refuses it before parsing it with TOO_LARGE.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 4 * 1024 * 1024;
inline constexpr std::string_view TOO_LARGE = "manifest larger than 4 MiB: refused";

// Reads a manifest document. Unknown keys are ignored at every level; a listed key given twice,
// a missing required key, a value of the wrong type, malformed JSON and anything but white space
// after the document are refused with a message ending in " at line L column C", and so is a
// release's "check" that is not a non-empty array of non-empty strings and an artifact's "size"
// that is not a non-negative integer. A component or site name
// given twice keeps the later entry.
Result<Manifest> parse(std::string_view json);

// At least one character, the first an ASCII letter or digit, every one an ASCII letter, digit,
// ".", "-" or "+".
bool valid_version(std::string_view text);

// The version texts that are not valid, in the order the manifest is checked: the deployer, then
// per component in name order its current release and its previous ones in list order.
std::vector<std::string> invalid_versions(const Manifest& manifest);

// The file name of an artifact's url: the text after its last "/" or "\" (the whole url without
// them).
std::string_view url_file_name(std::string_view url);

// Every artifact whose url's file name is empty, "." or "..", which no file in a cache folder can
// have, in the order of invalid_versions: "{name} {version}: the url {"url"} names no file"
// ("deployer" as the deployer's name).
std::vector<std::string> nameless_artifacts(const Manifest& manifest);

// Where to fetch an artifact whose manifest was loaded from `manifest_location`: an absolute URL
// as it is; a rooted path as it is when the manifest is local; otherwise relative to the folder
// of the manifest's location (leading "/" dropped), or unchanged when that location has no "/".
std::string resolve(std::string_view manifest_location, std::string_view url);

// The release a component is to be at: the current one without a wanted version, else the
// current or the first previous release whose version text is exactly the wanted one; otherwise
// "{name} {wanted} is not in the manifest (current or previous)".
Result<Artifact> select_release(std::string_view name, const Component& component,
                                const std::optional<std::string>& wanted);

}  // namespace kestrun::manifest
