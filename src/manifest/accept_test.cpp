// Accepting a manifest's bytes: the order of the checks, what review() collects and what
// accept() refuses with.
#include "manifest/accept.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/mem_file_ops.h"
#include "manifest/signature.h"
#include "testing/fake_clock.h"
#include "testing/mem_network.h"
#include "testing/signing_keys.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::manifest {
namespace {

// Builds manifests as text and checks how they are judged, both directly through review() and
// accept() and after a read through read_manifest() or load() over in-memory files or a fake
// network. The helper below fills in the schema, the deployer's version and the current version of
// one component. Its previous release always has the version "1 0", which is not a version, so an
// unchanged text with a known schema still gives one problem. Tests that need an acceptable
// manifest first replace "1 0" with "1.0".
std::string manifest_text(int schema, std::string_view deployer, std::string_view pos) {
  return fmt::format(R"({{"schema": {}, "generated_at": "2026-12-01T00:00:00Z",
    "deployer": {{"version": "{}", "url": "k.exe", "sha256": "aa"}},
    "components": {{"startup": {{"version": "{}", "url": "p.zip", "sha256": "bb",
      "previous": [{{"version": "1 0", "url": "o.zip", "sha256": "cc"}}]}}}}}})",
                     schema, deployer, pos);
}

TEST(AcceptManifest, ReviewCollectsEveryProblemInOrderAndAcceptRefusesWithTheFirst) {
  auto keys = parse_keys(testing::KEY_A_PUBLIC);
  ASSERT_TRUE(keys);
  // Each case has at least one problem, if only the helper's "1 0", so the loop can expect
  // accept() to refuse them all; acceptance is checked after it.
  const struct {
    const char* what;
    std::string text;
    bool with_keys;
    std::optional<SignatureFile> signature;
    // Empty does not mean accepted: it marks the case whose signature reason comes from the
    // verifier and is matched by its prefix only.
    std::vector<std::string> problems;
    bool read;  // the document reads
  } cases[] = {
      {"a good manifest without keys",
       manifest_text(1, "0.2.1", "1.4"),
       false,
       std::nullopt,
       {"manifest: \"1 0\" is not a version"},
       true},
      {"schema, then the versions in the manifest's order",
       manifest_text(2, "-x", "1.4 beta"),
       false,
       std::nullopt,
       {"manifest schema 2 but this deployer reads 1; publish a matching deployer",
        "manifest: \"-x\" is not a version", "manifest: \"1.4 beta\" is not a version",
        "manifest: \"1 0\" is not a version"},
       true},
      {"keys and no signature file read: refused first; a document that does not read ends it",
       "{",
       true,
       std::nullopt,
       {"manifest signature: no signature file was read", "manifest: " + parse("{").error()},
       false},
      {"a signature file that could not be read is named as it failed",
       manifest_text(1, "0.2.1", "1.4"),
       true,
       SignatureFile{"m.json.sig", fail("m.json.sig: HTTP status 404")},
       {"manifest signature: m.json.sig: HTTP status 404", "manifest: \"1 0\" is not a version"},
       true},
      {"a signature file without a valid line names where it was read",
       manifest_text(1, "0.2.1", "1.4"),
       true,
       SignatureFile{"m.json.sig", std::string("\n")},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A default span has no keys, which makes review() skip the signature. Otherwise it borrows
    // from keys, which must outlive the loop.
    std::span<const ecdsa::PublicKey> trusted;
    if (c.with_keys) trusted = *keys;
    Review judged = review(c.text, trusted, c.signature);
    EXPECT_EQ(judged.manifest.has_value(), c.read);
    // Two problems are due in this case: the signature's, then the "1 0" version, which shows that
    // checking goes on after a failed signature.
    if (c.problems.empty()) {
      // The verifier's own reason follows the location.
      ASSERT_EQ(judged.problems.size(), 2u);
      EXPECT_TRUE(judged.problems[0].starts_with("manifest signature: m.json.sig: "))
          << judged.problems[0];
    } else {
      EXPECT_EQ(judged.problems, c.problems);
    }
    auto accepted = accept(c.text, trusted, c.signature);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), judged.problems.front());
  }
  std::string good = manifest_text(1, "0.2.1", "1.4");
  // Replaces the first "1 0" in the text, the previous release's version, which was the one
  // problem left.
  good.replace(good.find("1 0"), 3, "1.0");
  auto accepted = accept(good);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->components.at("startup").previous.at(0).version, "1.0");
}

