// The hand-over's decisions on a recording platform: which deployer versions hand over, where
// the copy is kept and fetched from, the copy's command line, and each way of carrying on.
#include "main/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_files::read;
using testing_files::write;

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";
constexpr std::string_view PROGRAM = "the newer kestrun";
const std::string MANIFEST_SHA256(64, 'e');

// A till's data folder in a temporary folder, and a newer release published beside it as a
// local file that the manifest names by its full path.
struct NewerRelease {
  // The order of the members matters, as they are initialised from top to bottom: release needs
  // dir, and machine needs fake, clock and network.
  TempDir dir;
  platform::FakePlatform fake;
  FakeClock clock;
  Opts opts;
  manifest::Manifest manifest;
  fs::path release = dir.path() / "published" / "kestrun.exe";
  // The blank inside a value and the empty last argument show whether arguments reach the copy
  // unsplit and complete. They are not parsed here: what self_update decides by comes from opts.
  std::vector<std::string> args = {"--manifest", "m.json", "--site", "nord ost", "--json", ""};
  fetch::RealNetwork network{files::real_file_ops()};
  // The machine works on this fixture's own fake and clock, which is why tests can read calls and
  // sleeps from those members afterwards.
  deploy::Machine machine{fake, files::real_file_ops(), clock, network, {}, deploy::no_status()};

  NewerRelease() {
    fs::create_directories(release.parent_path());
    write(release, PROGRAM);
    opts.manifest = display(dir.path() / "published" / "manifest.json");
    manifest.deployer = {"0.2.2", display(release), sha256_file(release).value()};
  }
  fs::path program_data() const { return dir.path() / "ProgramData"; }
  Roots roots() const { return Roots{dir.path() / "pf", program_data(), dir.path() / "users", {}}; }
  fs::path self_dir() const { return program_data() / "Orvanta" / "deploy" / "self"; }

  // The hand-over's outcome and what it said on standard error.
  struct Offered {
    Result<HandOver> outcome;
    std::string err;
  };
  Offered offer() {
    ::testing::internal::CaptureStderr();
    auto outcome = self_update(opts, manifest, args, roots(), TOKEN, MANIFEST_SHA256, machine);
    // Braced initialisers are evaluated from left to right, and the capture ends here, after
    // self_update has returned.
    return {std::move(outcome), ::testing::internal::GetCapturedStderr()};
  }
};

TEST(SelfUpdate, OnlyANewerDeployerHandsOver) {
  const std::pair<std::string, bool> cases[] = {
      {"0.2.1", false},     {"0.2.1.0", false},  {"0.2.1+build.7", false}, {"0.2.0", false},
      {"0.2.1-rc1", false}, {"0.2.2-rc1", true}, {"0.10.0", true},         {"1", true},
  };
  for (const auto& [version, newer] : cases) {
    NewerRelease f;
    f.manifest.deployer.version = version;
    auto offered = f.offer();
    ASSERT_TRUE(offered.outcome) << version << ": " << offered.outcome.error();
    if (newer) {
      EXPECT_EQ(*offered.outcome, HandOver(HandedOver{0})) << version;
      EXPECT_EQ(f.fake.log("run_inheriting").size(), 1u) << version;
      EXPECT_EQ(offered.err, "kestrun: 0.2.1 hands over to " + version + "\n");
    } else {
      EXPECT_EQ(*offered.outcome, HandOver(CarryOn{})) << version;
      EXPECT_TRUE(f.fake.calls.empty()) << version;
      EXPECT_EQ(offered.err, "") << version;
      EXPECT_FALSE(fs::exists(f.self_dir())) << version;
    }
  }
}

TEST(SelfUpdate, NoSelfUpdateComparesAndFetchesNothing) {
  NewerRelease f;
  f.opts.no_self_update = true;
  f.manifest.deployer.version = "9.0.0";
  f.manifest.deployer.url = "file://" + display(f.dir.path() / "nowhere.exe");
  auto offered = f.offer();
  ASSERT_TRUE(offered.outcome);
  EXPECT_EQ(*offered.outcome, HandOver(CarryOn{}));
  EXPECT_EQ(offered.err, "");
  EXPECT_TRUE(f.fake.calls.empty());
  EXPECT_TRUE(f.clock.sleeps.empty());
  EXPECT_FALSE(fs::exists(f.self_dir()));
}

