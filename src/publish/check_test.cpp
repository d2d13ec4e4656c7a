// check over manifest files and an upload folder: every problem named once, in order.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/file_ops.h"
#include "testing/zip_maker.h"
#include "publish/publish.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {
namespace {

namespace fs = std::filesystem;
namespace tf = testing_files;

std::string sha_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

TEST(Check, NamesEveryProblemOfTheManifest) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string ok = std::string(64, 'a');
  tf::write(manifest, R"({"schema": 2, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" + ok + R"("},
    "components": {
      "startup": {"version": "1.1", "url": "ftp://host/s.zip", "sha256": "ABC",
                  "previous": [{"version": "1.0", "url": "s10.zip", "sha256": ")" + ok + R"("},
                               {"version": "1.0", "url": "s10b.zip", "sha256": ")" + ok + R"("},
                               {"version": "bad one", "url": "x.zip", "sha256": ")" + ok + R"("}]},
      "gatway": {"version": "2", "url": "g.zip", "sha256": ")" + ok + R"("}},
    "sites": {"berlin": {"pins": {"startup": "0.9", "uv": "1"}},
              "hamburg": {"pins": {"startup": "1.0"}}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{
                "manifest schema 2 but this deployer reads 1; publish a matching deployer",
                "manifest: \"bad one\" is not a version",
                "\"gatway\": not a component kestrun installs (uv, gateway, startup, bridge)",
                "startup 1.0: listed twice",
                "startup 1.1: sha256 \"ABC\" is not 64 hexadecimal digits",
                "startup 1.1: ftp://host/s.zip: only https:// or a local path",
                "site \"berlin\": startup 0.9 is not in the manifest (current or previous)",
                "site \"berlin\": uv is not in the manifest",
            }));
}

TEST(Check, NamesChecksKestrunRefusesOrNeverRuns) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string ok = std::string(64, 'a');
  const std::string head = R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" + ok + R"("},
    "components": {
      "gateway": {"version": "2", "url": "g.exe", "sha256": ")" + ok + R"(", "check": ["-t"]},
      "uv": {"version": "0.5.1", "url": "uv.zip", "sha256": ")" + ok + R"(", "check": )";
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  tf::write(manifest, head + R"(["--version"],
             "previous": [{"version": "0.5.0", "url": "u.zip", "sha256": ")" + ok + R"(",
                           "check": ["--version"]},
                          {"version": "0.4.0", "url": "v.zip", "sha256": ")" + ok + R"("}]}}})");
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{"uv 0.5.1: check: kestrun runs no check for uv",
                                      "uv 0.5.0: check: kestrun runs no check for uv"}));
  tf::write(manifest, head + R"([]}}})");
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{"manifest: invalid length 0, expected a non-empty array of "
                                      "non-empty strings at line 5 column 139"}));
}

TEST(Check, AnUnreadableManifestIsOneProblem) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  tf::write(manifest, R"({"schema": 1, "generated_at": "x", "components": {}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  auto problems = check(display(manifest), std::nullopt, clock, disk);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("manifest: missing field `deployer`")) << problems[0];
}

std::string app_archive(std::string_view version) {
  return files::make_zip({{"pyproject.toml", fmt::format("[project]\nversion = \"{}\"\n", version)},
                          {"pos/__init__.py", ""}});
}

TEST(Check, ComparesEveryArtifactInTheUploadFolder) {
  TempDir dir;
  const fs::path upload = dir.path() / "upload";
  tf::put(upload / "kestrun.exe", "deployer");
  tf::put(upload / "startup" / "1.1.zip", app_archive("tampered"));
  tf::put(upload / "startup" / "1.0.zip", app_archive("1.0"));
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string body = R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                           sha_of("deployer") + R"("},
    "components": {"startup": {"version": "1.1", "url": "/startup/1.1.zip", "sha256": ")" +
                           sha_of(app_archive("1.1")) + R"(",
      "previous": [{"version": "1.0", "url": "startup/1.0.zip", "sha256": ")" +
                           sha_of(app_archive("1.0")) + R"("},
                   {"version": "0.9", "url": "startup/0.9.zip", "sha256": ")" +
                           sha_of(app_archive("0.9")) + R"("}]}}})";
  tf::write(manifest, body);
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  const std::string base = display(upload);
  auto problems = check(display(manifest), base, clock, disk);
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "startup 1.1: " + base + "/startup/1.1.zip: sha256 is " +
                             sha_of(app_archive("tampered")) + ", the manifest says " +
                             sha_of(app_archive("1.1")));
  EXPECT_TRUE(problems[1].starts_with("startup 0.9: " + base + "/startup/0.9.zip: "))
      << problems[1];

  tf::write(upload / "startup" / "1.1.zip", app_archive("1.1"));
  tf::put(upload / "startup" / "0.9.zip", app_archive("0.9"));
  EXPECT_EQ(check(display(manifest), base + "/", clock, disk), std::vector<std::string>{});
}

