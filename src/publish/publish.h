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
using CommandResult = std::expected<T, Refusal>;

// Refused with EXIT_REFUSED and the message.
inline std::unexpected<Refusal> refuse(std::string message) {
  return std::unexpected(Refusal::refused(std::move(message)));
}

// The manifest's name for the releases of kestrun itself, besides the components (COMPONENTS).
inline constexpr std::string_view DEPLOYER = "deployer";

inline constexpr std::size_t DEFAULT_KEEP = 5;

// What an edit says besides its own line: the releases it dropped or kept, a flag it kept.
using Notes = std::vector<std::string>;

// `add`: one new release made current.
struct AddArgs {
  std::filesystem::path manifest;
  std::string component;  // a component (COMPONENTS), or DEPLOYER
  std::string version;
  std::filesystem::path file;
  std::string url;
  // Absent: the component's current value (false for a component new to the manifest).
  std::optional<bool> requires_reboot;
  std::size_t keep = DEFAULT_KEEP;
  bool allow_older = false;
  bool allow_older_date = false;
  // The release's check, one argument each (none: the release names no check).
  std::vector<std::string> check;
  // Added without reading the file as a till will (release_file_problems).
  bool unchecked = false;
};

// Makes the release the component's current one and moves the old current to the front of
// `previous` (with its check), keeping at most `keep` previous releases, and beyond them every
// release a site pins (the deployer has no previous ones; its release is replaced). The notes
// name each release dropped from `previous` and each one kept beyond `keep` with the sites that
// pin it. The file's SHA-256 and size are the release's, and `check` its check (none: the new
// release names none, whatever the old one named); `requires_reboot` stays the component's unless
// given. Refused: a name that is no component, a version that is not a version text, one listed
// already, one not newer than the current release (unless `allow_older`), a url whose resolved
// location is not taken, a check for a component kestrun runs no check of (the deployer, uv) or
// with an empty argument, and a manifest that kestrun would not read. A missing manifest file
// is started by adding the deployer. The manifest document is edited, not rewritten from
// records: unknown keys, the order of keys and the file's layout stay (rewrite_json), and
// "generated_at" becomes `now`, never earlier than it was unless `allow_older_date`. Written
// through "{manifest}.tmp" and a rename.
CommandResult<Notes> add(const AddArgs& args, std::chrono::system_clock::time_point now);

// `pin`: the site's pin of a component set to `version`, or removed when it is absent.
struct PinArgs {
  std::filesystem::path manifest;
  std::string site;
  std::string component;
  std::optional<std::string> version;  // absent: --clear
  bool allow_older_date = false;
  // The site is new to the manifest: without it, a site no entry names is refused.
  bool new_site = false;
};

// Refused: a name that is no component, a version that is no release of the component (the
// release selection's own message), clearing a pin that is not there. Written like add().
CommandResult<void> pin(const PinArgs& args, std::chrono::system_clock::time_point now);

// `promote`, `remove`, `set-reboot`: one release of a component, or the component's flag.
struct ReleaseArgs {
  std::filesystem::path manifest;
  std::string component;
  std::string version;  // set-reboot: "true" or "false"
  bool allow_older_date = false;
};

// A previous release becomes current again (its url, digest and check with it); the current one
// goes to the front of `previous` with its check, and nothing is dropped. Refused: a component
// or version the manifest does not list, the current release. Written like add().
CommandResult<void> promote(const ReleaseArgs& args, std::chrono::system_clock::time_point now);

// A previous release leaves the manifest. Refused: the current release, a release a site pins
// (naming the sites), a version not listed. The notes name the release's file when no release
// refers to it any more. Written like add().
CommandResult<Notes> remove(const ReleaseArgs& args, std::chrono::system_clock::time_point now);

// The component's requires_reboot set to `version` ("true" or "false"). The notes say when it
// was so already (then nothing is written). Written like add().
CommandResult<Notes> set_reboot(const ReleaseArgs& args, std::chrono::system_clock::time_point now);

