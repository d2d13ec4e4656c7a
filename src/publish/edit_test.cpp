// add and pin over manifest files: what they write, what they keep, and what they refuse.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "manifest/manifest.h"
#include "publish/publish.h"
#include "publish/release_history.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/pe_maker.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"

namespace kestrun::publish {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace tf = testing_files;

// "2026-12-01T00:00:00Z"
const auto NOW = FakeClock::START;

// Every test starts from this text. startup is current at 1.1.0 with 1.0.0 in previous, and berlin
// pins 1.0.0, so 1.0.0 is the release that cannot be dropped. The keys note, owner and city stand
// for what the publisher adds on his own. The tests of refusals compare the file with this text
// byte for byte.
constexpr std::string_view BASE = R"({
  "schema": 1,
  "generated_at": "2026-01-01T00:00:00Z",
  "note": "kept",
  "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "aa"},
  "components": {
    "startup": {"version": "1.1.0", "url": "startup/1.1.0.zip", "sha256": "11", "owner": "pos",
                "previous": [{"version": "1.0.0", "url": "startup/1.0.0.zip", "sha256": "10"}]}
  },
  "sites": {"berlin": {"pins": {"startup": "1.0.0"}, "city": "Berlin"}}
}
)";

// Add, Pin and Promote are aliases of this one class, so their tests differ only in the suite
// name. dir must stay declared before manifest and file, because members are initialised in that
// order and both paths are built from it.
struct Fixture : ::testing::Test {
  TempDir dir;
  fs::path manifest = dir.path() / "manifest.json";
  fs::path file = dir.path() / "release.zip";

  // Several tests call this again inside their loops to put both files back between cases. It does
  // not touch the release history beside the manifest. That works as long as the repeated cases
  // publish the same bytes under the same version and url; a table that varies the bytes has to
  // remove the history too.
  void SetUp() override {
    tf::write(manifest, BASE);
    tf::write(file, "release bytes");
  }
  // The defaults give every release the same file and the same url, so each has the same digest
  // and a size of 13. Sharing a url between versions is accepted only because the bytes are the
  // same. A test that sets another url or writes other bytes has to keep the history rules in
  // mind.
  AddArgs add_args(std::string component, std::string version) const {
    AddArgs a;
    a.manifest = manifest;
    a.component = std::move(component);
    a.version = std::move(version);
    a.file = file;
    a.url = "startup/new.zip";
    // These tests are of the edit; what a till makes of the file has tests of its own below.
    a.unchecked = true;
    return a;
  }
  Json doc() const { return Json::parse(tf::read(manifest)); }
  // Hashes the file as it is on disk at the time of the call, so a test that rewrites it gets the
  // new digest. The result is dereferenced unchecked: the file has to exist.
  std::string digest() const { return *sha256_file(file); }
};

using Add = Fixture;

TEST_F(Add, MakesTheReleaseCurrentAndKeepsWhatItDoesNotKnow) {
  auto a = add_args("startup", "1.2.0");
  a.requires_reboot = true;
  // The second add in the message is evaluated only when the assertion fails, so a passing run
  // edits the manifest once. If it ran after a success it would be refused, since 1.2.0 would
  // already be listed.
  ASSERT_TRUE(add(a, NOW)) << add(a, NOW).error().message;
  Json d = doc();
  EXPECT_EQ(d["generated_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(d["note"], "kept");
  EXPECT_EQ(d["sites"]["berlin"]["city"], "Berlin");
  const Json& s = d["components"]["startup"];
  EXPECT_EQ(s["owner"], "pos");
  EXPECT_EQ(s["version"], "1.2.0");
  EXPECT_EQ(s["url"], "startup/new.zip");
  EXPECT_EQ(s["sha256"], digest());
  EXPECT_EQ(s["size"], std::string("release bytes").size());
  EXPECT_EQ(s["requires_reboot"], true);
  // The outgoing release goes to the front, so the list stays newest first. It takes only its own
  // version, url and sha256 along: owner and requires_reboot belong to the component and stay
  // there.
  EXPECT_EQ(s["previous"], Json::parse(R"([
    {"version": "1.1.0", "url": "startup/1.1.0.zip", "sha256": "11"},
    {"version": "1.0.0", "url": "startup/1.0.0.zip", "sha256": "10"}])"));
  // The key order of the document stays the publisher's.
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generated_at", "note", "deployer",
                                            "components", "sites"}));
  // The temporary name must be gone once the edit is done, or the publisher would upload it with
  // the rest of the directory.
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.json.tmp"));
  // kestrun reads what was written.
  auto m = manifest::parse(tf::read(manifest));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->components.at("startup").current.version, "1.2.0");
}