// Files whose digest is right but which every till would fail to install.
TEST(Check, LooksAtEachFileAsATillReadsIt) {
  struct Case {
    std::string component;
    std::string bytes;
    std::vector<std::string> faults;  // after "{component} 1: {file}: "
  };
  const std::string uv_programs = files::make_zip(
      {{"uv-x86_64-pc-windows-msvc/uv.exe", "MZ"}, {"uv-x86_64-pc-windows-msvc/UVW.EXE", "MZ"},
       {"uv-x86_64-pc-windows-msvc/uvx.exe", "MZ"}});
  std::string damaged = app_archive("1");
  damaged[damaged.find("[project]")] = '{';  // the stored entry no longer has its CRC-32
  const Case cases[] = {
      {"uv", uv_programs, {}},
      {"uv", files::make_zip({{"uv.exe", "MZ"}}), {"no uvw.exe inside", "no uvx.exe inside"}},
      {"uv", files::make_zip({{"uvw.exe", "MZ"}, {"uvx.exe", "MZ"}}), {"no uv.exe inside"}},
      {"startup", app_archive("1"), {}},
      {"bridge", files::make_zip({{"bridge/pyproject.toml", "[project]\n"}}),
       {"no pyproject.toml at the archive's top"}},
      {"startup", "[project]\nname = \"pos\"\n", {"not an archive the till can read: ..."}},
      {"startup", damaged, {"not an archive the till can read: ..."}},
      {"gateway", "MZ\x90 program", {}},
      {"gateway", "#!/bin/sh\necho gateway\n", {"not a Windows program (it does not start with \"MZ\")"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tf::put(dir.path() / "kestrun.exe", "k");
    tf::put(dir.path() / "file", c.bytes);
    const fs::path manifest = dir.path() / "manifest.json";
    tf::write(manifest, R"({"schema": 1, "generated_at": "x",
      "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" + sha_of("k") + R"("},
      "components": {")" + c.component + R"(": {"version": "1", "url": "file", "sha256": ")" +
                            sha_of(c.bytes) + R"("}}})");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    const auto problems = check(display(manifest), display(dir.path()), clock, disk);
    const std::string prefix = c.component + " 1: " + display(dir.path()) + "/file: ";
    ASSERT_EQ(problems.size(), c.faults.size()) << c.component << ::testing::PrintToString(problems);
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const std::string& want = c.faults[i];
      if (want.ends_with("...")) {
        EXPECT_TRUE(problems[i].starts_with(prefix + want.substr(0, want.size() - 3)))
            << problems[i];
      } else {
        EXPECT_EQ(problems[i], prefix + want);
      }
    }
  }
}

// What check says beyond problems: a signature it could not check, the files it did not read,
// and a url that is a path on the till, which is never looked for below the upload folder.
TEST(Check, SaysWhatItCheckedAndWhatNot) {
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", "k");
#ifdef _WIN32
  // kestrun-publish.exe reads a Windows path where it says.
  const std::string gateway = display(dir.path() / "gw.exe");
  tf::put(dir.path() / "gw.exe", "MZ");
#else
  const std::string gateway = "D:\\deploy\\gw.exe";
  // Not read below the base, where a file of that name lies.
  tf::put(dir.path() / gateway, "MZ");
#endif
  const fs::path manifest = dir.path() / "manifest.json";
  tf::write(manifest, R"({"schema": 1, "generated_at": "2026-11-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" + sha_of("k") + R"("},
    "components": {"gateway": {"version": "2", "url": )" +
                          nlohmann::json(gateway).dump() + R"(, "sha256": ")" + sha_of("MZ") +
                          R"("}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  CheckArgs args{display(manifest), std::nullopt, {}, "", {}};
  Checked found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  const std::string no_size =
      ": no size, so a till cuts its download only at 2147483648 bytes, this build's bound; add "
      "it again (add writes the size)";
  EXPECT_EQ(found.skipped,
            (std::vector<std::string>{"deployer 0.2.1" + no_size, "gateway 2" + no_size,
                                      "the files: no --base names where they are uploaded"}));

  tf::write(dir.path() / "manifest.json.sig", "kestrun-signature-1 0000000000000000 AAAA\n");
  args.base = display(dir.path());
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  std::vector<std::string> skipped{display(manifest) +
                                       ".sig: the signature was not checked: no trusted keys; "
                                       "give --key-file FILE",
                                   "deployer 0.2.1" + no_size, "gateway 2" + no_size};
#ifdef _WIN32
  const int read = 2;
#else
  const int read = 1;
  skipped.push_back("gateway 2: D:\\deploy\\gw.exe is a path on the till; it is not read here");
#endif
  EXPECT_EQ(found.skipped, skipped);
  EXPECT_EQ(found.checked,
            (std::vector<std::string>{"the manifest as kestrun reads it",
                                      fmt::format("{} file(s) under {}: sha256 and contents",
                                                  read, display(dir.path()))}));
}

// A release's size: one without it is named among what was not checked, and with an upload
// folder a file of another length is a problem before its digest is looked at.
TEST(Check, ComparesEachSizeGivenAndNamesTheReleasesWithout) {
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", "k");
  tf::put(dir.path() / "gw.exe", "MZ program");
  const fs::path manifest = dir.path() / "manifest.json";
  auto write = [&](std::string_view deployer_size, std::string_view gateway_size) {
    tf::write(manifest, R"({"schema": 1, "generated_at": "x",
      "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                            sha_of("k") + R"(")" + std::string(deployer_size) + R"(},
      "components": {"gateway": {"version": "2", "url": "gw.exe", "sha256": ")" +
                            sha_of("MZ program") + R"(")" + std::string(gateway_size) + "}}}");
  };
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  CheckArgs args{display(manifest), display(dir.path()), {}, "", {}};
  write(R"(, "size": 1)", R"(, "size": 10)");
  Checked found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  EXPECT_EQ(found.skipped, std::vector<std::string>{});

  write(R"(, "size": 2)", "");
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{"deployer 0.2.1: " + display(dir.path()) +
                                                     "/kestrun.exe: 1 bytes, the manifest's size "
                                                     "is 2"});
  EXPECT_EQ(found.skipped,
            std::vector<std::string>{"gateway 2: no size, so a till cuts its download only at "
                                     "2147483648 bytes, this build's bound; add it again (add "
                                     "writes the size)"});
}

