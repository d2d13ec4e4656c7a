// show and diff over manifests as kestrun reads them.
#include <gtest/gtest.h>

#include "publish/publish.h"

namespace kestrun::publish {
namespace {

manifest::Manifest parsed(std::string_view text) {
  auto m = manifest::parse(text);
  EXPECT_TRUE(m) << m.error();
  return m.value_or(manifest::Manifest{});
}

constexpr std::string_view OLD = R"({"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
  "deployer": {"version": "0.2.1", "url": "kestrun-0.2.1.exe", "sha256": "aa"},
  "components": {
    "startup": {"version": "1.4.0", "url": "pos-1.4.0.zip", "sha256": "14",
                "check": ["python", "-c", "import pos"],
                "previous": [{"version": "1.3.0", "url": "pos-1.3.0.zip", "sha256": "13"}]},
    "bridge": {"version": "0.9", "url": "bridge-0.9.zip", "sha256": "09"}},
  "sites": {"north": {"pins": {"startup": "1.3.0"}}}})";

TEST(Show, ListsReleasesPinsAndFiles) {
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
  EXPECT_EQ(diff(before, before), std::vector<std::string>{});
  const auto after = parsed(R"({"schema": 1, "generated_at": "2026-12-02T10:00:00Z",
    "expires": "2026-12-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun-0.2.1.exe", "sha256": "aa"},
    "components": {
      "startup": {"version": "1.5.0", "url": "pos-1.5.0.zip", "sha256": "15",
                  "requires_reboot": true,
                  "previous": [{"version": "1.4.0", "url": "pos-1.4.0.zip", "sha256": "14"}]}},
    "sites": {"north": {"pins": {}}, "south": {"pins": {"startup": "1.4.0"}}}})");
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

}  // namespace
}  // namespace kestrun::publish
