// check over manifest files and an upload folder: every problem named once, in order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "apps/uv.h"
#include "files/file_ops.h"
#include "files/roots.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "publish/uv_project.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/pe_maker.h"
#include "testing/signing_keys.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"
#include "util/ecdsa.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::publish {
namespace {

namespace fs = std::filesystem;
namespace tf = testing_files;

// Tests take a manifest's digest from the same bytes they put in the upload folder, so the digest
// is right unless a test passes different bytes on purpose.
std::string sha_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

// kestrun's program as its release file: a Windows program stating its version, 0.2.1.
const std::string KESTRUN = kestrun::testing::make_pe("0.2.1");
// Kept as text because it is spliced unquoted into the manifests as a JSON number. It reads
// KESTRUN while it is itself being initialised, so it must stay below KESTRUN in this file:
// objects at namespace scope are initialised in the order they are written.
const std::string KESTRUN_SIZE = std::to_string(KESTRUN.size());

// Calls check without a base, so no release file is opened and the faults come from the manifest's
// text alone. A wrong schema number does not end the check: the problems of versions, components,
// urls and pins still follow it.
TEST(Check, NamesEveryProblemOfTheManifest) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  // Well formed as a digest, 64 hexadecimal digits, so entries that use it raise no complaint
  // about their sha256. Nothing is hashed here, so it need not belong to a file.
  const std::string ok = std::string(64, 'a');
  // Release startup 1.1 carries two faults, its digest and its url, and gets a line for each. The
  // second startup 1.0 is named once as a repeat. Hamburg pins startup 1.0, which stands among the
  // previous releases, so that site adds no line.
  tf::write(manifest, R"({"schema": 2, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                          ok + R"("},
    "components": {
      "startup": {"version": "1.1", "url": "ftp://host/s.zip", "sha256": "ABC",
                  "previous": [{"version": "1.0", "url": "s10.zip", "sha256": ")" +
                          ok + R"("},
                               {"version": "1.0", "url": "s10b.zip", "sha256": ")" +
                          ok + R"("},
                               {"version": "bad one", "url": "x.zip", "sha256": ")" +
                          ok + R"("}]},
      "gatway": {"version": "2", "url": "g.zip", "sha256": ")" +
                          ok + R"("}},
    "sites": {"berlin": {"pins": {"startup": "0.9", "uv": "1"}},
              "hamburg": {"pins": {"startup": "1.0"}}}})");
  FakeClock clock;
  // Despite its type's name this reads local files through the real file operations, so the tests
  // need a temporary folder but no server.
  fetch::RealNetwork disk(files::real_file_ops());
  // The whole list is compared, so both the wording and the order are fixed: schema, versions,
  // components, releases, then sites. A new rule that fires on this manifest needs its line here
  // at the right place. A pin of a component the manifest lacks, as uv here, is reported without
  // the pinned version.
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

// The gateway's check passes in silence while the same kind of entry on uv is a problem, because
// kestrun runs none for uv. The second half shows an empty check list, which is refused earlier,
// while the manifest is being parsed.
TEST(Check, NamesChecksKestrunRefusesOrNeverRuns) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string ok = std::string(64, 'a');
  const std::string head = R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                           ok + R"("},
    "components": {
      "gateway": {"version": "2", "url": "g.exe", "sha256": ")" +
                           ok + R"(", "check": ["-t"]},
      "uv": {"version": "0.5.1", "url": "uv.zip", "sha256": ")" +
                           ok + R"(", "check": )";
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  tf::write(manifest, head + R"(["--version"],
             "previous": [{"version": "0.5.0", "url": "u.zip", "sha256": ")" +
                          ok + R"(",
                           "check": ["--version"]},
                          {"version": "0.4.0", "url": "v.zip", "sha256": ")" +
                          ok + R"("}]}}})");
  // The current release comes before the older one, and uv 0.4.0, which has no check, is not
  // named.
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{"uv 0.5.1: check: kestrun runs no check for uv",
                                      "uv 0.5.0: check: kestrun runs no check for uv"}));
  // Completes the same head with an empty list. As the manifest does not parse, this is the only
  // line: the complaint that kestrun runs no check for uv, which the first manifest earned, is
  // never reached.
  tf::write(manifest, head + R"([]}}})");
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{"manifest: invalid length 0, expected a non-empty array of "
                                      "non-empty strings at line 5 column 139"}));
}

// When parsing fails there is nothing to judge further, so the result is the parse error alone
// under the prefix "manifest: ", without follow-up problems about releases or sites.
TEST(Check, AnUnreadableManifestIsOneProblem) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  tf::write(manifest, R"({"schema": 1, "generated_at": "x", "components": {}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  auto problems = check(display(manifest), std::nullopt, clock, disk);
  // ASSERT and not EXPECT, because problems[0] below must not be read from an empty vector. Only
  // the start of the message is compared, which leaves the text after the field's name free.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("manifest: missing field `deployer`")) << problems[0];
}

// An application's pyproject.toml as a publisher writes it: a packaged project (a build system)
// that declares the script the till starts it by.
std::string pyproject(std::string_view name, std::string_view version, std::string_view script,
                      std::string_view more = "") {
  // The name is used twice, as the project's name and as the Python module of the entry point. The
  // text in more lands directly after the [project.scripts] entry, so it has to open with its own
  // table header; a bare key there would be read as one more script. A literal brace added to this
  // template must be doubled for fmt.
  return fmt::format(R"([build-system]
requires = ["hatchling"]
build-backend = "hatchling.build"

[project]
name = "{0}"
version = "{1}"
requires-python = ">=3.12"
dependencies = ["httpx>=0.27"]

[project.scripts]
{2} = "{0}.main:main"
{3})",
                     name, version, script, more);
}

// What `uv lock` writes for it (shortened: one package).
std::string lock_of(std::string_view name, std::string_view version) {
  // The doubled braces come out as single ones, giving source = { editable = "." }.
  return fmt::format(R"(version = 1
requires-python = ">=3.12"

[[package]]
name = "{}"
version = "{}"
source = {{ editable = "." }}
)",
                     name, version);
}