// `previous` keeps the newest `keep`, and beyond them the releases a site pins (berlin pins
// 1.0.0): dropping one would fail that component on every till of the site.
TEST_F(Add, KeepsAtMostKeepPreviousReleasesAndEveryPinnedOne) {
  struct Case {
    std::size_t keep;
    bool pinned;
    std::vector<std::string> previous;
    Notes notes;
  };
  // Adding 2.0 puts 1.1.0 in front of 1.0.0 before anything is dropped. With keep 1 and the pin,
  // 1.1.0 takes the one place and 1.0.0 stays beyond it, so two remain. With keep 5 both fit, the
  // pin is not needed and there is no note. The notes follow the order of the list.
  const Case cases[] = {
      {0,
       true,
       {"1.0.0"},
       {"startup 1.1.0 dropped from previous (--keep 0)",
        "startup 1.0.0 kept beyond --keep 0: site \"berlin\" pins it"}},
      {1,
       true,
       {"1.1.0", "1.0.0"},
       {"startup 1.0.0 kept beyond --keep 1: site \"berlin\" pins it"}},
      {5, true, {"1.1.0", "1.0.0"}, {}},
      {0,
       false,
       {},
       {"startup 1.1.0 dropped from previous (--keep 0)",
        "startup 1.0.0 dropped from previous (--keep 0)"}},
      {1, false, {"1.1.0"}, {"startup 1.0.0 dropped from previous (--keep 1)"}},
  };
  for (const Case& c : cases) {
    // Without the reset the second case would be refused, because 2.0 would already be listed from
    // the first.
    SetUp();
    if (!c.pinned) {
      // A pin without a version clears the one that is there. From then on nothing holds 1.0.0 and
      // only keep decides.
      ASSERT_TRUE(pin({manifest, "berlin", "startup", std::nullopt}, NOW));
    }
    auto a = add_args("startup", "2.0");
    a.keep = c.keep;
    auto notes = add(a, NOW);
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(*notes, c.notes) << "keep " << c.keep;
    std::vector<std::string> got;
    // The document needs a name here: a loop straight over a member of the temporary would read it
    // after it was destroyed.
    const Json d = doc();
    for (const Json& p : d.at("components").at("startup").at("previous")) {
      got.push_back(p.at("version"));
    }
    EXPECT_EQ(got, c.previous) << "keep " << c.keep << " pinned " << c.pinned;
  }
}

// Five releases after the pinned one with the default keep: the pinned one stays selectable.
TEST_F(Add, APinnedReleaseOutlivesTheDefaultKeep) {
  // After 1.7 the releases before it are 1.6, 1.5, 1.4, 1.3, 1.2, 1.1.0 and 1.0.0. The default
  // keep holds the first five, 1.1.0 falls out, and 1.0.0 stays for berlin's pin, which makes the
  // six counted below.
  for (const char* version : {"1.2", "1.3", "1.4", "1.5", "1.6", "1.7"}) {
    ASSERT_TRUE(add(add_args("startup", version), NOW)) << version;
  }
  auto m = manifest::parse(tf::read(manifest));
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(manifest::select_release("startup", m->components.at("startup"), "1.0.0"));
  EXPECT_EQ(m->components.at("startup").previous.size(), 6u);
}