// expires set to `now` + `valid_for`, written like add(); `sign --expires`.
CommandResult<void> set_expires(const std::filesystem::path& manifest,
                                std::chrono::system_clock::duration valid_for,
                                std::chrono::system_clock::time_point now);

// A duration as a number and a unit: "28d", "12h", "4w". Refused: anything else, and zero.
CommandResult<std::chrono::system_clock::duration> parse_duration(std::string_view text);

// `show`: the manifest's components, their releases, the sites' pins and every file named, one
// line each, as kestrun reads it.
std::vector<std::string> show(const manifest::Manifest& m);

// `diff`: what changes for the tills from `before` to `after`, one line each: times, releases
// made current, added and removed, reboot flags, checks, pins, and the files `after` no longer
// names (which may leave the server once no run reads `before`). Empty when nothing differs.
std::vector<std::string> diff(const manifest::Manifest& before, const manifest::Manifest& after);

// The manifest in `text` as kestrun reads it: parsed, its schema and every version text checked.
// What kestrun would refuse is refused with kestrun's message.
CommandResult<manifest::Manifest> readable(std::string_view text);

// `keygen`: a new signing key pair. The private key's PEM goes to a new file at `out` that only
// its owner may read (never over an existing file: refused); the public key is returned.
CommandResult<ecdsa::PublicKey> keygen(const std::filesystem::path& out);

// Writes `text` to a new file at `path` that only its owner may open: mode 0600 on the host; on
// Windows the folder's access rights apply. Nothing of that name may exist (already_exists). A
// file this call created and could not fill is removed.
OsResult<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// `sign`: a signature of the manifest's exact bytes by each private key in `keys`, added to
// "{manifest}.sig" (one line per key) through "{manifest}.sig.tmp" and a rename, so that two
// people sign one manifest on two machines, each adding a line. The lines already there stay
// while they are signatures of these bytes (told from each line's signature and the bytes,
// without the keys: manifest::signer_of); a line of other bytes (the manifest changed since it
// was signed) is dropped and named, and a key signing again replaces its own line. Refused: a
// manifest kestrun would not read, a generated_at that is not a UTC time or is more than
// MAX_GENERATED_AHEAD ahead, an expires that is not one or is not later than `now`, no expires
// without `no_expires`, a key file that is not an unencrypted P-256 private key, the same key
// twice, a signature file that is not one (unless `replace`), more lines than a signature file
// holds. Warns of an
// expires more than MAX_EXPIRES_AHEAD ahead. The manifest is never changed (but for expires_in).
struct SignArgs {
  std::filesystem::path manifest;
  std::vector<std::filesystem::path> keys;
  // A manifest without expires is signed only when asked for: its signature would vouch for it
  // for ever, long after its releases are withdrawn.
  bool no_expires = false;
  // Set expires to this long after now before signing (the manifest is edited like add()).
  std::optional<std::chrono::system_clock::duration> expires_in = std::nullopt;
  // The file holds the signatures made now alone (a change of keys completed).
  bool replace = false;
};

// What sign did: the keys that signed now, the key ids whose lines were dropped as stale, every
// key id the file holds now (in its order), and its warnings.
struct Signed {
  std::vector<ecdsa::PublicKey> signers;
  std::vector<std::string> dropped;
  std::vector<std::string> all;
  std::vector<std::string> warnings;
};

// How far a signed manifest's generated_at may lie ahead of the signer's clock: a till that
// accepted it refuses every manifest generated before that time.
inline constexpr std::chrono::minutes MAX_GENERATED_AHEAD{5};
// An expires further ahead than this is warned of: the signature vouches for that long.
inline constexpr std::chrono::hours MAX_EXPIRES_AHEAD{90 * 24};
CommandResult<Signed> sign(const SignArgs& args, std::chrono::system_clock::time_point now);

// The signature file beside a manifest file.
std::filesystem::path signature_path(const std::filesystem::path& manifest);