// A release archive shaped as a real one: the project's files at the top, with its lock.
std::string app_archive(std::string_view version, std::string_view script = "pos") {
  // The module folder cannot carry the script's name in the bridge's case, since a hyphen is not
  // allowed in a Python module name: script "scale-bridge" goes with folder scale_bridge. Any
  // script other than "pos" takes that second branch.
  const std::string name = script == "pos" ? "pos" : "scale_bridge";
  // Callers build the same archive again to hash it or to write it later, so equal arguments must
  // give equal bytes. The version appears only in pyproject.toml and uv.lock, which is enough to
  // give each version its own digest.
  return files::make_zip({{"pyproject.toml", pyproject(name, version, script)},
                          {"uv.lock", lock_of(name, version)},
                          {name + "/__init__.py", ""},
                          {name + "/main.py", "def main():\n    pass\n"}});
}

// Three states of a file side by side: 1.1 is a readable archive with other bytes than the
// manifest's digest, 1.0 is right and stays silent, and 0.9 is named in the manifest but not put
// in the folder. The second half repairs the folder and leaves the manifest alone.
TEST(Check, ComparesEveryArtifactInTheUploadFolder) {
  TempDir dir;
  const fs::path upload = dir.path() / "upload";
  tf::put(upload / "kestrun.exe", KESTRUN);
  tf::put(upload / "startup" / "1.1.zip", app_archive("tampered"));
  tf::put(upload / "startup" / "1.0.zip", app_archive("1.0"));
  const fs::path manifest = dir.path() / "manifest.json";
  // One url begins with a slash and the others do not. Both forms are joined to the base with a
  // single slash, as the paths in the expected messages show.
  const std::string body = R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                           sha_of(KESTRUN) + R"("},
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
  // Stops the test on a wrong count, since both elements are indexed next. The full list is
  // printed, because the number alone would not tell which problem is extra or absent.
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "startup 1.1: " + base + "/startup/1.1.zip: sha256 is " +
                             sha_of(app_archive("tampered")) + ", the manifest says " +
                             sha_of(app_archive("1.1")));
  // Only the part up to the path is compared; the reason why the file could not be read is left
  // open.
  EXPECT_TRUE(problems[1].starts_with("startup 0.9: " + base + "/startup/0.9.zip: "))
      << problems[1];

  // Now the folder holds the very bytes the manifest's digests were taken from, and the result
  // must be empty. The base is passed with a trailing slash this time, which must not change how
  // files are found.
  tf::write(upload / "startup" / "1.1.zip", app_archive("1.1"));
  tf::put(upload / "startup" / "0.9.zip", app_archive("0.9"));
  EXPECT_EQ(check(display(manifest), base + "/", clock, disk), std::vector<std::string>{});
}

