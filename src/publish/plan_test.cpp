// plan: the engine's dry run over a model till made from an installed.json.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy/report.h"
#include "files/file_ops.h"
#include "files/roots.h"
#include "publish/publish.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/mem_network.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::publish {
namespace {

namespace fs = std::filesystem;
namespace tf = testing_files;

// Berlin pins startup to 1.0, which is listed under previous rather than as the current release,
// so a plan for that site has to look past 1.1. The bridge has no entry, so a plan over this
// manifest can only skip it. No release is downloaded here, so the short digests are never
// compared with a file.
constexpr std::string_view MANIFEST = R"({"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
  "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "aa"},
  "components": {
    "uv": {"version": "0.5.0", "url": "uv.zip", "sha256": "01"},
    "gateway": {"version": "2.0", "url": "gw.zip", "sha256": "02"},
    "startup": {"version": "1.1", "url": "s11.zip", "sha256": "03",
                "previous": [{"version": "1.0", "url": "s10.zip", "sha256": "04"}]}},
  "sites": {"berlin": {"pins": {"startup": "1.0"}}}})";

// Members are initialised in the order they are declared, so dir must stay above the two paths
// built from it. disk reads locations from the real file system, which is why the manifest is
// passed as a path.
struct Plan : ::testing::Test {
  TempDir dir;
  fs::path manifest = dir.path() / "manifest.json";
  fs::path state = dir.path() / "installed.json";
  fetch::RealNetwork disk{files::real_file_ops()};

  void SetUp() override { tf::write(manifest, MANIFEST); }
  // Both arguments are pasted in as raw JSON: components is the inside of an object without its
  // braces, and a site name must bring its own quotes, as "\"berlin\"" does, while the default is
  // a bare null.
  void write_state(std::string_view components, std::string_view site = "null") {
    tf::write(state, fmt::format(R"({{"site": {}, "components": {{{}}}}})", site, components));
  }
  // Sets state whether or not the file exists, so a test that wants a new till builds its own
  // PlanArgs and leaves state empty.
  PlanArgs args() const {
    PlanArgs a;
    a.manifest = display(manifest);
    a.state = state;
    return a;
  }
};

std::string record(std::string_view version) {
  return fmt::format(R"({{"version": "{}", "sha256": "00", "installed_at": 1}})", version);
}

// No site is passed in the arguments, so berlin comes from the state. Its pin then takes startup
// from 1.1 back to 1.0, and this older release still counts as would-update.
TEST_F(Plan, IsTheEnginesDryRunForATillWithThatState) {
  write_state(fmt::format(R"("uv": {}, "startup": {})", record("0.4.0"), record("1.1")),
              R"("berlin")");
  FakeClock clock;
  auto report = plan(args(), clock, disk);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report_text(*report),
            "uv                      0.4.0 -> 0.5.0                would-update\n"
            "gateway                     - -> 2.0                  would-install\n"
            "startup                   1.1 -> 1.0                  would-update\n"
            "bridge                      - -> -                    skipped\n"
            "         no scale: no bridge installed and no D:\\WintecWaagen\n"
            "reboot: would be scheduled\n");
  EXPECT_EQ(report->site, "berlin");
  EXPECT_TRUE(report->dry_run);
  // The report identifies the manifest by its generated_at, not by the path it was read from.
  EXPECT_EQ(report->manifest, "2026-12-01T10:00:00Z");
}

TEST_F(Plan, PinsOnTheCommandLineAndAnInstalledBridge) {
  // The recorded site is null here, so berlin can only come from the arguments.
  write_state(fmt::format(R"("startup": {}, "bridge": {})", record("1.1"), record("0.1")));
  FakeClock clock;
  auto a = args();
  a.site = "berlin";
  // The explicit 1.1 wins over berlin's pin of 1.0, leaving startup unchanged. Gateway 1.9 is in
  // no release list, which fails that component alone: plan() still returns a report, and the
  // later rows are still worked out.
  a.versions = {{"startup", "1.1"}, {"gateway", "1.9"}};
  auto report = plan(a, clock, disk);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report_text(*report),
            "uv                          - -> 0.5.0                would-install\n"
            "gateway                     - -> -                    failed\n"
            "         ERROR gateway 1.9 is not in the manifest (current or previous)\n"
            "startup                   1.1 -> 1.1                  unchanged\n"
            "bridge                    0.1 -> 0.1                  skipped\n"
            "         not in the manifest\n"
            "reboot: not needed   FAILED\n");
}