// requires_reboot of the new release is the component's unless the publisher says otherwise.
TEST_F(Add, RequiresRebootStaysTheComponentsUnlessGiven) {
  struct Case {
    std::optional<bool> before;  // the component's key, absent when not written
    std::optional<bool> given;
    std::optional<bool> after;  // the key written, absent when not written
  };
  // An absent key counts as false. So a false given to a component without the key writes nothing,
  // while a false given to one that has true must be written out, or the old true would stay in
  // force.
  const Case cases[] = {
      {true, std::nullopt, true},   {true, false, false},
      {false, std::nullopt, false}, {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, true, true},   {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SetUp();
    Json d = doc();
    if (c.before) d["components"]["startup"]["requires_reboot"] = *c.before;
    tf::write(manifest, d.dump(2));
    auto a = add_args("startup", "2.0");
    a.requires_reboot = c.given;
    ASSERT_TRUE(add(a, NOW));
    const Json s = doc()["components"]["startup"];
    if (c.after) {
      EXPECT_EQ(s.at("requires_reboot"), *c.after);
    } else {
      EXPECT_FALSE(s.contains("requires_reboot"));
    }
  }
}

// Each row breaks one rule and the whole refusal is compared, status included. The file is
// compared as bytes, so even a refreshed generated_at or a changed space would show.
TEST_F(Add, RefusesAndLeavesTheFileAlone) {
  struct Case {
    std::string component;
    std::string version;
    bool allow_older;
    std::string url;
    std::string message;
  };
  // The two listed versions are tried with allow_older set, to show that it lifts only the rule of
  // order and never lets a version be listed twice. 1.1 is no newer than 1.1.0, and 1.1.0-rc1
  // comes before the release it leads up to, so both need --allow-older.
  const Case cases[] = {
      {"startup", "1.2 beta", false, "a.zip", "\"1.2 beta\" is not a version"},
      {"startup", "1.1.0", true, "a.zip", "startup 1.1.0 is already listed"},
      {"startup", "1.0.0", true, "a.zip", "startup 1.0.0 is already listed"},
      {"startup", "1.1", false, "a.zip",
       "startup 1.1 is not newer than the current 1.1.0; --allow-older publishes it anyway"},
      {"startup", "1.1.0-rc1", false, "a.zip",
       "startup 1.1.0-rc1 is not newer than the current 1.1.0; --allow-older publishes it "
       "anyway"},
      {"deployer", "0.2.0", false, "a.exe",
       "deployer 0.2.0 is not newer than the current 0.2.1; --allow-older publishes it anyway"},
      {"gatway", "1.0", false, "a.zip",
       "unknown component \"gatway\", known: deployer, uv, gateway, startup, bridge"},
      {"startup", "1.3", false, "ftp://host/a.zip",
       "--url: ftp://host/a.zip: only https:// or a local path"},
  };
  for (const Case& c : cases) {
    auto a = add_args(c.component, c.version);
    a.allow_older = c.allow_older;
    a.url = c.url;
    auto done = add(a, NOW);
    ASSERT_FALSE(done) << c.version;
    EXPECT_EQ(done.error(), (Refusal{EXIT_REFUSED, std::nullopt, c.message}));
    EXPECT_EQ(tf::read(manifest), BASE);
  }
}

// Current means the release published last, not the highest version: 1.0.5 takes the place of
// 1.1.0. The order of previous therefore cannot be relied on to follow the version numbers.
TEST_F(Add, AnOlderReleaseWithAllowOlderAndANewComponent) {
  auto older = add_args("startup", "1.0.5");
  older.allow_older = true;
  ASSERT_TRUE(add(older, NOW));
  auto uv = add_args("uv", "0.5.0");
  uv.url = "uv/uv.zip";
  ASSERT_TRUE(add(uv, NOW));
  Json d = doc();
  EXPECT_EQ(d["components"]["startup"]["version"], "1.0.5");
  // A component that is new to the manifest gets only these four keys, without an empty previous
  // or a false requires_reboot. ordered_json compares objects as sequences, so the order of the
  // keys is tested as well. 13 is the length of "release bytes".
  EXPECT_EQ(d["components"]["uv"],
            (Json{{"version", "0.5.0"}, {"url", "uv/uv.zip"}, {"sha256", digest()}, {"size", 13}}));
}

// A check belongs to its release: written on the new current one, moved with it to previous,
// and never inherited by the release after it.
TEST_F(Add, WritesTheChecksOfEachRelease) {
  const std::vector<std::string> check{"python", "-c", "import pos"};
  auto checked = add_args("startup", "1.2.0");
  checked.check = check;
  ASSERT_TRUE(add(checked, NOW));
  EXPECT_EQ(doc()["components"]["startup"]["check"], Json(check));
  // The entry at 0 is 1.1.0, which was published without a check. Writing the new check must not
  // put one on the release that made way for it.
  EXPECT_FALSE(doc()["components"]["startup"]["previous"][0].contains("check"));

  // This add gives no check. The key on the component is that of 1.2.0 and has to move away with
  // it; left behind, it would have tills run the check of 1.2.0 against 1.3.0.
  ASSERT_TRUE(add(add_args("startup", "1.3.0"), NOW));
  Json d = doc();
  EXPECT_FALSE(d["components"]["startup"].contains("check"));
  EXPECT_EQ(d["components"]["startup"]["previous"][0], (Json{{"version", "1.2.0"},
                                                             {"url", "startup/new.zip"},
                                                             {"sha256", digest()},
                                                             {"size", 13},
                                                             {"check", check}}));
  auto gateway = add_args("gateway", "2.0.0");
  gateway.check = {"--self-test"};
  ASSERT_TRUE(add(gateway, NOW));

  auto m = manifest::parse(tf::read(manifest));
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->components.at("startup").current.check.empty());
  EXPECT_EQ(m->components.at("startup").previous.at(0).check, check);
  EXPECT_EQ(m->components.at("gateway").current.check, std::vector<std::string>{"--self-test"});
}

// 9.0.0 is newer than anything in the manifest, so the check itself is the only ground for a
// refusal. In the last row a single empty argument is enough, although the command before it is
// filled in.
TEST_F(Add, RefusesACheckKestrunWouldNotRun) {
  const struct {
    std::string component;
    std::vector<std::string> check;
    std::string message;
  } cases[] = {
      {"deployer",
       {"--version"},
       "--check: the deployer is no component; kestrun runs no check of itself"},
      {"uv", {"--version"}, "--check: kestrun runs no check for uv"},
      {"startup", {"python", ""}, "--check: empty"},
  };
  for (const auto& c : cases) {
    auto a = add_args(c.component, "9.0.0");
    a.check = c.check;
    auto done = add(a, NOW);
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error(), (Refusal{EXIT_REFUSED, std::nullopt, c.message}));
    EXPECT_EQ(tf::read(manifest), BASE);
  }
}