// Files whose digest is right but which every till would fail to install.
TEST(Check, LooksAtEachFileAsATillReadsIt) {
  // Each case becomes a manifest with a single component at version 1, whose digest is taken from
  // the case's own bytes. That rules out a digest mismatch, so what is reported comes from looking
  // at the contents.
  struct Case {
    std::string component;
    std::string bytes;
    // An empty list means the file passes. An entry ending in "..." is compared only up to those
    // dots, for messages whose tail is a detail of the archive reader.
    std::vector<std::string> faults;  // after "{component} 1: {file}: "
  };
  // The programs lie one folder down, which is accepted for uv. The bridge case below has its
  // pyproject.toml one folder down as well, and there it is a fault.
  const std::string uv_programs = files::make_zip({{"uv-x86_64-pc-windows-msvc/uv.exe", "MZ"},
                                                   {"uv-x86_64-pc-windows-msvc/UVW.EXE", "MZ"},
                                                   {"uv-x86_64-pc-windows-msvc/uvx.exe", "MZ"}});
  // The text can be found in the archive because the entry is stored uncompressed. One changed
  // byte breaks the entry's checksum, while the manifest's digest is computed after the change and
  // so still matches: the fault must come from reading the archive.
  std::string damaged = app_archive("1");
  damaged[damaged.find("[project]")] = '{';  // the stored entry no longer has its CRC-32
  const Case cases[] = {
      {"uv", uv_programs, {}},
      // No startup in this manifest: nothing starts uvw.exe; uvx.exe is never run.
      {"uv", files::make_zip({{"uv.exe", "MZ"}}), {}},
      {"uv", files::make_zip({{"uvw.exe", "MZ"}, {"uvx.exe", "MZ"}}), {"no uv.exe inside"}},
      {"startup", app_archive("1"), {}},
      {"bridge",
       files::make_zip({{"bridge/pyproject.toml", "[project]\n"}}),
       {"no pyproject.toml at the archive's top"}},
      {"startup", "[project]\nname = \"pos\"\n", {"not an archive the till can read: ..."}},
      {"startup", damaged, {"not an archive the till can read: ..."}},
      {"gateway", "MZ\x90 program", {}},
      {"gateway",
       "#!/bin/sh\necho gateway\n",
       {"not a Windows program (it does not start with \"MZ\")"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The deployer's file has to be present and right in each case, otherwise its own problem
    // would join the list and upset the count.
    tf::put(dir.path() / "kestrun.exe", KESTRUN);
    tf::put(dir.path() / "file", c.bytes);
    const fs::path manifest = dir.path() / "manifest.json";
    tf::write(manifest, R"({"schema": 1, "generated_at": "x",
      "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                            sha_of(KESTRUN) + R"("},
      "components": {")" + c.component +
                            R"(": {"version": "1", "url": "file", "sha256": ")" + sha_of(c.bytes) +
                            R"("}}})");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    const auto problems = check(display(manifest), display(dir.path()), clock, disk);
    const std::string prefix = c.component + " 1: " + display(dir.path()) + "/file: ";
    // The loop indexes c.faults by the position in problems, so the two sizes must agree first. A
    // failed ASSERT leaves the test function, so the cases after it do not run.
    ASSERT_EQ(problems.size(), c.faults.size())
        << c.component << ::testing::PrintToString(problems);
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const std::string& want = c.faults[i];
      // Drops the three dots and compares the rest as a prefix, for example "not an archive the
      // till can read: " for the damaged archive.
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
  // Goes through check_manifest, whose result keeps problems apart from what was skipped and what
  // was checked. The same manifest is checked four times: without a base, then with a base and in
  // turn a signature over other bytes, a malformed signature line and two matching signatures.
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", KESTRUN);
#ifdef _WIN32
  // kestrun-publish.exe reads a Windows path where it says.
  const std::string gateway = display(dir.path() / "gw.exe");
  tf::put(dir.path() / "gw.exe", "MZ");
#else
  // A drive path cannot be opened on this platform, so it has to be reported as not read. The file
  // put under the same name below the base would be found if the url were wrongly joined to it.
  const std::string gateway = "D:\\deploy\\gw.exe";
  // Not read below the base, where a file of that name lies.
  tf::put(dir.path() / gateway, "MZ");
#endif
  const fs::path manifest = dir.path() / "manifest.json";
  // The gateway's url goes through the JSON library because it contains backslashes. Spliced in
  // raw, the \d of D:\deploy would be an invalid JSON escape and the manifest would not parse;
  // dump() writes the quotes and doubles the backslashes.
  tf::write(manifest, R"({"schema": 1, "generated_at": "2026-11-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                          sha_of(KESTRUN) + R"("},
    "components": {"gateway": {"version": "2", "url": )" +
                          nlohmann::json(gateway).dump() + R"(, "sha256": ")" + sha_of("MZ") +
                          R"("}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  // The fields are filled by position: the manifest first, the upload folder second and the site
  // names last. The object is reused below, where only base changes.
  CheckArgs args{display(manifest), std::nullopt, {}, "", {}};
  Checked found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  // Shared by the expectations for both releases, as neither has a size. The number is 2 GiB
  // written out in bytes, so it has to change here along with the bound the message reports.
  const std::string no_size =
      ": no size, so a till cuts its download only at 2147483648 bytes, this build's bound; add "
      "it again (add writes the size)";
  // Releases without a size come first, in the manifest's order, and the note that no folder was
  // given comes last.
  EXPECT_EQ(found.skipped,
            (std::vector<std::string>{"deployer 0.2.1" + no_size, "gateway 2" + no_size,
                                      "the files: no --base names where they are uploaded"}));

  // Without keys the signature file is still read: whose keys made it is not known, but a line
  // that no longer signs these bytes is told from the line and the bytes alone.
  const fs::path sig = dir.path() / "manifest.json.sig";
  // Read back from disk, because a signature covers the file's exact bytes.
  const std::string text = tf::read(manifest);
  // Signs the text plus one space, so the line is well formed and the signature genuine, but over
  // one byte more than the manifest holds. That makes it a mismatch and not a malformed line.
  tf::write(sig, manifest::signature_line(*ecdsa::sign(kestrun::testing::KEY_A_PEM, text + " ")));
  // From here on the files are read too, so the note about the absent --base disappears from
  // skipped and a count of files appears in checked.
  args.base = display(dir.path());
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems,
            std::vector<std::string>{"manifest signature: " + display(sig) +
                                     ": the signature by key 3746e25a001087ce does not match the "
                                     "manifest's bytes: the manifest changed after it was signed; "
                                     "sign it again"});
  // Four Base64 characters decode to 3 bytes where a signature has 64. The line is refused by its
  // form, and the message names the line's number where the mismatch above named the key.
  tf::write(sig, "kestrun-signature-1 0000000000000000 AAAA\n");
  EXPECT_EQ(check_manifest(args, clock, disk).problems,
            std::vector<std::string>{"manifest signature: " + display(sig) +
                                     ": line 1: the signature is not 64 bytes in Base64"});
  // Two lines by two keys over the right bytes. Both match, so there is no problem, yet without
  // trusted keys it stays open whether a till accepts them: the key ids therefore turn up in
  // skipped as well as in checked.
  tf::write(sig, manifest::signature_line(*ecdsa::sign(kestrun::testing::KEY_B_PEM, text)) +
                     manifest::signature_line(*ecdsa::sign(kestrun::testing::KEY_A_PEM, text)));
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  std::vector<std::string> skipped{display(sig) +
                                       ": whether the tills trust key(s) 05b9a2194c44474a, "
                                       "3746e25a001087ce: no trusted keys; give --key-file FILE",
                                   "deployer 0.2.1" + no_size, "gateway 2" + no_size};
#ifdef _WIN32
  // kestrun.exe and gw.exe, since here the gateway's path can be opened.
  const int read = 2;
#else
  // Only kestrun.exe; the gateway's path is skipped and must not be counted as read.
  const int read = 1;
  skipped.push_back("gateway 2: D:\\deploy\\gw.exe is a path on the till; it is not read here");
#endif
  EXPECT_EQ(found.skipped, skipped);
  EXPECT_EQ(
      found.checked,
      (std::vector<std::string>{
          display(sig) + ": 2 signature(s) match the manifest's bytes, by key(s) "
                         "05b9a2194c44474a, 3746e25a001087ce",
          "the manifest as kestrun reads it",
          fmt::format("{} file(s) under {}: sha256 and contents", read, display(dir.path()))}));
}

// A release's size: one without it is named among what was not checked, and with an upload
// folder a file of another length is a problem before its digest is looked at.
TEST(Check, ComparesEachSizeGivenAndNamesTheReleasesWithout) {
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", KESTRUN);
  tf::put(dir.path() / "gw.exe", "MZ program");
  const fs::path manifest = dir.path() / "manifest.json";
  // Each size argument is pasted right after the closing quote of a sha256, so it must be either
  // empty or a complete member with its leading comma, such as , "size": 10.
  auto write = [&](std::string_view deployer_size, std::string_view gateway_size) {
    tf::write(manifest, R"({"schema": 1, "generated_at": "x",
      "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                            sha_of(KESTRUN) + R"(")" + std::string(deployer_size) + R"(},
      "components": {"gateway": {"version": "2", "url": "gw.exe", "sha256": ")" +
                            sha_of("MZ program") + R"(")" + std::string(gateway_size) + "}}}");
  };
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  CheckArgs args{display(manifest), display(dir.path()), {}, "", {}};
  // "MZ program" is 10 bytes long, so both sizes are exact and nothing is left over, neither as a
  // problem nor as skipped.
  write(R"(, "size": )" + KESTRUN_SIZE, R"(, "size": 10)");
  Checked found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  EXPECT_EQ(found.skipped, std::vector<std::string>{});

  // The deployer's size is one more than its file has, while its digest still fits, so the problem
  // can come from the length alone. The gateway now has no size, which puts it in skipped and not
  // in problems.
  write(R"(, "size": )" + std::to_string(KESTRUN.size() + 1), "");
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{"deployer 0.2.1: " + display(dir.path()) +
                                                     "/kestrun.exe: " + KESTRUN_SIZE +
                                                     " bytes, the manifest's size is " +
                                                     std::to_string(KESTRUN.size() + 1)});
  EXPECT_EQ(found.skipped,
            std::vector<std::string>{"gateway 2: no size, so a till cuts its download only at "
                                     "2147483648 bytes, this build's bound; add it again (add "
                                     "writes the size)"});
}

