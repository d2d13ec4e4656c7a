// show and diff over manifests as kestrun reads them.
#include <gtest/gtest.h>

#include "publish/publish.h"

namespace kestrun::publish {
namespace {

manifest::Manifest parsed(std::string_view text) {
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. A text that
  // does not parse is recorded as a failure with its error, and the test goes on with an empty
  // manifest.
  auto m = manifest::parse(text);
  EXPECT_TRUE(m) << m.error();
  return m.value_or(manifest::Manifest{});
}

// The base for all the tests here. It has no "expires", a check on one release only, a pin to a
// previous release, and startup written ahead of bridge, so that the order of the output can be
// told from that of the text.
constexpr std::string_view OLD = R"({"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
  "deployer": {"version": "0.2.1", "url": "kestrun-0.2.1.exe", "sha256": "aa"},
  "components": {
    "startup": {"version": "1.4.0", "url": "pos-1.4.0.zip", "sha256": "14",
                "check": ["python", "-c", "import pos"],
                "previous": [{"version": "1.3.0", "url": "pos-1.3.0.zip", "sha256": "13"}]},
    "bridge": {"version": "0.9", "url": "bridge-0.9.zip", "sha256": "09"}},
  "sites": {"north": {"pins": {"startup": "1.3.0"}}}})";

TEST(Show, ListsReleasesPinsAndFiles) {
  // The whole list is compared, so order and extra lines count too. Bridge comes before startup
  // although the text has it second, and the pin of "north" appears twice: at the release 1.3.0
  // and on the site's own line.
  EXPECT_EQ(show(parsed(OLD)),
            (std::vector<std::string>{
                "generated_at 2026-12-01T10:00:00Z, expires (none)",
                "deployer 0.2.1: kestrun-0.2.1.exe",
                "bridge: requires_reboot false",
                "  current 0.9: bridge-0.9.zip",
                "startup: requires_reboot false",
                "  current 1.4.0: pos-1.4.0.zip, check: \"python\" \"-c\" \"import pos\"",
                "  previous 1.3.0: pos-1.3.0.zip, pinned by \"north\"",
                "site \"north\": startup 1.3.0",
                "file kestrun-0.2.1.exe",
                "file bridge-0.9.zip",
                "file pos-1.4.0.zip",
                "file pos-1.3.0.zip",
            }));
}

TEST(Diff, NamesWhatChangesForTheTills) {
  const auto before = parsed(OLD);
  // A manifest compared with itself must give no line at all.
  EXPECT_EQ(diff(before, before), std::vector<std::string>{});
  // Startup goes on to 1.5.0, 1.4.0 becomes a previous release and loses its check, and 1.3.0 and
  // all of bridge are gone. One site drops its pin and a site the old manifest lacks brings one.
  const auto after = parsed(R"({"schema": 1, "generated_at": "2026-12-02T10:00:00Z",
    "expires": "2026-12-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun-0.2.1.exe", "sha256": "aa"},
    "components": {
      "startup": {"version": "1.5.0", "url": "pos-1.5.0.zip", "sha256": "15",
                  "requires_reboot": true,
                  "previous": [{"version": "1.4.0", "url": "pos-1.4.0.zip", "sha256": "14"}]}},
    "sites": {"north": {"pins": {}}, "south": {"pins": {"startup": "1.4.0"}}}})");
  // The deployer has no line, as its version, digest and url are the same. Release 1.4.0 is
  // matched across its move from current to previous, and with its file unchanged the comparison
  // gets as far as the check. Bridge gives one line for the component, none for its release 0.9,
  // and one for its file.
  EXPECT_EQ(diff(before, after),
            (std::vector<std::string>{
                "generated_at: 2026-12-01T10:00:00Z -> 2026-12-02T10:00:00Z",
                "expires: (none) -> 2026-12-30T00:00:00Z",
                "bridge: removed (tills keep what they have)",
                "startup current: 1.4.0 -> 1.5.0",
                "startup requires_reboot: false -> true",
                "startup 1.5.0: added",
                "startup 1.4.0: check changed",
                "startup 1.3.0: removed",
                "site \"north\" pin of startup: 1.3.0 -> (none)",
                "site \"south\" pin of startup: (none) -> 1.4.0",
                "new file: pos-1.5.0.zip (upload it before the manifest)",
                "file no longer named: bridge-0.9.zip (remove it from the server once no run "
                "reads the old manifest)",
                "file no longer named: pos-1.3.0.zip (remove it from the server once no run reads "
                "the old manifest)",
            }));
}

// Other bytes under a version or a file the old manifest named, which no till takes as meant.
TEST(Diff, SaysWhatATillDoesWithOtherBytesUnderAnOldName) {
  const auto before = parsed(OLD);
  // Each release tries one case: the deployer's digest differs only in letter case, startup 1.4.0
  // keeps its url with another digest, 1.3.0 keeps its digest at another url, and bridge 1.0 takes
  // over the url of 0.9 with a digest of its own.
  const auto after = parsed(R"({"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun-0.2.1.exe", "sha256": "AA"},
    "components": {
      "startup": {"version": "1.4.0", "url": "pos-1.4.0.zip", "sha256": "41",
                  "check": ["python", "-c", "import pos"],
                  "previous": [{"version": "1.3.0", "url": "pos/1.3.0.zip", "sha256": "13"}]},
      "bridge": {"version": "1.0", "url": "bridge-0.9.zip", "sha256": "10"}},
    "sites": {"north": {"pins": {"startup": "1.3.0"}}}})");
  // No deployer line is expected, so "aa" and "AA" must count as equal. The file of startup 1.4.0
  // is reported once, by release, as its label is the same on both sides. The file bridge-0.9.zip
  // is neither new nor dropped, because its url is in both manifests, while the moved 1.3.0 gives
  // one of each.
  EXPECT_EQ(diff(before, after),
            (std::vector<std::string>{
                "bridge current: 0.9 -> 1.0",
                "bridge 1.0: added",
                "bridge 0.9: removed",
                "startup 1.4.0: other bytes under the same version (sha256 14 -> 41): a till "
                "that installed 1.4.0 keeps the old ones, since kestrun compares versions, not "
                "files, and one that only cached the file fetches it again; publish other bytes "
                "as a new version",
                "startup 1.3.0: url pos-1.3.0.zip -> pos/1.3.0.zip, the same sha256: tills fetch "
                "the file from there",
                "file bridge-0.9.zip: other bytes than the old manifest's (bridge 0.9, sha256 "
                "09; now bridge 1.0, sha256 10): a run still working from the old manifest fails "
                "that download; upload new bytes under a new name",
                "new file: pos/1.3.0.zip (upload it before the manifest)",
                "file no longer named: pos-1.3.0.zip (remove it from the server once no run reads "
                "the old manifest)",
            }));
}

}  // namespace
}  // namespace kestrun::publish