// A manifest cannot exist without a deployer, so only the deployer may create one. A component
// added first is refused and must not leave a half-made file behind, which is why its absence is
// tested before the deployer goes in.
TEST_F(Add, TheDeployerStartsAManifestAndIsReplacedLater) {
  fs::remove(manifest);
  auto comp = add_args("startup", "1.0");
  EXPECT_EQ(add(comp, NOW).error().status, EXIT_REFUSED);
  EXPECT_FALSE(fs::exists(manifest));

  auto first = add_args("deployer", "0.2.1");
  first.url = "kestrun.exe";
  ASSERT_TRUE(add(first, NOW));
  auto m = manifest::parse(tf::read(manifest));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->deployer, (manifest::Artifact{"0.2.1", "kestrun.exe", digest(), {}, 13}));
  EXPECT_EQ(m->generated_at, "2026-12-01T00:00:00Z");

  // The deployer has no previous list in these manifests: a newer one simply takes the place of
  // the older.
  auto next = add_args("deployer", "0.3.0");
  next.url = "self/kestrun-0.3.0.exe";
  ASSERT_TRUE(add(next, NOW));
  EXPECT_EQ(manifest::parse(tf::read(manifest))->deployer.version, "0.3.0");
}

// The manifest as it stands is read by kestrun's own rules before it is edited. Otherwise an edit
// could give a fresh date to a file that every till of schema 1 refuses.
TEST_F(Add, RefusesAManifestKestrunWouldRefuse) {
  tf::write(manifest, R"({"schema": 2, "generated_at": "", "deployer": {"version": "1",
    "url": "k.exe", "sha256": "aa"}, "components": {}})");
  auto done = add(add_args("startup", "1.0"), NOW);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "manifest schema 2 but this deployer reads 1; publish a matching deployer");
}

using Pin = Fixture;

TEST_F(Pin, SetsAndClearsPins) {
  // A site the manifest has no entry for is started only when the publisher says so.
  auto typo = pin({manifest, "hamburg", "startup", "1.1.0"}, NOW);
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error(),
            (Refusal{EXIT_REFUSED, std::nullopt,
                     "site \"hamburg\" is not in the manifest (its sites: \"berlin\"); give "
                     "--new-site to start a site of that name"}));
  EXPECT_EQ(tf::read(manifest), BASE);
  // The last two values are the leave to date the manifest back and the leave to start a new site.
  // Only the second is given here; the same call without it was refused above.
  ASSERT_TRUE(pin({manifest, "hamburg", "startup", "1.1.0", false, true}, NOW));
  ASSERT_TRUE(pin({manifest, "berlin", "startup", "1.1.0"}, NOW));
  ASSERT_TRUE(pin({manifest, "berlin", "startup", std::nullopt}, NOW));
  Json d = doc();
  // A new site holds nothing but its pins. Clearing berlin's only pin leaves an empty pins object
  // and the site itself, since the site may carry keys of the publisher such as city.
  EXPECT_EQ(d["sites"]["hamburg"], (Json{{"pins", {{"startup", "1.1.0"}}}}));
  EXPECT_EQ(d["sites"]["berlin"], (Json{{"pins", Json::object()}, {"city", "Berlin"}}));
  EXPECT_EQ(d["generated_at"], "2026-12-01T00:00:00Z");
}

TEST_F(Pin, Refuses) {
  struct Case {
    PinArgs args;
    std::string message;
  };
  // The deployer is missing from the known names here although add accepts it: sites pin
  // components only. Clearing a pin for hamburg reports the missing pin and not the unknown site,
  // as nothing would be created by it.
  const Case cases[] = {
      {{{}, "berlin", "startup", "0.9"},
       "startup 0.9 is not in the manifest (current or previous)"},
      {{{}, "berlin", "gateway", "1.0"}, "gateway is not in the manifest"},
      {{{}, "berlin", "deployer", "0.2.1"},
       "unknown component \"deployer\", known: uv, gateway, startup, bridge"},
      {{{}, "hamburg", "startup", std::nullopt}, "site \"hamburg\" has no pin for startup"},
  };
  // The table leaves the manifest path empty because it depends on the fixture's directory. Each
  // case is taken by value so that the path can be filled in.
  for (Case c : cases) {
    c.args.manifest = manifest;
    auto done = pin(c.args, NOW);
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error(), (Refusal{EXIT_REFUSED, std::nullopt, c.message}));
    EXPECT_EQ(tf::read(manifest), BASE);
  }
}

using Promote = Fixture;

