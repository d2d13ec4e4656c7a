// check over manifest files and an upload folder: every problem named once, in order.
#include <gtest/gtest.h>

#include "files/file_ops.h"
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

TEST(Check, ComparesEveryArtifactInTheUploadFolder) {
  TempDir dir;
  const fs::path upload = dir.path() / "upload";
  tf::put(upload / "kestrun.exe", "deployer");
  tf::put(upload / "startup" / "1.1.zip", "tampered");
  tf::put(upload / "startup" / "1.0.zip", "one oh");
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string body = R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                           sha_of("deployer") + R"("},
    "components": {"startup": {"version": "1.1", "url": "/startup/1.1.zip", "sha256": ")" +
                           sha_of("one one") + R"(",
      "previous": [{"version": "1.0", "url": "startup/1.0.zip", "sha256": ")" +
                           sha_of("one oh") + R"("},
                   {"version": "0.9", "url": "startup/0.9.zip", "sha256": ")" +
                           sha_of("gone") + R"("}]}}})";
  tf::write(manifest, body);
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  const std::string base = display(upload);
  auto problems = check(display(manifest), base, clock, disk);
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "startup 1.1: " + base + "/startup/1.1.zip: sha256 is " +
                             sha_of("tampered") + ", the manifest says " + sha_of("one one"));
  EXPECT_TRUE(problems[1].starts_with("startup 0.9: " + base + "/startup/0.9.zip: "))
      << problems[1];

  tf::write(upload / "startup" / "1.1.zip", "one one");
  tf::put(upload / "startup" / "0.9.zip", "gone");
  EXPECT_EQ(check(display(manifest), base + "/", clock, disk), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::publish