TEST(SelfUpdate, ADryRunOnlySaysWhichNewerCopyWouldTakeOver) {
  NewerRelease f;
  f.opts.dry_run = true;
  f.manifest.deployer.version = "0.3.0";
  f.manifest.deployer.url = "file://" + display(f.dir.path() / "nowhere.exe");
  auto offered = f.offer();
  ASSERT_TRUE(offered.outcome) << offered.outcome.error();
  EXPECT_EQ(*offered.outcome, HandOver(WouldHandOver{"0.3.0"}));
  EXPECT_EQ(offered.err, "");
  EXPECT_TRUE(f.fake.calls.empty());
  EXPECT_FALSE(fs::exists(f.self_dir()));

  f.manifest.deployer.version = "0.2.1";
  auto same = f.offer();
  ASSERT_TRUE(same.outcome);
  EXPECT_EQ(*same.outcome, HandOver(CarryOn{}));
}

TEST(SelfUpdate, RunsTheVerifiedCopyOnTheGivenArgumentsThenTheHandOvers) {
  NewerRelease f;
  f.manifest.deployer.version = "0.2.2+b.1";
  f.opts.wait_idle = std::chrono::seconds(300);
  f.fake.on_run_inheriting = [](const platform::Cmd&) -> Result<std::optional<int32_t>> {
    return -1073741819;  // a crash's status reads negative and passes through as it is
  };
  auto offered = f.offer();
  ASSERT_TRUE(offered.outcome) << offered.outcome.error();
  EXPECT_EQ(*offered.outcome, HandOver(HandedOver{-1073741819}));
  EXPECT_EQ(offered.err, "kestrun: 0.2.1 hands over to 0.2.2+b.1\n");

  const fs::path copy = f.self_dir() / "kestrun-0.2.2_b.1.exe";
  EXPECT_EQ(read(copy), PROGRAM);
  ASSERT_EQ(f.fake.calls.size(), 1u);
  EXPECT_EQ(f.fake.calls[0].op, "run_inheriting");
  EXPECT_EQ(f.fake.calls[0].args,
            (std::vector<std::string>{display(copy), "--manifest", "m.json", "--site", "nord ost",
                                      "--json", "", "--no-self-update", "--updated-from", "0.2.1",
                                      "--lock-token", std::string(TOKEN), "--manifest-sha256",
                                      MANIFEST_SHA256}));
  EXPECT_EQ(f.fake.commands[0].timeout, handover_limit(std::chrono::seconds(300)));
  EXPECT_EQ(f.fake.commands[0].env.size(), 0u);
  EXPECT_FALSE(f.fake.commands[0].cwd);

  // The verified copy is used again without a fetch: the published file is gone now.
  fs::remove(f.release);
  f.fake.on_run_inheriting = nullptr;
  auto again = f.offer();
  ASSERT_TRUE(again.outcome) << again.outcome.error();
  EXPECT_EQ(*again.outcome, HandOver(HandedOver{0}));
  EXPECT_EQ(again.err, "kestrun: 0.2.1 hands over to 0.2.2+b.1\n");
  EXPECT_EQ(f.fake.log("run_inheriting").size(), 2u);
}

// The copy starts in its own folder, not the operator's: a manifest the operator named by a
// relative path is handed over as the absolute path it names in the operator's folder.
TEST(SelfUpdate, ARelativeManifestPathIsHandedOverAbsolute) {
  NewerRelease f;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"m.json", display(fs::absolute("m.json"))},
      {"file://sub/m.json", display(fs::absolute(path_from_utf8("sub/m.json")))},
      {display(f.dir.path() / "m.json"), std::nullopt},
      {"https://h.example/deploy/manifest.json", std::nullopt},
  };
  for (const auto& [location, handed] : cases) {
    f.opts.manifest = location;
    f.fake.calls.clear();
    ASSERT_TRUE(f.offer().outcome) << location;
    ASSERT_EQ(f.fake.calls.size(), 1u) << location;
    const std::vector<std::string>& args = f.fake.calls[0].args;
    std::vector<std::string> tail(args.begin() + 1 + static_cast<std::ptrdiff_t>(f.args.size()),
                                  args.end());
    std::vector<std::string> want;
    if (handed) want = {"--manifest", *handed};
    for (const std::string& arg :
         {std::string("--no-self-update"), std::string("--updated-from"), std::string("0.2.1"),
          std::string("--lock-token"), std::string(TOKEN), std::string("--manifest-sha256"),
          std::string(MANIFEST_SHA256)}) {
      want.push_back(arg);
    }
    EXPECT_EQ(tail, want) << location;
  }
}