// The guide's roll-back: the older release current again, the newer one kept selectable, each
// with its own check.
TEST_F(Promote, MakesAPreviousReleaseCurrentAgain) {
  auto checked = add_args("startup", "1.2.0");
  checked.check = {"python", "-V"};
  ASSERT_TRUE(add(checked, NOW));
  // The list goes from 1.1.0, 1.0.0 to 1.2.0, 1.0.0: the promoted release leaves previous and the
  // one it replaces goes to the front. No release is lost, so the roll-back can itself be undone.
  ASSERT_TRUE(promote({manifest, "startup", "1.1.0"}, NOW));
  const Json s = doc()["components"]["startup"];
  EXPECT_EQ(s["version"], "1.1.0");
  EXPECT_EQ(s["url"], "startup/1.1.0.zip");
  EXPECT_EQ(s["sha256"], "11");
  // The promoted release was published without a size: the newer one's does not stay on it.
  EXPECT_FALSE(s.contains("size"));
  EXPECT_FALSE(s.contains("check"));
  EXPECT_EQ(s["owner"], "pos");
  EXPECT_EQ(s["previous"], Json::parse(R"([
    {"version": "1.2.0", "url": "startup/new.zip", "sha256": ")" +
                                       digest() + R"(", "size": 13,
     "check": ["python", "-V"]},
    {"version": "1.0.0", "url": "startup/1.0.0.zip", "sha256": "10"}])"));
  // And back: the check comes with its release.
  ASSERT_TRUE(promote({manifest, "startup", "1.2.0"}, NOW));
  EXPECT_EQ(doc()["components"]["startup"]["check"], Json::parse(R"(["python", "-V"])"));
  EXPECT_EQ(doc()["components"]["startup"]["size"], 13);
}

TEST_F(Promote, RemoveAndSetRebootRefuse) {
  struct Case {
    std::string command;
    ReleaseArgs args;
    std::string message;
  };
  // The third value of the arguments is the version for promote and remove, but the flag as text
  // for set-reboot. A pinned release can be promoted, but it cannot be removed until the pin is
  // cleared.
  const Case cases[] = {
      {"promote", {{}, "startup", "1.1.0"}, "startup 1.1.0 is the current release already"},
      {"promote",
       {{}, "startup", "0.9"},
       "startup 0.9 is not in the manifest (current or previous)"},
      {"promote", {{}, "gateway", "1"}, "gateway is not in the manifest"},
      {"promote",
       {{}, "deployer", "1"},
       "unknown component \"deployer\", known: uv, gateway, startup, bridge"},
      {"remove",
       {{}, "startup", "1.1.0"},
       "startup 1.1.0 is the current release; promote another one first"},
      {"remove",
       {{}, "startup", "1.0.0"},
       "startup 1.0.0 is pinned by site \"berlin\"; clear the pin first (pin MANIFEST SITE "
       "startup --clear) or pin another release"},
      {"remove",
       {{}, "startup", "0.9"},
       "startup 0.9 is not in the manifest (current or previous)"},
      {"set-reboot", {{}, "startup", "yes"}, "set-reboot: \"yes\" is neither true nor false"},
      {"set-reboot", {{}, "uv", "true"}, "uv is not in the manifest"},
  };
  for (Case c : cases) {
    c.args.manifest = manifest;
    // The commands return different result types, so the error alone is carried over into one
    // common variable. It stays empty when a command went through, and the assertion below then
    // fails the case.
    std::optional<Refusal> refused;
    if (c.command == "promote") {
      if (auto r = promote(c.args, NOW); !r) refused = r.error();
    } else if (c.command == "remove") {
      if (auto r = remove(c.args, NOW); !r) refused = r.error();
    } else {
      if (auto r = set_reboot(c.args, NOW); !r) refused = r.error();
    }
    ASSERT_TRUE(refused) << c.message;
    EXPECT_EQ(*refused, (Refusal{EXIT_REFUSED, std::nullopt, c.message}));
    EXPECT_EQ(tf::read(manifest), BASE);
  }
}

// 1.1.0 can go only because 1.2.0 took its place as current, and because no site pins it. The note
// gives the url so that the publisher knows which uploaded file this manifest has stopped using.
TEST_F(Promote, RemoveDropsAReleaseAndNamesItsFile) {
  ASSERT_TRUE(add(add_args("startup", "1.2.0"), NOW));
  auto notes = remove({manifest, "startup", "1.1.0"}, NOW);
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(*notes, Notes{"startup/1.1.0.zip is no longer named by this manifest"});
  std::vector<std::string> left;
  const Json d = doc();
  for (const Json& p : d["components"]["startup"]["previous"]) left.push_back(p["version"]);
  EXPECT_EQ(left, std::vector<std::string>{"1.0.0"});
}

TEST_F(Promote, SetRebootChangesTheComponentsFlag) {
  auto set = set_reboot({manifest, "startup", "true"}, NOW);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, Notes{});
  EXPECT_EQ(doc()["components"]["startup"]["requires_reboot"], true);
  const std::string written = tf::read(manifest);
  // The clock is an hour further on, so a needless write would change generated_at and show in the
  // comparison of the bytes. Setting a flag to what it is already must leave the date alone.
  auto again = set_reboot({manifest, "startup", "true"}, NOW + std::chrono::hours(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Notes{"startup has requires_reboot true already; nothing written"});
  EXPECT_EQ(tf::read(manifest), written);
  ASSERT_TRUE(set_reboot({manifest, "startup", "false"}, NOW));
  EXPECT_EQ(doc()["components"]["startup"]["requires_reboot"], false);
}

