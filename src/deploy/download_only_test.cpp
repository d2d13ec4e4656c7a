// A --download-only run over a till in memory: at noon, with no guard asked, it fills the cache
// with every changing artifact and changes nothing else; the report says what was downloaded and
// what was cached; stale partial downloads go; a night run afterwards installs from the cache.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/engine.h"
#include "fetch/fetch.h"
#include "testing/till.h"
#include "testing/zip_maker.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using namespace testing_till;

std::string uv_archive() {
  return files::make_zip({{.name = "uv-x86_64/uv.exe", .data = "new uv"},
                          {.name = "uv-x86_64/uvw.exe", .data = "new uvw"}});
}

// uv 0.4.0 installed; the manifest names uv 0.5.0 and gateway 2.0.0, whose archive the cache
// already holds verified.
struct DayTill : Till {
  DayTill() {
    make_uv("uv 0.4.0\n");
    put(state_path(), R"({"components":{"uv":{"version":"0.4.0","sha256":"x","installed_at":1}}})");
    release("uv", publish_file("uv-0.5.0.zip", uv_archive(), "0.5.0"));
    release("gateway", publish_file("gw-2.0.0.zip", "gateway archive", "2.0.0"));
    put(roots.cache("gateway", "2.0.0") / "gw-2.0.0.zip", "gateway archive");
    opts.only = std::vector<std::string>{"uv", "gateway"};
    opts.terminal = "192.168.20.123";
    opts.download_only = true;
    platform.hour = 12;
  }
};

TEST(DownloadOnly, AtNoonOnlyTheCacheChanges) {
  DayTill till;
  const std::string state_before = till.read(till.state_path());
  // Partials of a version no longer planned go; the planned artifact's own would be continued.
  const fs::path old = till.roots.cache("uv", "0.4.0");
  till.put(old / "uv-0.4.0.zip", "kept: pruning is the installers'");
  till.put(old / "uv-0.4.0.zip.part-0123456789abcdef", "stale");
  till.put(old / "uv-0.4.0.zip.part-0123456789abcdef.validator", "\"v\"");
  till.put(till.roots.cache("uv", "0.5.0") / "uv-0.5.0.zip.part-ffffffffffffffff", "other digest");

  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components, (std::vector<Entry>{{"uv", "0.4.0", "0.5.0", "downloaded", {}, {}},
                                                    {"gateway", {}, "2.0.0", "cached", {}, {}}}));
  EXPECT_TRUE(report->ok);
  EXPECT_FALSE(report->dry_run);
  EXPECT_EQ(report->reboot, "not needed");
  EXPECT_EQ(report->launchers, "untouched");
  // No guard was asked: not the hours, not the payment probe.
  EXPECT_TRUE(till.platform.log("local_hour").empty());
  EXPECT_TRUE(till.asked.empty());
  // Nothing but uv's version was run; uv and the state are as they were.
  for (const std::string& call : till.platform.log()) {
    EXPECT_NE(call.find("--version"), std::string::npos) << call;
  }
  EXPECT_EQ(till.read(till.roots.uv()), "old uv");
  EXPECT_EQ(till.read(till.state_path()), state_before);
  EXPECT_EQ(till.tree(till.roots.deploy_dir()),
            (std::vector<std::string>{
                "cache/",
                "cache/gateway/",
                "cache/gateway/2.0.0/",
                "cache/gateway/2.0.0/gw-2.0.0.zip=gateway archive",
                "cache/uv/",
                "cache/uv/0.4.0/",
                "cache/uv/0.4.0/uv-0.4.0.zip=kept: pruning is the installers'",
                "cache/uv/0.5.0/",
                "cache/uv/0.5.0/uv-0.5.0.zip=" + uv_archive(),
                "installed.json=" + state_before,
            }));

  // The night's run finds the archive in the cache and installs it.
  till.opts.download_only = false;
  till.platform.hour = 2;
  till.opts.only = std::vector<std::string>{"uv"};
  till.files.put(till.publish / "uv-0.5.0.zip", "gone from the publisher's folder");
  auto night = till.go();
  ASSERT_TRUE(night) << night.error().message;
  EXPECT_EQ(night->components[0].action, "updated");
  EXPECT_EQ(till.read(till.roots.uv()), "new uv");
}

// A download that fails fails its component and the run (status 1); the others are still
// fetched.
TEST(DownloadOnly, AFailedDownloadFailsItsComponent) {
  DayTill till;
  till.release("uv", {"0.5.0", "missing.zip", std::string(64, 'a')});
  (void)till.files.remove(till.roots.cache("gateway", "2.0.0") / "gw-2.0.0.zip");
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->components.size(), 2u);
  EXPECT_EQ(report->components[0].action, "failed");
  EXPECT_NE(report->components[0].error->find("missing.zip"), std::string::npos);
  EXPECT_EQ(report->components[1].action, "downloaded");
  EXPECT_FALSE(report->ok);
  EXPECT_TRUE(till.platform.log("local_hour").empty());
}

// The status line of a capped download names the cap; the cap's sleeps go through the run's
// clock, which is how the line comes to be drawn at all here.
TEST(DownloadOnly, ACappedDownloadShowsItsCap) {
  DayTill till;
  till.opts.only = std::vector<std::string>{"uv"};
  till.release("uv", till.publish_file("uv-0.5.0.zip", std::string(8 * 1024, 'u'), "0.5.0"));
  till.opts.max_rate = 1024;
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[0].action, "downloaded");
  ASSERT_FALSE(till.status.lines.empty());
  EXPECT_TRUE(std::ranges::any_of(till.status.lines, [](const std::string& line) {
    return line.starts_with("downloading uv 0.5.0: ") && line.ends_with(", cap 1.0 KiB/s");
  })) << till.status.lines.front();
  EXPECT_EQ(till.status.lines.back(), "<clear>");
}

}  // namespace
}  // namespace kestrun::deploy