// Serves every location from memory but one, whose body never ends; counts what it handed out.
class EndlessUpload final : public fetch::Network {
 public:
  EndlessUpload(fetch::Network& inner, std::string endless) : inner_(inner), endless_(endless) {}
  std::uint64_t handed = 0;
  Result<std::unique_ptr<fetch::Reader>> open(std::string_view location) override {
    if (location != endless_) return inner_.open(location);
    return std::unique_ptr<fetch::Reader>(std::make_unique<Endless>(handed));
  }

 private:
  class Endless final : public fetch::Reader {
   public:
    explicit Endless(std::uint64_t& handed) : handed_(handed) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      std::fill(buffer.begin(), buffer.end(), 'z');
      handed_ += buffer.size();
      return buffer.size();
    }

   private:
    std::uint64_t& handed_;
  };
  fetch::Network& inner_;
  std::string endless_;
};

// An upload whose server sends without end is read as a till reads it: to one byte past the
// size, and named as longer.
TEST(Check, ReadsAnUploadNoFurtherThanATillWould) {
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", "k");
  const fs::path manifest = dir.path() / "manifest.json";
  tf::write(manifest, R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                          sha_of("k") +
                          R"(", "size": 1},
    "components": {"gateway": {"version": "2", "url": "https://h.example/gw.exe", "sha256": ")" +
                          std::string(64, 'a') + R"(", "size": 586}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  EndlessUpload net(disk, "https://h.example/gw.exe");
  CheckArgs args{display(manifest), display(dir.path()), {}, "", {}};
  const Checked found = check_manifest(args, clock, net);
  EXPECT_EQ(found.problems,
            std::vector<std::string>{
                "gateway 2: https://h.example/gw.exe: more than the manifest's 586 bytes"});
  EXPECT_EQ(net.handed, 587u);
}

// The times and site names that hold tills back, with or without keys.
TEST(Check, NamesTimesAndSitesThatHoldTillsBack) {
  struct Case {
    std::string generated_at;
    std::string expires;  // empty: none
    std::vector<std::string> sites;
    std::vector<std::string> problems;
  };
  // FakeClock::START is 2026-12-01T00:00:00Z.
  const Case cases[] = {
      {"2026-12-01T00:05:00Z", "2026-12-29T00:00:00Z", {"north"}, {}},
      {"2026-12-01T00:05:01Z", "", {},
       {"manifest: generated_at 2026-12-01T00:05:01Z is more than 5 minutes ahead of this clock "
        "(2026-12-01T00:00:00Z): a till that accepts it refuses every manifest generated before "
        "that time; set generated_at to now"}},
      {"2026-11-01T00:00:00Z", "2026-12-01T00:00:00Z", {},
       {"manifest expired at 2026-12-01T00:00:00Z (generated at 2026-11-01T00:00:00Z); edit "
        "expires and sign again (sign --expires 28d does both)"}},
      {"2026-11-01T00:00:00Z", "", {"north", "sotuh"},
       {"site \"sotuh\": no sites entry has this name, so its tills take every current release"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path manifest = dir.path() / "manifest.json";
    const std::string expires =
        c.expires.empty() ? "" : R"("expires": ")" + c.expires + R"(", )";
    tf::write(manifest, R"({"schema": 1, "generated_at": ")" + c.generated_at + R"(", )" + expires +
                            R"("deployer": {"version": "0.2.1", "url": "k.exe", "sha256": ")" +
                            std::string(64, 'a') + R"("}, "components": {},
      "sites": {"north": {"pins": {}}}})");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    CheckArgs args{display(manifest), std::nullopt, {}, "", c.sites};
    EXPECT_EQ(check_manifest(args, clock, disk).problems, c.problems) << c.generated_at;
  }
}

}  // namespace
}  // namespace kestrun::publish