// Serves every location from memory but one, whose body never ends; counts what it handed out.
class EndlessUpload final : public fetch::Network {
 public:
  // Keeps a reference to inner, which must outlive this object; the endless location is copied.
  EndlessUpload(fetch::Network& inner, std::string endless) : inner_(inner), endless_(endless) {}
  // Lives here and not in the reader, so the test can still look at it once the check has dropped
  // its reader. The readers hold a reference to it and so must not outlive this object.
  std::uint64_t handed = 0;
  Result<std::unique_ptr<fetch::Reader>> open(std::string_view location) override {
    // An exact comparison with the full location: the manifest and kestrun.exe still come from the
    // disk.
    if (location != endless_) return inner_.open(location);
    return std::unique_ptr<fetch::Reader>(std::make_unique<Endless>(handed));
  }

 private:
  class Endless final : public fetch::Reader {
   public:
    explicit Endless(std::uint64_t& handed) : handed_(handed) {}
    // Fills the whole buffer on each call and reports neither an end nor an error, so only the
    // caller's own limit can stop the reading. Because it always gives as much as was asked for,
    // handed is the sum of the buffer sizes the caller offered.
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
  tf::put(dir.path() / "kestrun.exe", KESTRUN);
  const fs::path manifest = dir.path() / "manifest.json";
  // The gateway's url is a full https address, so it is opened as it stands and not joined to the
  // base. Its digest fits nothing, but the only problem expected is the length: reading stops
  // before a digest could be compared.
  tf::write(manifest, R"({"schema": 1, "generated_at": "x",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                          sha_of(KESTRUN) + R"(", "size": )" + KESTRUN_SIZE + R"(},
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
  // 586 bytes of the stated size plus the one that proves there are more. A reader that asked for
  // whole blocks and only then compared would be handed more than 587, so this also fixes that the
  // last buffer is trimmed.
  EXPECT_EQ(net.handed, 587u);
}

// The times and site names that hold tills back, with or without keys.
TEST(Check, NamesTimesAndSitesThatHoldTillsBack) {
  // The cases sit on the boundaries. With the clock at 00:00:00, a manifest generated at 00:05:00
  // passes and one at 00:05:01 does not, so exactly 5 minutes ahead is allowed. An expiry equal to
  // the clock's time already counts as expired.
  struct Case {
    std::string generated_at;
    std::string expires;  // empty: none
    // The names the publisher gives with --site, compared with the manifest's one site, "north".
    // An empty list means no comparison, so "north" is then not reported as unnamed.
    std::vector<std::string> sites;
    std::vector<std::string> problems;
  };
  // FakeClock::START is 2026-12-01T00:00:00Z.
  const Case cases[] = {
      {"2026-12-01T00:05:00Z", "2026-12-29T00:00:00Z", {"north"}, {}},
      {"2026-12-01T00:05:01Z",
       "",
       {},
       {"manifest: generated_at 2026-12-01T00:05:01Z is more than 5 minutes ahead of this clock "
        "(2026-12-01T00:00:00Z): a till that accepts it refuses every manifest generated before "
        "that time; set generated_at to now"}},
      {"2026-11-01T00:00:00Z",
       "2026-12-01T00:00:00Z",
       {},
       {"manifest expired at 2026-12-01T00:00:00Z (generated at 2026-11-01T00:00:00Z); edit "
        "expires and sign again (sign --expires 28d does both)"}},
      // A name no entry has is a note; an entry none of the names is, a problem.
      {"2026-11-01T00:00:00Z", "", {"north", "sotuh"}, {}},
      {"2026-11-01T00:00:00Z",
       "",
       {"south"},
       {"site \"north\": no --site names it, so its pins reach no till of the fleet"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path manifest = dir.path() / "manifest.json";
    // The member carries its own trailing comma, so leaving it out still gives valid JSON in front
    // of "deployer".
    const std::string expires = c.expires.empty() ? "" : R"("expires": ")" + c.expires + R"(", )";
    tf::write(manifest, R"({"schema": 1, "generated_at": ")" + c.generated_at + R"(", )" + expires +
                            R"("deployer": {"version": "0.2.1", "url": "k.exe", "sha256": ")" +
                            std::string(64, 'a') + R"("}, "components": {},
      "sites": {"north": {"pins": {}}}})");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    CheckArgs args{display(manifest), std::nullopt, {}, "", c.sites};
    // Only the problems are compared. The misspelt "sotuh" is a note and therefore must not show
    // up here, while "north" without a matching name must.
    EXPECT_EQ(check_manifest(args, clock, disk).problems, c.problems) << c.generated_at;
  }
}

// A sites entry with a key kestrun passes over pins nothing: named, whatever else it holds.
TEST(Check, NamesTheKeysOfASiteKestrunDoesNotRead) {
  // Berlin has only the unread key and so pins nothing, which its message adds; north also has a
  // proper "pins", so its message is shorter. North's "comment" is not reported. Berlin's startup
  // 1.0 is in no release of this manifest, yet that brings no line, because a pin under the wrong
  // key is not read as one.
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  tf::write(manifest, R"({"schema": 1, "generated_at": "2026-11-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "k.exe", "sha256": ")" +
                          std::string(64, 'a') + R"("}, "components": {},
    "sites": {"berlin": {"pin": {"startup": "1.0"}}, "north": {"pins": {}, "comment": "hq",
              "pinned": {}}, "south": {"pins": {}}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  EXPECT_EQ(check(display(manifest), std::nullopt, clock, disk),
            (std::vector<std::string>{
                "site \"berlin\": kestrun reads no \"pin\" of a site (only \"pins\"), so the site "
                "pins nothing",
                "site \"north\": kestrun reads no \"pinned\" of a site (only \"pins\")"}));
}

// Within a day of its expiry a manifest is warned of, not failed.
TEST(Check, WarnsOfAnExpiryWithinADay) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  FakeClock clock;  // 2026-12-01T00:00:00Z
  fetch::RealNetwork disk(files::real_file_ops());
  // The clock stands at midnight, so the first expiry is 86399 seconds away and warned of, the
  // second 86401 seconds and not. The case of exactly 86400 seconds is not fixed by this test.
  for (const auto& [expires, warned] :
       {std::pair{"2026-12-01T23:59:59Z", true}, std::pair{"2026-12-02T00:00:01Z", false}}) {
    tf::write(manifest, R"({"schema": 1, "generated_at": "2026-11-30T00:00:00Z", "expires": ")" +
                            std::string(expires) +
                            R"(", "deployer": {"version": "0.2.1", "url": "k.exe", "sha256": ")" +
                            std::string(64, 'a') + R"("}, "components": {}})");
    const Checked found =
        check_manifest({display(manifest), std::nullopt, {}, "", {}, 1}, clock, disk);
    // Holds for both dates: a near expiry goes to warnings and must leave problems empty.
    EXPECT_EQ(found.problems, std::vector<std::string>{}) << expires;
    if (!warned) {
      EXPECT_EQ(found.warnings, std::vector<std::string>{}) << expires;
      continue;
    }
    EXPECT_EQ(found.warnings,
              std::vector<std::string>{
                  "the manifest expires at 2026-12-01T23:59:59Z, less than a day after this "
                  "clock's 2026-12-01T00:00:00Z: from then on every till that checks signatures "
                  "refuses it; sign it again with a later expires (sign --expires 28d)"});
  }
}