// A till that took the manifest of a later date refuses every earlier one, so no edit dates the
// manifest back unless asked to; each edit is refused alike and leaves the file alone.
TEST_F(Fixture, NoEditDatesTheManifestBack) {
  const std::string later = "2027-06-01T00:00:00Z";
  const std::string message =
      "generated_at 2027-06-01T00:00:00Z is later than this clock's 2026-12-01T00:00:00Z: the "
      "edit would date the manifest back, and tills that took the one of 2027-06-01T00:00:00Z "
      "refuse it; set this machine's clock right, or give --allow-older-date to date it "
      "2026-12-01T00:00:00Z anyway";
  // Each entry makes its edit with or without leave to date the manifest back. add and remove
  // return notes, which TRY drops after passing on an error, so that all entries share one result
  // type.
  const std::function<CommandResult<void>(bool)> edits[] = {
      [&](bool allow) -> CommandResult<void> {
        auto a = add_args("startup", "1.2.0");
        a.allow_older_date = allow;
        TRY(add(a, NOW));
        return {};
      },
      [&](bool allow) {
        return pin({manifest, "hamburg", "startup", "1.1.0", allow, true}, NOW);
      },
      [&](bool allow) {
        return promote({manifest, "startup", "1.0.0", allow}, NOW);
      },
      [&](bool allow) -> CommandResult<void> {
        TRY(remove({manifest, "startup", "1.0.0", allow}, NOW));
        return {};
      },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    Json d = Json::parse(BASE);
    d["generated_at"] = later;
    // With berlin's pin in place, removing 1.0.0 would be refused for the pin, and the date rule
    // would not be what is tested. hamburg is then new as well, so the pin edit gives leave for a
    // new site.
    d["sites"] = Json::object();
    const std::string text = d.dump(2);
    tf::write(manifest, text);
    auto refused = edits[i](false);
    ASSERT_FALSE(refused) << "edit " << i;
    EXPECT_EQ(refused.error(), (Refusal{EXIT_REFUSED, std::nullopt, message})) << "edit " << i;
    EXPECT_EQ(tf::read(manifest), text);
    // The same edit on the same file now goes through, which shows that the date was the only
    // obstacle. The manifest gets this clock's date, half a year before the one it had.
    auto allowed = edits[i](true);
    ASSERT_TRUE(allowed) << "edit " << i << ": " << allowed.error().message;
    EXPECT_EQ(doc()["generated_at"], "2026-12-01T00:00:00Z");
  }
}

// The layout the publisher wrote: four spaces, one-line entries. Adding a release rewrites the
// lines of that component alone (and generated_at); every other byte stays.
TEST_F(Fixture, AnEditKeepsTheFilesLayout) {
  const std::string before = R"({
    "schema": 1,
    "generated_at": "2026-01-01T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "aa"},
    "components": {
        "gateway": {"version": "2.3.0", "url": "gw-2.3.0.exe", "sha256": "23", "requires_reboot": true,
                    "previous": [{"version": "2.2.0", "url": "gw-2.2.0.exe", "sha256": "22"}]},
        "startup": {
            "version": "1.1.0",
            "url": "startup/1.1.0.zip",
            "sha256": "11",
            "previous": [
                {"version": "1.0.0", "url": "startup/1.0.0.zip", "sha256": "10"},
                {"version": "0.9.0", "url": "startup/0.9.0.zip", "sha256": "09"}
            ]
        }
    },
    "sites": {"north": {"pins": {"startup": "1.0.0"}}}
}
)";
  tf::write(manifest, before);
  auto a = add_args("startup", "1.2.0");
  // Three releases would follow 1.2.0: 1.1.0, 1.0.0 and 0.9.0. A keep of 2 drops the last, so the
  // expected text shows one entry added and one taken away in a list with one entry per line.
  a.keep = 2;
  ASSERT_TRUE(add(a, NOW));
  // Values of keys that exist are replaced where they stand, and a key that is new to the
  // component goes to its end: size therefore comes after previous and not beside sha256.
  const std::string after = R"({
    "schema": 1,
    "generated_at": "2026-12-01T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": "aa"},
    "components": {
        "gateway": {"version": "2.3.0", "url": "gw-2.3.0.exe", "sha256": "23", "requires_reboot": true,
                    "previous": [{"version": "2.2.0", "url": "gw-2.2.0.exe", "sha256": "22"}]},
        "startup": {
            "version": "1.2.0",
            "url": "startup/new.zip",
            "sha256": ")" + digest() +
                            R"(",
            "previous": [
                {"version": "1.1.0", "url": "startup/1.1.0.zip", "sha256": "11"},
                {"version": "1.0.0", "url": "startup/1.0.0.zip", "sha256": "10"}
            ],
            "size": 13
        }
    },
    "sites": {"north": {"pins": {"startup": "1.0.0"}}}
}
)";
  EXPECT_EQ(tf::read(manifest), after);

  // A one-line component keeps its line; a new component and a new site take the file's unit.
  a = add_args("gateway", "2.4.0");
  a.url = "gw-2.4.0.exe";
  ASSERT_TRUE(add(a, NOW));
  auto uv = add_args("uv", "0.5.0");
  uv.url = "uv.zip";
  ASSERT_TRUE(add(uv, NOW));
  // 2.3.0 can be pinned only because the add of 2.4.0 moved it to previous; a pin has to name a
  // release that is listed.
  ASSERT_TRUE(pin({manifest, "south", "gateway", "2.3.0", false, true}, NOW));
  const std::string text = tf::read(manifest);
  // The break before previous and its deep indent are the publisher's and must survive. The new
  // entry goes into the list on the same line, and size follows at the end of the object.
  EXPECT_NE(
      text.find(R"(        "gateway": {"version": "2.4.0", "url": "gw-2.4.0.exe", "sha256": ")" +
                digest() +
                R"(", "requires_reboot": true,
                    "previous": [{"version": "2.3.0", "url": "gw-2.3.0.exe", "sha256": "23"}, )"
                R"({"version": "2.2.0", "url": "gw-2.2.0.exe", "sha256": "22"}], "size": 13},)"),
      std::string::npos)
      << text;
  // The unit is four spaces, read off the file: a component sits two levels down at eight, and its
  // keys at twelve. A fixed indent of two would fail here.
  EXPECT_NE(text.find("        },\n        \"uv\": {\n            \"version\": \"0.5.0\",\n"),
            std::string::npos)
      << text;
  // sites was written on one line, so the new site joins that line instead of taking the
  // four-space layout of uv.
  EXPECT_NE(
      text.find(
          R"("sites": {"north": {"pins": {"startup": "1.0.0"}}, "south": {"pins": {"gateway": "2.3.0"}}})"),
      std::string::npos)
      << text;
}