// Replaces the manifest written by SetUp with one that lists the bridge. With no state, uv is
// absent from the model till, so planning the bridge alone fails even though a scale is attached.
TEST_F(Plan, ANewTillWithOnlyAScaleAndASiteWithoutPins) {
  tf::write(manifest, R"({"schema": 1, "generated_at": "2026-12-01T10:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "aa"},
    "components": {"uv": {"version": "0.5.0", "url": "uv.zip", "sha256": "01"},
                   "bridge": {"version": "0.9", "url": "b.zip", "sha256": "05"}},
    "sites": {"berlin": {"pins": {}}}})");
  FakeClock clock;
  PlanArgs a;
  a.manifest = display(manifest);
  a.only = std::vector<std::string>{"bridge"};
  a.scale = true;
  // Misspelled on purpose: an unknown site adds a note to the report and does not refuse the plan.
  a.site = "berln";
  auto report = plan(a, clock, disk);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report_text(*report),
            "bridge                      - -> 0.9                  failed\n"
            "         ERROR uv is not on this till (" +
                display(Roots::windows().uv()) +
                " is missing) to build the release with; install uv first: a run without --only, "
                "or --only uv,bridge\n"
                "note: site berln has no pins in the manifest\n"
                "reboot: not needed   FAILED\n");

  // Without a scale the bridge is not planned, and uv alone needs no reboot.
  a.scale = false;
  a.only = std::vector<std::string>{"uv", "bridge"};
  a.site = "berlin";
  report = plan(a, clock, disk);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report_text(*report),
            "uv                          - -> 0.5.0                would-install\n"
            "bridge                      - -> -                    skipped\n"
            "         no scale: no bridge installed and no D:\\WintecWaagen\n"
            "reboot: not needed\n");
}

TEST_F(Plan, ReadsTheManifestThroughTheNetworkOnceAndFetchesNothingElse) {
  write_state(fmt::format(R"("uv": {})", record("0.4.0")));
  const std::string location = "https://h.example/deploy/manifest.json";
  fetch::MemNetwork network;
  network.serve(location, MANIFEST);
  FakeClock clock;
  auto a = args();
  a.manifest = location;
  auto report = plan(a, clock, network);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[0].action, "would-update");
  EXPECT_EQ(network.opens(location), 1);
  // The total is checked besides the count for the manifest, since an extra open of any other
  // location would leave the first count at 1.
  EXPECT_EQ(network.all_opens(), 1);
}

TEST_F(Plan, RefusesWhatKestrunWouldRefuse) {
  FakeClock clock;
  // SetUp has written a valid manifest but nothing has written the state, so the missing file is
  // the only cause of this refusal.
  auto missing = plan(args(), clock, disk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, EXIT_REFUSED);
  EXPECT_TRUE(missing.error().message.starts_with(display(state) + ": no such file"));

  tf::write(state, R"({"components": {"uv": {"version": "1"}}})");
  auto bad_state = plan(args(), clock, disk);
  ASSERT_FALSE(bad_state);
  EXPECT_NE(bad_state.error().message.find("missing field `sha256`"), std::string::npos)
      << bad_state.error().message;

  // Restores a readable state with no components, so that the bad deployer version is the only
  // fault left. plan() loads the manifest before it looks at the state.
  write_state("");
  tf::write(manifest, R"({"schema": 1, "generated_at": "", "deployer": {"version": "-1",
    "url": "k", "sha256": "aa"}, "components": {}})");
  auto bad_manifest = plan(args(), clock, disk);
  ASSERT_FALSE(bad_manifest);
  EXPECT_EQ(bad_manifest.error(),
            (Refusal{EXIT_REFUSED, std::nullopt, "manifest: \"-1\" is not a version"}));
}

}  // namespace
}  // namespace kestrun::publish