// A file two releases name is read once; the count is of the files read whole, not of the
// releases, nor of files that could not be read or were longer than their size.
TEST(Check, CountsTheFilesItReadWholeOnce) {
  // Five releases name four files. kestrun.exe and pos.zip are read whole, gw.exe is longer than
  // its stated 4 bytes and missing.zip does not exist, which gives two problems and a count of two
  // files.
  TempDir dir;
  tf::put(dir.path() / "kestrun.exe", KESTRUN);
  const std::string pos = app_archive("1.0");
  tf::put(dir.path() / "pos.zip", pos);
  tf::put(dir.path() / "gw.exe", "MZ gateway, longer than its size");
  const fs::path manifest = dir.path() / "manifest.json";
  // The members of a release without its version, so startup 1.1 and 1.0 can share url, digest and
  // size. The archive itself states version 1.0; being listed as 1.1 as well adds no problem.
  const std::string release = R"("url": "pos.zip", "sha256": ")" + sha_of(pos) + R"(", "size": )" +
                              std::to_string(pos.size());
  tf::write(manifest, R"({"schema": 1, "generated_at": "2026-11-30T00:00:00Z",
    "deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
                          sha_of(KESTRUN) + R"(", "size": )" + KESTRUN_SIZE + R"(},
    "components": {
      "startup": {"version": "1.1", )" +
                          release + R"(, "previous": [{"version": "1.0", )" + release + R"(}]},
      "gateway": {"version": "2", "url": "gw.exe", "sha256": ")" +
                          std::string(64, 'b') +
                          R"(", "size": 4},
      "bridge": {"version": "1", "url": "missing.zip", "sha256": ")" +
                          std::string(64, 'c') + R"(", "size": 4}}})");
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  // Each read of the disk seen: pos.zip once for both releases.
  struct Counting final : fetch::Network {
    // Held by reference, so disk must outlive the counter; it is declared first and so destroyed
    // last.
    fetch::Network& inner;
    std::map<std::string, int> opened;
    explicit Counting(fetch::Network& n) : inner(n) {}
    Result<std::unique_ptr<fetch::Reader>> open(std::string_view location) override {
      // Counted before the inner open, so an attempt on a file that does not exist counts too.
      ++opened[std::string(location)];
      return inner.open(location);
    }
  } counting(disk);
  const Checked found =
      check_manifest({display(manifest), display(dir.path()), {}, "", {}, 1}, clock, counting);
  // One for the gateway's length and one for the bridge's absent file. Only the number is fixed
  // here, not the wording.
  EXPECT_EQ(found.problems.size(), 2u) << ::testing::PrintToString(found.problems);
  EXPECT_EQ(found.checked.back(),
            fmt::format("2 file(s) under {}: sha256 and contents", display(dir.path())));
  // Looked up by the full path the check opens. If that path was never opened, operator[] adds a
  // zero, so the comparison fails with 0 and does not throw.
  EXPECT_EQ(counting.opened[display(dir.path()) + "/pos.zip"], 1);
}

// An upload folder with one release per component named, each with its size and digest.
struct Upload {
  // Owned by the struct, so the uploaded files exist as long as the Upload does and paths from
  // file() are meaningful only that long.
  TempDir dir;
  // Grows with each add and is spliced between braces by check. Adding the same component twice
  // would write its JSON key twice, so add each one once, with its older releases in previous.
  std::string components;  // the manifest's "components" members