// add reads the file as a till will: what a till would fail on is refused, naming what, unless
// --unchecked; kestrun's own program is compared with the version it states.
TEST_F(Fixture, AddRefusesAFileATillWouldFailOn) {
  struct Case {
    std::string component;
    std::string version;
    std::string bytes;
    std::string refusal;  // after "{file}: "; empty: added
    Notes notes = {};     // after "{file}: "
  };
  const std::string uv_without_uvw = files::make_zip({{"uv.exe", "MZ"}, {"uvx.exe", "MZ"}});
  // A refusal that ends in "..." is compared only up to there, since the rest is the archive
  // reader's own wording. The deployer rows cover a stated version that differs, one that matches,
  // and a program that states none: that last one is added, with a note in place of the
  // comparison.
  const Case cases[] = {
      {"gateway", "2.0.0", "#!/bin/sh\n", "not a Windows program (it does not start with \"MZ\")"},
      {"gateway", "2.0.0", "MZ gateway", ""},
      // The manifest has startup, whose shortcuts start uvw.exe.
      {"uv", "0.5.1", uv_without_uvw,
       "no uvw.exe inside: the POS shortcuts start uvw.exe, which uv's Windows archives hold from "
       "uv 0.7.9 on"},
      {"uv", "0.9.5", files::make_zip({{"uvw.exe", "MZ"}}), "no uv.exe inside"},
      {"startup", "2.0.0", "not a zip", "not an archive the till can read: ..."},
      {"startup", "2.0.0",
       files::make_zip({{"pyproject.toml",
                         "[project]\nname = \"pos\"\n\n[project.scripts]\n"
                         "pos = \"pos.main:main\"\n"},
                        {"uv.lock", "version = 1\n"}}),
       "pyproject.toml: no [build-system] (nor tool.uv.package = true) makes it a virtual "
       "project to uv, which installs none of its scripts; add a [build-system]"},
      {"deployer", "0.2.2", kestrun::testing::make_pe("0.2.1"),
       "the program states version \"0.2.1\" (its version resource), not \"0.2.2\": every till "
       "would take it for 0.2.2 and run it as 0.2.1"},
      {"deployer", "0.2.2", "MZ kestrun", "not a Windows program (no PE header)"},
      {"deployer", "0.2.2", kestrun::testing::make_pe("0.2.2"), ""},
      {"deployer",
       "0.2.2",
       kestrun::testing::make_pe(std::nullopt),
       "",
       {"no version resource, so the version it states is not compared"}},
  };
  for (const Case& c : cases) {
    tf::write(manifest, BASE);
    // The same version comes back with other bytes: gateway 2.0.0 is first a script and then a
    // program. The script was added in the end with unchecked set, so its entry in the history
    // would refuse the next row for the wrong reason.
    fs::remove(history_path(manifest));
    tf::write(file, c.bytes);
    auto a = add_args(c.component, c.version);
    a.url = c.component + "-" + c.version;
    a.unchecked = false;
    auto done = add(a, NOW);
    const std::string label = c.component + " " + c.version;
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << label << ": " << done.error().message;
      Notes want;
      for (const std::string& n : c.notes) want.push_back(display(file) + ": " + n);
      EXPECT_EQ(*done, want) << label;
      continue;
    }
    ASSERT_FALSE(done) << label;
    EXPECT_EQ(done.error().status, EXIT_REFUSED) << label;
    std::string want = display(file) + ": " + c.refusal;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(done.error().message.starts_with(want)) << done.error().message;
    } else {
      EXPECT_EQ(done.error().message, want + "; not added (--unchecked adds it anyway)");
    }
    EXPECT_EQ(tf::read(manifest), BASE) << label;
    // Only the check of the content is switched off and everything else stays as it was. That the
    // add now succeeds proves the refusal came from the file and not from the version or the url.
    a.unchecked = true;
    EXPECT_TRUE(add(a, NOW)) << label;
  }
}