// An artifact whose url's file name is empty, "." or ".." would be downloaded to its cache folder
// itself, or above it: refused when the manifest is accepted, naming the artifact.
TEST(AcceptManifest, AnArtifactWhoseUrlNamesNoFileIsRefused) {
  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {"https://h.example/pos/", true},
      {"pos/.", true},
      {"..", true},
      {"a\\..", true},
      {"", true},
      {"pos/p.zip", false},
      {"...", false},
      {"pos/..zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string text = manifest_text(1, "0.2.1", "1.4");
    // Without this the version problem would come first and the exact comparisons below would
    // fail.
    text.replace(text.find("1 0"), 3, "1.0");
    // The 7 characters are p.zip with its two quotes. dump() writes the new quotes and escapes the
    // backslash, so a\.. stays valid JSON and parses back to the same url.
    text.replace(text.find("\"p.zip\""), 7, nlohmann::json(c.url).dump());
    Review judged = review(text);
    // A url that names no file is a problem of a document that reads, not a parse error, so the
    // manifest is still there.
    ASSERT_TRUE(judged.manifest);
    if (c.refused) {
      EXPECT_EQ(judged.problems, std::vector<std::string>{"manifest: startup 1.4: the url " +
                                                          quoted_form(c.url) + " names no file"});
    } else {
      EXPECT_EQ(judged.problems, std::vector<std::string>{});
    }
  }
}

TEST(LoadManifest, AHandedOverRunIsBoundToTheBytesTheFirstRunAccepted) {
  std::string text = manifest_text(1, "0.2.1", "1.4");
  text.replace(text.find("1 0"), 3, "1.0");
  files::MemFileOps files;
  // A plain path is read through the given file operations, here the in-memory ones, so put()
  // decides what each load() sees.
  fetch::RealNetwork network{files};
  FakeClock clock;
  files.put("/pub/manifest.json", text);

  // No keys are passed, so load() asks for no signature file and none has to be put beside the
  // manifest.
  auto first = load(network, "/pub/manifest.json", clock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->sha256, sha256_hex(text));
  EXPECT_EQ(first->manifest.deployer.version, "0.2.1");
  // The digest comparison must ignore letter case: the upper-case form of the same hex digits
  // still binds to these bytes.
  std::string upper = first->sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(load(network, "/pub/manifest.json", clock, {}, upper));

  // The same manifest with one more space: another document only by its bytes, refused all
  // the same, before it is parsed.
  files.put("/pub/manifest.json", text + " ");
  auto changed = load(network, "/pub/manifest.json", clock, {}, first->sha256);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            fmt::format("manifest changed during the hand-over: /pub/manifest.json now has SHA-256 "
                        "{}, the run that handed over accepted {}",
                        sha256_hex(text + " "), first->sha256));
  // These bytes would also fail to parse. Getting the hand-over message instead of a "manifest: "
  // one shows that the digest is compared before accept() runs.
  files.put("/pub/manifest.json", "not a manifest");
  EXPECT_TRUE(load(network, "/pub/manifest.json", clock, {}, first->sha256)
                  .error()
                  .starts_with("manifest changed during the hand-over: "));
}

// A manifest padded with white space to the limit is read and judged; one byte more is refused
// before it is parsed, by the network reader (at once, not tried again) and by review() alike.
TEST(AcceptManifest, ALargerManifestThanTheLimitIsRefusedBeforeParsing) {
  const std::string base = manifest_text(1, "0.2.1", "1.4");
  const std::string location = "https://h.example/manifest.json";
  for (std::size_t size : {MAX_MANIFEST_BYTES, MAX_MANIFEST_BYTES + 1}) {
    SCOPED_TRACE(size);
    // White space after the closing brace keeps the JSON valid, so the two texts differ in size
    // alone.
    std::string text = base + std::string(size - base.size(), ' ');
    // A new network and clock for each size, so that the opens and sleeps checked below belong to
    // this read.
    fetch::MemNetwork network;
    network.serve(location, text);
    FakeClock clock;
    auto read = read_manifest(network, location, clock, false);
    Review judged = review(text);
    if (size == MAX_MANIFEST_BYTES) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->text, text);
      // The "1 0" problem can only come from a parsed document, so a text of exactly the limit got
      // past the size check.
      EXPECT_EQ(judged.problems, std::vector<std::string>{"manifest: \"1 0\" is not a version"});
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "manifest larger than 4 MiB: refused");
    // One open and no sleep show that the size is checked outside the retries.
    EXPECT_EQ(network.opens(location), 1);
    EXPECT_TRUE(clock.sleeps.empty());
    // The missing "1 0" problem shows that review() stopped at the size.
    EXPECT_EQ(judged.problems, std::vector<std::string>{"manifest larger than 4 MiB: refused"});
    EXPECT_FALSE(judged.manifest);
  }
}

}  // namespace
}  // namespace kestrun::manifest