  // The manifest that check writes always names kestrun.exe, so the file must be there before the
  // first check.
  Upload() { tf::put(dir.path() / "kestrun.exe", KESTRUN); }
  // Builds the path the way the messages show it, base, slash, name. It only puts text in front of
  // its argument, which lets a caller pass a file name with a fault still attached.
  std::string file(std::string_view name) const {
    return display(dir.path()) + "/" + std::string(name);
  }
  // A component's current release "1" of these bytes, with older ones as (version, bytes).
  void add(std::string_view component, const std::string& bytes,
           const std::vector<std::pair<std::string, std::string>>& previous = {}) {
    // Writes the file and returns the JSON members that describe it, without the braces around
    // them. Size and digest come from the same data, so a problem in a test using Upload comes
    // from what the file contains.
    auto entry = [&](std::string_view version, const std::string& data) {
      const std::string name = fmt::format("{}-{}.zip", component, version);
      tf::put(dir.path() / name, data);
      return fmt::format(R"("version": "{}", "url": "{}", "sha256": "{}", "size": {})", version,
                         name, sha_of(data), data.size());
    };
    std::string older;
    for (const auto& [version, data] : previous) {
      // In the format string {{ and }} give literal braces, so each older release becomes {...},
      // with a comma and a space before all but the first.
      older += fmt::format("{}{{{}}}", older.empty() ? "" : ", ", entry(version, data));
    }
    // For uv with one older release this gives "uv": {"version": "1", ..., "previous":
    // [{"version": "0.5.1", ...}]}. With none the list is written as [], which the manifest reader
    // accepts.
    components += fmt::format(R"({}"{}": {{{}, "previous": [{}]}})", components.empty() ? "" : ", ",
                              component, entry("1", bytes), older);
  }
  // Writes the manifest from what has been added so far, so call it after the last add. The
  // manifest lies in the upload folder itself, and each release in it has a size, so skipped holds
  // no notes about sizes.
  Checked check() const {
    const fs::path manifest = dir.path() / "manifest.json";
    tf::write(manifest, R"({"schema": 1, "generated_at": "x",
      "deployer": {"version": "0.2.1", "url": "kestrun.exe", "size": )" +
                            KESTRUN_SIZE + R"(, "sha256": ")" + sha_of(KESTRUN) +
                            R"("}, "components": {)" + components + "}}");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    return check_manifest({display(manifest), display(dir.path()), {}, "", {}}, clock, disk);
  }
};

// The programs of uv's own Windows archives: uv.exe and uvx.exe at the top (0.5.1 to 0.7.8), and
// uvw.exe with them from 0.7.9 on.
const std::string UV_0_5_1 = files::make_zip({{"uv.exe", "MZ uv"}, {"uvx.exe", "MZ uvx"}});
// Differs from UV_0_5_1 by uvw.exe alone, so a different verdict on the two can only come from
// that program.
const std::string UV_CURRENT =
    files::make_zip({{"uv.exe", "MZ uv"}, {"uvx.exe", "MZ uvx"}, {"uvw.exe", "MZ uvw"}});

// uv is asked for what the till runs of it: uv.exe always, uvw.exe when the manifest has the POS
// application, whose shortcuts start it, and uvx.exe never; each uv release on its own.
TEST(Check, AsksOfUvWhatTheTillRunsOfIt) {
  // Expected only where the manifest also has startup: the same old uv alone, or next to the
  // bridge, passes. The choice depends on the whole manifest and not on uv's archive alone.
  const std::string no_uvw =
      "no uvw.exe inside: the POS shortcuts start uvw.exe, which uv's Windows archives hold from "
      "uv 0.7.9 on";
  // Each uv archive goes in as release "1", with previous holding older releases as version and
  // bytes. In the last case the current uv is complete and only the older one is named, which
  // shows that each release is judged by itself.
  struct Case {
    std::string uv;
    std::vector<std::pair<std::string, std::string>> previous;
    std::vector<std::string> apps;    // the application components in the manifest
    std::vector<std::string> faults;  // "{release}: {file}: {fault}" with {file} the file's name
  };
  const Case cases[] = {
      {UV_CURRENT, {}, {"startup", "bridge"}, {}},
      {UV_0_5_1, {}, {"startup"}, {"uv 1: uv-1.zip: " + no_uvw}},
      {UV_0_5_1, {}, {"bridge"}, {}},
      {UV_0_5_1, {}, {}, {}},
      {files::make_zip({{"uv-x86_64-pc-windows-msvc/uv.exe", "MZ"}}), {}, {}, {}},
      {files::make_zip({{"uvw.exe", "MZ"}, {"uvx.exe", "MZ"}}),
       {},
       {"startup"},
       {"uv 1: uv-1.zip: no uv.exe inside"}},
      // A till pinned to the older uv would get shortcuts to nothing.
      {UV_CURRENT, {{"0.5.1", UV_0_5_1}}, {"startup"}, {"uv 0.5.1: uv-0.5.1.zip: " + no_uvw}},
  };
  for (const Case& c : cases) {
    Upload upload;
    upload.add("uv", c.uv, c.previous);
    for (const std::string& app : c.apps) {
      // Each application gets the script its own check looks for, so it adds no fault and the list
      // stays about uv.
      upload.add(app, app_archive("1", app == "startup" ? "pos" : "scale-bridge"));
    }
    std::vector<std::string> faults;
    for (const std::string& fault : c.faults) {
      // The cases hold bare file names, because the folder is known only once Upload exists. For
      // "uv 1: uv-1.zip: no uv.exe inside" the first ": " is at 4, so cut is 6: "uv 1: " is kept
      // and the folder's path is put before "uv-1.zip: ...".
      const std::size_t cut = fault.find(": ") + 2;
      faults.push_back(fault.substr(0, cut) + upload.file(fault.substr(cut)));
    }
    const Checked found = upload.check();
    EXPECT_EQ(found.problems, faults) << ::testing::PrintToString(c.apps);
    EXPECT_EQ(found.skipped, std::vector<std::string>{});
  }
}