// A version or a file an earlier manifest named is never published with other bytes: the history
// beside the manifest remembers what was named, also after the manifest dropped it.
TEST_F(Fixture, AddNeverPublishesOtherBytesUnderANameAlreadyUsed) {
  ASSERT_TRUE(add(add_args("startup", "1.2.0"), NOW));
  auto history = load_history(manifest);
  ASSERT_TRUE(history) << history.error();
  std::vector<std::string> named;
  for (const Named& n : *history) named.push_back(n.component + " " + n.version + " " + n.url);
  // The first add finds no history and so records what the manifest named already, the deployer,
  // then the current release and its previous ones, before the new release. Without those entries
  // the bytes of older releases would be unknown once they are dropped.
  EXPECT_EQ(named, (std::vector<std::string>{
                       "deployer 0.2.1 kestrun.exe", "startup 1.1.0 startup/1.1.0.zip",
                       "startup 1.0.0 startup/1.0.0.zip", "startup 1.2.0 startup/new.zip"}));
  ASSERT_TRUE(remove({manifest, "startup", "1.0.0"}, NOW).error().message.find("pinned") !=
              std::string::npos);
  // The pin has to be cleared first, as the refusal above shows. Only then can 1.0.0 leave the
  // manifest and remain in the history alone.
  ASSERT_TRUE(pin({manifest, "berlin", "startup", std::nullopt}, NOW));
  ASSERT_TRUE(remove({manifest, "startup", "1.0.0"}, NOW));
  const std::string before = tf::read(manifest);
  const std::string where = display(history_path(manifest));

  // 1.0.0 is gone from the manifest; the history still knows its bytes.
  auto again = add_args("startup", "1.0.0");
  // A new url and leave for an older version rule out the other refusals, so what remains is that
  // 1.0.0 was published with sha256 10 and the file now has another digest.
  again.url = "startup/1.0.0-rebuilt.zip";
  again.allow_older = true;
  auto done = add(again, NOW);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "startup 1.0.0 was published before with other bytes (sha256 10 at startup/1.0.0.zip "
            "in the manifest of 2026-01-01T00:00:00Z, " +
                where +
                "): a till that installed 1.0.0 keeps those, since kestrun compares "
                "versions, not files; publish these bytes as a new version");
  // Another version uploaded over a file an earlier manifest named.
  auto over = add_args("startup", "1.3.0");
  // Here the version is new and the url is the one used before. startup/1.1.0.zip was named with
  // sha256 11, so publishing this file there would change the bytes behind a manifest that tills
  // may still hold.
  over.url = "startup/1.1.0.zip";
  done = add(over, NOW);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "--url startup/1.1.0.zip: an earlier manifest named this file with other bytes "
            "(startup 1.1.0, sha256 11, " +
                where +
                "): a till still working from it fails that download; upload these bytes "
                "under a new name");
  EXPECT_EQ(tf::read(manifest), before);
  // The same bytes under their own name again are no news: 1.2.0 is current, named as it was.
  auto same = add_args("startup", "1.3.0");
  // The release file has not changed since 1.2.0 was added, so url and digest agree with the
  // history. A url may serve two versions as long as the bytes are the same.
  same.url = "startup/new.zip";
  EXPECT_TRUE(add(same, NOW));

  // A history line that is not one stops the edits until it is mended.
  tf::write(history_path(manifest), "{\"component\": \"uv\"}\n");
  done = add(add_args("startup", "1.4.0"), NOW);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with(where + ": line 1: not a release"))
      << done.error().message;
}

TEST(Rfc3339, WholeSecondsInUtc) {
  using namespace std::chrono;
  // The 999 milliseconds are cut off and not rounded: rounding would give 23:59:59. The leap day
  // tests the calendar, and the zero time point below tests that single digits are padded to two.
  EXPECT_EQ(rfc3339(sys_days{2024y / 2 / 29} + 23h + 59min + 58s + 999ms), "2024-02-29T23:59:58Z");
  EXPECT_EQ(rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrun::publish