// The trusted keys in a file: a private key PEM (its public key), or lines holding Base64 public
// keys, each optionally after "public key:" as keygen prints them ("key id:" lines and empty
// lines skipped; several keys on a line separated by commas). Refused: no key in it, or a line
// that is not a P-256 public key.
CommandResult<std::vector<ecdsa::PublicKey>> read_key_file(const std::filesystem::path& path);

// `check`'s findings: the problems (status 1 when any), what is about to go wrong (warnings) and
// worth knowing (notes) without failing, what was checked and what was not.
struct Checked {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  std::vector<std::string> checked;
  std::vector<std::string> skipped;
};

struct CheckArgs {
  std::string location;             // a path or an https:// URL
  std::optional<std::string> base;  // where the artifacts are uploaded: a folder or a URL
  std::span<const ecdsa::PublicKey> trusted = {};
  std::string keys_from;           // where the trusted keys came from, for messages
  std::vector<std::string> sites;  // site names the fleet uses
  std::size_t required = 1;        // how many of `trusted` must sign
};

// Every problem of the manifest at `location`, one message each, in a fixed order: what kestrun
// refuses (unreadable, schema, every bad version text), the times (a generated_at more than
// MAX_GENERATED_AHEAD ahead of the clock, an expires that passed; with keys also a generated_at
// that is no UTC time), then per release: a digest that is not 64 hex digits, a version listed
// twice, a location that is not taken, a check of a component kestrun runs no check of (uv), a
// component kestrun does not know, every pin that names no release, every name of `sites` no
// sites entry has; a release without a size is named among what was not checked (a till bounds
// its download only by the build's bound). With `base`, every artifact is read from there (an
// absolute https:// url or Windows path from where it says, as a till resolves it; a Windows path
// cannot be read off Windows and is skipped), its size (when given) and SHA-256 compared and its
// contents looked at as a till reads them: an archive must be a ZIP the till's reader takes whole,
// uv's holding uv.exe, and uvw.exe too when the manifest has the application whose shortcuts start
// it (never asked: uvx.exe), an application's read as kestrun's uv runs read it
// (judge_app_release in publish/uv_project.h: a packaged project declaring the script the till
// starts, a uv.lock, no [tool.uv] setting the runs ignore); the gateway must be a program
// (starting with "MZ"). Every location is read through `network`. With
// `trusted` keys, first the signature file ("{location}.sig", fetched the same way) must hold a
// signature of the bytes read by one of them; without keys, a signature file found there is named
// as not checked.
Checked check_manifest(const CheckArgs& args, Clock& clock, fetch::Network& network);

// check_manifest()'s problems alone.
std::vector<std::string> check(const std::string& location, const std::optional<std::string>& base,
                               Clock& clock, fetch::Network& network,
                               std::span<const ecdsa::PublicKey> trusted = {});

// `plan`: what kestrun --dry-run would report on a till whose installed.json is `state`.
struct PlanArgs {
  std::string manifest;
  // installed.json of the till; none: a new till, nothing installed.
  std::optional<std::filesystem::path> state;
  std::optional<std::string> site;
  std::map<std::string, std::string> versions;
  std::optional<std::vector<std::string>> only;
  // The till has a scale attached, so the bridge is planned even where none is recorded.
  bool scale = false;
};

// Plans with the deployment engine itself over a model till in a temporary folder: each
// component the state records is present there at its recorded version, a scale is attached
// when the state records the bridge, and nothing runs but the model's own uv --version. Paths of
// the model's base folders in the report read as the till's. The manifest is read through
// `network`; the run itself fetches nothing. Refused: a manifest kestrun would refuse, an
// unusable state file.
CommandResult<Report> plan(const PlanArgs& args, Clock& clock, fetch::Network& network);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds in UTC.
std::string rfc3339(std::chrono::system_clock::time_point time);

// kestrun-publish over the arguments after the program path: parses them, runs the command,
// prints its output and messages ("kestrun-publish: {}" on standard error), returns the status.
int publish_main(const std::vector<std::string>& args, Clock& clock);

// The usage text, without its final newline.
std::string usage();

}  // namespace kestrun::publish