// An application's release read as kestrun's uv runs read it: each fault named once, after
// "{component} 1: {file}: ".
TEST(Check, ReadsEachApplicationAsUvWill) {
  const std::string startup = pyproject("pos", "1", "pos");
  // Also used for the bridge's archives, whose project has another name. They pass, so this check
  // looks for the lock's presence at the top and does not compare its project name.
  const std::string lock = lock_of("pos", "1");
  const std::string no_pos =
      R"(pyproject.toml: [project.scripts] has no "pos": the POS shortcuts run it)";
  const std::string not_packaged =
      "pyproject.toml: no [build-system] (nor tool.uv.package = true) makes it a virtual "
      "project to uv, which installs none of its scripts; add a [build-system]";
  const std::string no_lock =
      "no uv.lock at the archive's top: every till resolves for itself: versions may differ";
  // For uv's own settings, which can be moved to uv.toml. Settings that kestrun's runs fix through
  // a variable get the other message, since moving those would not help.
  auto moved = [](std::string_view key) {
    return fmt::format(
        "pyproject.toml: [tool.uv] {} is ignored: kestrun's uv runs read uv's "
        "settings only from the release's uv.toml; move it there",
        key);
  };
  auto set_by_kestrun = [](std::string_view key, std::string_view variable) {
    return fmt::format(
        "pyproject.toml: [tool.uv] {} is ignored: kestrun's uv runs set {} "
        "themselves; remove it",
        key, variable);
  };
  // The test project of the issue: scripts, but no build system.
  const std::string virtual_one = R"([project]
name = "pos"
version = "1"
dependencies = []

[project.scripts]
pos = "pos.main:main"
)";
  // Every kind of [tool.uv] key: uv's settings (ignored), those kestrun's runs set themselves,
  // project metadata uv reads from the workspace (not ignored), settings of commands kestrun
  // never runs, and indexes.
  const std::string settings = R"(
[tool.uv]
index-url = "https://pypi.shop.example/simple"
extra-index-url = ["https://mirror.example/simple"]
index-strategy = "unsafe-best-match"
python-preference = "system"
link-mode = "symlink"
package = true
managed = true
dev-dependencies = ["pytest"]
override-dependencies = ["idna==3.7"]
constraint-dependencies = ["anyio<5"]
environments = ["sys_platform == 'win32'"]
cache-keys = [{ file = "pyproject.toml" }]
publish-url = "https://pypi.shop.example/upload"

[tool.uv.sources]
printer = { index = "shop-explicit" }
drawer = [{ index = "shop", marker = "sys_platform == 'win32'" }]
scale = { index = "elsewhere" }

[tool.uv.workspace]
members = []

[tool.uv.pip]
compile-bytecode = true

[[tool.uv.index]]
name = "shop-explicit"
url = "https://pypi.shop.example/explicit/simple"
explicit = true

[[tool.uv.index]]
name = "shop"
url = "https://pypi.shop.example/simple"

[[tool.uv.index]]
url = "https://extra.example/simple"
)";
  // index-url stands before the first table header because TOML gives any key after a header to
  // that table. For the same reason the case with project metadata puts "package = true" in front
  // of this text and its [sources] table behind it.
  const std::string uv_toml = R"(index-url = "https://pypi.shop.example/simple"
