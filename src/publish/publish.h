// kestrun-publish: the publisher's commands over a manifest, built from the same reader, version
// order, digests and engine as kestrun itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/refusal.h"
#include "deploy/report.h"
#include "fetch/network.h"
#include "manifest/manifest.h"
#include "util/clock.h"
#include "util/ecdsa.h"
#include "util/expected.h"
#include "util/file.h"

namespace kestrun::publish {

// A command that did not do its work ends with a Refusal: EXIT_REFUSED for bad usage or input
// the command refuses, EXIT_NOT_OK when check found problems or an edit could not be written.
template <class T>
using Outcome = std::expected<T, Refusal>;

// The manifest's name for the releases of kestrun itself, besides the four components.
inline constexpr std::string_view DEPLOYER = "deployer";

inline constexpr std::size_t DEFAULT_KEEP = 5;

// `add`: one new release made current.
struct AddArgs {
  std::filesystem::path manifest;
  std::string component;  // one of the four components, or DEPLOYER
  std::string version;
  std::filesystem::path file;
  std::string url;
  bool requires_reboot = false;
  std::size_t keep = DEFAULT_KEEP;
  bool allow_older = false;
  // The release's check, one argument each (none: the release names no check).
  std::vector<std::string> check;
};

// Makes the release the component's current one and moves the old current to the front of
// `previous` (with its check), keeping at most `keep` previous releases (the deployer has no
// previous ones; its release is replaced). The file's SHA-256 is the release's, and `check` its
// check (none: the new release names none, whatever the old one named). Refused: a name that is
// no component, a version that is not a version text, one listed already, one not newer than the
// current release (unless `allow_older`), a url whose resolved location is not taken, a check
// for a component kestrun runs no check of (the deployer, uv) or with an empty argument, and a
// manifest that kestrun would not read. A missing manifest file is started by adding the
// deployer. The manifest document is edited, not rewritten from records: unknown keys and the
// order of keys stay; "generated_at" becomes `now`. Written through "{manifest}.tmp" and a rename.
Outcome<void> add(const AddArgs& args, std::chrono::system_clock::time_point now);

// `pin`: the site's pin of a component set to `version`, or removed when it is absent.
struct PinArgs {
  std::filesystem::path manifest;
  std::string site;
  std::string component;
  std::optional<std::string> version;  // absent: --clear
};

// Refused: a name that is no component, a version that is no release of the component (the
// release selection's own message), clearing a pin that is not there. Written like add().
Outcome<void> pin(const PinArgs& args, std::chrono::system_clock::time_point now);

// The manifest in `text` as kestrun reads it: parsed, its schema and every version text checked.
// What kestrun would refuse is refused with kestrun's message.
Outcome<manifest::Manifest> readable(std::string_view text);

// `keygen`: a new signing key pair. The private key's PEM goes to a new file at `out` that only
// its owner may read (never over an existing file: refused); the public key is returned.
Outcome<ecdsa::PublicKey> keygen(const std::filesystem::path& out);

// Writes `text` to a new file at `path` that only its owner may open: mode 0600 on the host; on
// Windows the folder's access rights apply. Nothing of that name may exist (already_exists). A
// file this call created and could not fill is removed.
OsResult<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// `sign`: signatures of the manifest's exact bytes by each private key in `keys`, written as
// "{manifest}.sig" (one line per key, in the order given) through "{manifest}.sig.tmp" and a
// rename. Refused: a manifest kestrun would not read, a generated_at that is not a UTC time, an
// expires that is not one or is not later than `now`, a key file that is not an unencrypted
// P-256 private key, the same key twice, more keys than a signature file holds. Returns the
// keys that signed. The manifest is never changed.
struct SignArgs {
  std::filesystem::path manifest;
  std::vector<std::filesystem::path> keys;
  // A manifest without expires is signed only when asked for: its signature would vouch for it
  // for ever, long after its releases are withdrawn.
  bool no_expires = false;
};

// How far a signed manifest's generated_at may lie ahead of the signer's clock: a till that
// accepted it refuses every manifest generated before that time.
inline constexpr std::chrono::minutes MAX_GENERATED_AHEAD{5};
Outcome<std::vector<ecdsa::PublicKey>> sign(const SignArgs& args,
                                            std::chrono::system_clock::time_point now);

// The signature file beside a manifest file.
std::filesystem::path signature_path(const std::filesystem::path& manifest);

// The trusted keys in a file: a private key PEM (its public key), or lines holding Base64 public
// keys, each optionally after "public key:" as keygen prints them ("key id:" lines and empty
// lines skipped; several keys on a line separated by commas). Refused: no key in it, or a line
// that is not a P-256 public key.
Outcome<std::vector<ecdsa::PublicKey>> read_key_file(const std::filesystem::path& path);

// `check`: every problem of the manifest at `location` (a path or an https:// URL), one message
// each, in a fixed order: what kestrun refuses (unreadable, schema, every bad version text),
// then per release: a digest that is not 64 hex digits, a version listed twice, a location that
// is not taken, a check of a component kestrun runs no check of (uv), a component kestrun does
// not know, every pin that names no release. With `base`
// (a folder or an https:// URL where the artifacts are uploaded), every artifact is read from
// there (an absolute https:// url from where it says) and its SHA-256 compared. Every location
// is read through `network`. With `trusted` keys, first the signature file
// ("{location}.sig", fetched the same way) must hold a signature of the bytes read by one of
// them, and after the schema, generated_at must be a UTC time and expires, when given, a UTC
// time later than now, as kestrun built with those keys demands; without keys only an expires
// that is no UTC time is a problem.
std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted = {});

// `plan`: what kestrun --dry-run would report on a till whose installed.json is `state`.
struct PlanArgs {
  std::string manifest;
  std::filesystem::path state;
  std::optional<std::string> site;
  std::map<std::string, std::string> versions;
};

// Plans with the deployment engine itself over a model till in a temporary folder: each
// component the state records is present there at its recorded version, a scale is attached
// when the state records the bridge, and nothing runs but the model's own uv --version. Paths of
// the model's base folders in the report read as the till's. The manifest is read through
// `network`; the run itself fetches nothing. Refused: a manifest kestrun would refuse, an
// unusable state file.
Outcome<Report> plan(const PlanArgs& args, Clock& clock, fetch::Network& network);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds in UTC.
std::string rfc3339(std::chrono::system_clock::time_point time);

// kestrun-publish over the arguments after the program path: parses them, runs the command,
// prints its output and messages ("kestrun-publish: {}" on standard error), returns the status.
int publish_main(const std::vector<std::string>& args, Clock& clock);

// The usage text, without its final newline.
std::string usage();

}  // namespace kestrun::publish