TEST(SelfUpdate, ACopyThatCannotBeFetchedIsSaidAndTheRunCarriesOn) {
  struct Case {
    std::string name;
    std::string url;     // empty: the published release
    std::string sha256;  // empty: its right digest
    std::vector<milliseconds> sleeps;
  };
  const std::string wrong(64, 'a');
  NewerRelease probe;
  const std::string missing = display(probe.dir.path() / "missing.exe");
  const Case cases[] = {
      {"wrong digest", "", wrong, {}},
      {"missing", missing, "", {}},
      // A location with "://" is tried three times.
      {"missing, file://", "file://" + missing, "", {milliseconds(2000), milliseconds(4000)}},
  };
  for (const Case& c : cases) {
    NewerRelease f;
    if (!c.url.empty()) f.manifest.deployer.url = c.url;
    if (!c.sha256.empty()) f.manifest.deployer.sha256 = c.sha256;
    auto offered = f.offer();
    ASSERT_TRUE(offered.outcome) << c.name;
    EXPECT_EQ(*offered.outcome, HandOver(CarryOn{})) << c.name;
    const std::string said = "kestrun: cannot fetch kestrun 0.2.2, carrying on with 0.2.1: ";
    EXPECT_TRUE(offered.err.starts_with(said)) << c.name << ": " << offered.err;
    EXPECT_GT(offered.err.size(), said.size() + 1) << c.name;
    EXPECT_EQ(offered.err.find('\n'), offered.err.size() - 1) << c.name << ": " << offered.err;
    EXPECT_TRUE(f.fake.calls.empty()) << c.name;
    EXPECT_EQ(f.clock.sleeps, c.sleeps) << c.name;
    EXPECT_FALSE(fs::exists(f.self_dir() / "kestrun-0.2.2.exe")) << c.name;
  }
}

// The copy is started as administrator: it is never fetched into, nor started from, a "self"
// folder that is a link (one a user made before kestrun's first run, say).
TEST(SelfUpdate, ASelfFolderThatIsALinkIsRefusedAndTheRunCarriesOn) {
  NewerRelease f;
  const fs::path elsewhere = f.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(f.self_dir().parent_path());
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, f.self_dir(), ec);
  // mingw's library makes no links under Wine; the host build runs this on real links.
  if (ec) GTEST_SKIP() << "no links on this system: " << ec.message();
  auto offered = f.offer();
  ASSERT_TRUE(offered.outcome);
  EXPECT_EQ(*offered.outcome, HandOver(CarryOn{}));
  EXPECT_EQ(offered.err, "kestrun: cannot fetch kestrun 0.2.2, carrying on with 0.2.1: " +
                             display(f.self_dir()) + " is a link; refusing to use it\n");
  EXPECT_TRUE(f.fake.calls.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SelfUpdate, ACopyThatCannotBeStartedIsSaidAndTheRunCarriesOn) {
  NewerRelease f;
  const std::string copy = display(f.self_dir() / "kestrun-0.2.2.exe");
  f.fake.fail("run_inheriting", copy + ": not a valid application");
  auto offered = f.offer();
  ASSERT_TRUE(offered.outcome);
  EXPECT_EQ(*offered.outcome, HandOver(CarryOn{}));
  EXPECT_EQ(offered.err,
            "kestrun: 0.2.1 hands over to 0.2.2\n"
            "kestrun: cannot start it, carrying on with 0.2.1: " +
                copy + ": not a valid application\n");
}

TEST(SelfUpdate, ACopyThatOutlivesItsLimitEndsTheRunWithAMessage) {
  NewerRelease f;
  f.fake.on_run_inheriting = [](const platform::Cmd&) -> Result<std::optional<int32_t>> {
    return std::optional<int32_t>();
  };
  auto offered = f.offer();
  ASSERT_FALSE(offered.outcome);
  EXPECT_EQ(offered.outcome.error(),
            display(f.self_dir() / "kestrun-0.2.2.exe") +
                ": still running after 14760 s; it was ended with the processes it started");
}

TEST(SelfUpdate, TheLimitCoversThePaymentWaitsAndStaysFinite) {
  using std::chrono::seconds;
  EXPECT_EQ(handover_limit(seconds(0)), HANDOVER_LIMIT);
  // Before the installers, before the applications' swap and before the reboot.
  EXPECT_EQ(handover_limit(seconds(120)), HANDOVER_LIMIT + seconds(360));
  // The largest possible wait must come out as the cap of a year, not as an overflowed product.
  EXPECT_EQ(handover_limit(seconds::max()), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace kestrun