[[index]]
name = "shop"
url = "https://pypi.shop.example/simple"
)";
  // 4 * 1024 * 1024 is 4194304, the limit in the message, so the x's alone reach it and the rest
  // goes past it. They stand in a TOML comment, so size is the only thing unusual about the file.
  const std::string huge = startup + "# " + std::string(4 * 1024 * 1024, 'x') + "\n";
  // Problems and skipped hold the text after the common prefix, and a trailing "..." leaves the
  // rest open, as for TOML parse errors. The name serves only to tell a failing case apart.
  struct Case {
    std::string name;
    std::string component;
    std::vector<files::ZipItem> files;
    std::vector<std::string> problems;
    std::vector<std::string> skipped = {};
  };
  // In the settings case the ignored keys are expected sorted by name, not in the file's order,
  // then the indexes, then the sources. The index marked explicit is not reported, and one without
  // a name is called by its url. The oversized pyproject.toml has no uv.lock beside it, yet only
  // the skipped note is expected: the lock is not judged then.
  const std::vector<Case> cases = {
      {"packaged, locked", "startup", {{"pyproject.toml", startup}, {"uv.lock", lock}}, {}},
      {"with its uv.toml",
       "startup",
       {{"pyproject.toml", startup}, {"uv.lock", lock}, {"uv.toml", uv_toml}},
       {}},
      {"the bridge",
       "bridge",
       {{"pyproject.toml", pyproject("scale_bridge", "1", "scale-bridge")}, {"uv.lock", lock}},
       {}},
      {"the bridge's archive as startup",
       "startup",
       {{"pyproject.toml", pyproject("scale_bridge", "1", "scale-bridge")}, {"uv.lock", lock}},
       {no_pos}},
      {"the POS archive as bridge",
       "bridge",
       {{"pyproject.toml", startup}, {"uv.lock", lock}},
       {R"(pyproject.toml: [project.scripts] has no "scale-bridge": )"
        "the bridge is set up with uv run scale-bridge"}},
      {"virtual", "startup", {{"pyproject.toml", virtual_one}, {"uv.lock", lock}}, {not_packaged}},
      {"virtual, no lock", "startup", {{"pyproject.toml", virtual_one}}, {not_packaged, no_lock}},
      {"packaged by tool.uv.package",
       "startup",
       {{"pyproject.toml", virtual_one + "\n[tool.uv]\npackage = true\n"}, {"uv.lock", lock}},
       {}},
      {"unpackaged by tool.uv.package",
       "startup",
       {{"pyproject.toml", startup + "\n[tool.uv]\npackage = false\n"}, {"uv.lock", lock}},
       {"pyproject.toml: tool.uv.package = false makes it a virtual project to uv, which "
        "installs none of its scripts"}},
      {"unmanaged",
       "startup",
       {{"pyproject.toml", startup + "\n[tool.uv]\nmanaged = false\n"}, {"uv.lock", lock}},
       {"pyproject.toml: tool.uv.managed = false: uv refuses to sync an unmanaged project"}},
      {"no lock", "startup", {{"pyproject.toml", startup}, {"UV.LOCK.bak", lock}}, {no_lock}},
      {"a lock in a folder",
       "startup",
       {{"pyproject.toml", startup}, {"pos/uv.lock", lock}},
       {no_lock}},
      {"gui script",
       "startup",
       {{"pyproject.toml", virtual_one.substr(0, virtual_one.find("[project.scripts]")) +
                               "[project.gui-scripts]\npos = \"pos.main:main\"\n"
                               "[tool.uv]\npackage = true\n"},
        {"uv.lock", lock}},
       {}},
      {"dynamic scripts",
       "startup",
       {{"pyproject.toml",
         "[build-system]\nrequires = [\"setuptools\"]\n"
         "[project]\nname = \"pos\"\nversion = \"1\"\ndynamic = [\"scripts\"]\n"},
        {"uv.lock", lock}},
       {},
       {R"(pyproject.toml: its scripts are dynamic, so whether it declares "pos" was not )"
        "looked at"}},
      {"no project table",
       "startup",
       {{"pyproject.toml", "[build-system]\nrequires = [\"hatchling\"]\n"}, {"uv.lock", lock}},
       {"pyproject.toml: no [project] table, which uv needs to install it"}},
      {"no project name",
       "startup",
       {{"pyproject.toml",
         startup.substr(0, startup.find("name =")) + startup.substr(startup.find("version ="))},
        {"uv.lock", lock}},
       {"pyproject.toml: [project] has no name, which uv requires"}},
      {"not TOML",
       "startup",
       {{"pyproject.toml", "[project\nname = \"pos\"\n"}, {"uv.lock", lock}},
       {"pyproject.toml: ..."}},
      {"settings",
       "startup",
       {{"pyproject.toml", startup + settings}, {"uv.lock", lock}},
       {moved("extra-index-url"), moved("index-strategy"), moved("index-url"),
        set_by_kestrun("link-mode", "UV_LINK_MODE"),
        set_by_kestrun("python-preference", "UV_PYTHON_PREFERENCE"),
        R"(pyproject.toml: [[tool.uv.index]] "shop" is ignored for resolving: )"
        "kestrun's uv runs resolve only from the indexes of the release's uv.toml; add it there "
        "as [[index]] and keep it here, where uv looks up the indexes tool.uv.sources names",
        R"(pyproject.toml: [[tool.uv.index]] "https://extra.example/simple" is ignored for )"
        "resolving: kestrun's uv runs resolve only from the indexes of the release's uv.toml; "
        "move it there as [[index]]",
        R"(pyproject.toml: tool.uv.sources names the index "elsewhere", which no )"
        "[[tool.uv.index]] defines: uv looks up such indexes only in pyproject.toml"}},
      {"project metadata in uv.toml",
       "startup",
       {{"pyproject.toml", startup},
        {"uv.lock", lock},
        {"uv.toml", "package = true\n" + uv_toml + "[sources]\nprinter = { index = \"shop\" }\n"}},
       {"uv.toml: package is project metadata, which uv reads only from pyproject.toml's "
        "[tool.uv] (newer uv refuses it in uv.toml, older uv ignores it there); move it there",
        "uv.toml: sources is project metadata, which uv reads only from pyproject.toml's "
        "[tool.uv] (newer uv refuses it in uv.toml, older uv ignores it there); move it there"}},
      {"uv.toml not TOML",
       "startup",
       {{"pyproject.toml", startup}, {"uv.lock", lock}, {"uv.toml", "index-url = \n"}},
       {"uv.toml: ..."}},
      {"too large to look into",
       "startup",
       {{"pyproject.toml", huge}},
       {},
       {"\"pyproject.toml\": more than 4194304 bytes, not looked into"}},
  };
  for (const Case& c : cases) {
    Upload upload;
    upload.add(c.component, files::make_zip(c.files));
    // Contains the temporary folder's path, so it is put together anew for each case.
    const std::string prefix = c.component + " 1: " + upload.file(c.component + "-1.zip") + ": ";
    const Checked found = upload.check();
    // Returns a bool and does not assert, so a failing case is reported with its name and the loop
    // goes on. The sizes are compared first because want is indexed by the position in got.
    auto matches = [&](const std::vector<std::string>& got, const std::vector<std::string>& want) {
      if (got.size() != want.size()) return false;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& w = want[i];
        // Both arms say "differs": the first when the prefix up to the dots does not fit, the
        // second when the full text is not equal.
        if (w.ends_with("...") ? !got[i].starts_with(prefix + w.substr(0, w.size() - 3))
                               : got[i] != prefix + w) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(matches(found.problems, c.problems))
        << c.name << ::testing::PrintToString(found.problems);
    EXPECT_TRUE(matches(found.skipped, c.skipped))
        << c.name << ::testing::PrintToString(found.skipped);
  }
}

// A setting said to be set by kestrun's uv runs names a variable they do set (apps/uv.cpp).
TEST(Check, NamesOnlyVariablesTheUvRunsSet) {
  // Ties two places together: the variable names written in the messages and the environment the
  // uv runs are really given. Renaming or dropping a variable in one of them fails here.
  std::set<std::string> set;
  for (const auto& [name, value] : apps::uv_env(Roots::windows())) set.insert(name);
  for (const std::string key : {"cache-dir", "link-mode", "python-preference"}) {
    // Judges the text directly, without an archive or a manifest. The value "x" is no sensible
    // setting for these keys, but exactly one problem is expected: the key is reported whatever it
    // is set to.
    const AppFindings found = judge_app_release(
        {pyproject("pos", "1", "pos", fmt::format("[tool.uv]\n{} = \"x\"\n", key)), std::nullopt,
         true},
        {"pos", "the POS shortcuts run it"});
    ASSERT_EQ(found.problems.size(), 1u) << key;
    const std::string& said = found.problems[0];
    const std::string lead = fmt::format(
        "pyproject.toml: [tool.uv] {} is ignored: kestrun's uv "
        "runs set ",
        key);
    // Both ends must fit before the name is cut out, since the cut relies on a space following the
    // variable.
    ASSERT_TRUE(said.starts_with(lead) && said.ends_with(" themselves; remove it")) << said;
    // Takes what stands between the lead and the next space: from "... runs set UV_LINK_MODE
    // themselves; remove it" it gets UV_LINK_MODE.
    const std::string variable =
        said.substr(lead.size(), said.find(' ', lead.size()) - lead.size());
    EXPECT_TRUE(set.contains(variable)) << said;
  }
}

}  // namespace
}  // namespace kestrun::publish
