// keygen, sign, trusted key files and check with keys, over files in a temporary folder and the
// fixed test keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "files/file_ops.h"
#include "manifest/signature.h"
#include "publish/publish.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/signing_keys.h"
#include "testing/temp_dir.h"
#include "util/ecdsa.h"
#include "util/text.h"

namespace kestrun::publish {
namespace {

namespace fs = std::filesystem;
namespace tf = testing_files;
namespace tk = kestrun::testing;
using namespace std::chrono_literals;

// "2026-12-01T00:00:00Z"
const auto SIGN_TIME = FakeClock::START;

// A manifest kestrun reads, with the given times ("expires" left out when empty).
std::string manifest_text(std::string_view generated_at, std::string_view expires = "") {
  std::string text = R"({"schema": 1, "generated_at": ")" + std::string(generated_at) + "\", ";
  if (!expires.empty()) text += R"("expires": ")" + std::string(expires) + "\", ";
  return text + R"("deployer": {"version": "0.2.1", "url": "kestrun.exe", "sha256": ")" +
         std::string(64, 'a') + R"("}, "components": {}}
)";
}

const std::string GOOD = manifest_text("2026-11-30T12:00:00Z", "2026-12-08T00:00:00Z");

// A key the test needs; a key that does not read fails the test, not the whole program.
ecdsa::PublicKey public_key(std::string_view base64) {
  auto key = ecdsa::public_key_from_base64(base64);
  if (!key) {
    ADD_FAILURE() << key.error();
    return {};
  }
  return *key;
}
ecdsa::PublicKey key_a() { return public_key(tk::KEY_A_PUBLIC); }
ecdsa::PublicKey key_b() { return public_key(tk::KEY_B_PUBLIC); }

std::vector<std::string> ids(const std::vector<ecdsa::PublicKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.id);
  return out;
}

struct SignFixture : ::testing::Test {
  TempDir dir;
  fs::path manifest = dir.path() / "manifest.json";
  fs::path sig = dir.path() / "manifest.json.sig";
  fs::path a = dir.path() / "a.pem";
  fs::path a_sec1 = dir.path() / "a-sec1.pem";
  fs::path b = dir.path() / "b.pem";

  void SetUp() override {
    tf::write(manifest, GOOD);
    tf::write(a, tk::KEY_A_PEM);
    tf::write(a_sec1, tk::KEY_A_SEC1_PEM);
    tf::write(b, tk::KEY_B_PEM);
  }
};

TEST(Keygen, WritesAPrivateKeyForItsOwnerOnlyAndNeverReplacesOne) {
  TempDir dir;
  const fs::path out = dir.path() / "signing.pem";
  auto key = keygen(out);
  ASSERT_TRUE(key) << key.error().message;
  const std::string pem = tf::read(out);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  // The file is the key that was announced: what it signs verifies under the public key.
  auto signed_by = ecdsa::sign(pem, "manifest bytes");
  ASSERT_TRUE(signed_by) << signed_by.error();
  EXPECT_EQ(signed_by->key, *key);
  auto verified = ecdsa::verify(*key, "manifest bytes", signed_by->bytes);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(*verified);
  auto printed = ecdsa::public_key_from_base64(ecdsa::to_base64(*key));
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(*printed, *key);
#ifndef _WIN32
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  auto again = keygen(out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Refusal{EXIT_REFUSED, std::nullopt,
                                    display(out) + ": exists already; keygen "
                                                   "never replaces a key"}));
  EXPECT_EQ(tf::read(out), pem);

  auto other = keygen(dir.path() / "other.pem");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(other->id, key->id);

  auto nowhere = keygen(dir.path() / "missing" / "k.pem");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().status, EXIT_NOT_OK);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

using Sign = SignFixture;

TEST_F(Sign, SignsTheExactBytesOnceWithEveryKey) {
  auto signers = sign({manifest, {a, b}}, SIGN_TIME);
  ASSERT_TRUE(signers) << signers.error().message;
  EXPECT_EQ(ids(signers->signers),
            (std::vector<std::string>{std::string(tk::KEY_A_ID), std::string(tk::KEY_B_ID)}));
  EXPECT_EQ(tf::read(manifest), GOOD);
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.json.sig.tmp"));
  const std::string lines = tf::read(sig);
  EXPECT_TRUE(lines.starts_with("kestrun-signature-1 " + std::string(tk::KEY_A_ID) + " ")) << lines;
  EXPECT_NE(lines.find("\nkestrun-signature-1 " + std::string(tk::KEY_B_ID) + " "),
            std::string::npos)
      << lines;
  // Either key alone is enough for a till trusting it, and neither vouches for other bytes.
  for (const ecdsa::PublicKey& trusted : {key_a(), key_b()}) {
    EXPECT_TRUE(manifest::verify_signature(GOOD, lines, std::span(&trusted, 1))) << trusted.id;
    std::string changed = GOOD;
    changed[changed.find("0.2.1")] = '1';
    EXPECT_FALSE(manifest::verify_signature(changed, lines, std::span(&trusted, 1)));
  }

  // After a change-over: the new key alone, replacing the file.
  SignArgs alone_args{manifest, {b}};
  alone_args.replace = true;
  signers = sign(alone_args, SIGN_TIME);
  ASSERT_TRUE(signers) << signers.error().message;
  const std::string alone = tf::read(sig);
  EXPECT_EQ(std::ranges::count(alone, '\n'), 1) << alone;
  const ecdsa::PublicKey old_key = key_a();
  EXPECT_FALSE(manifest::verify_signature(GOOD, alone, std::span(&old_key, 1)));
}

// Two people sign on two machines: each sign adds its line to the file the other left, and a
// line of bytes the manifest no longer has goes.
TEST_F(Sign, EachSignAddsItsKeysLineToTheSignaturesOfTheseBytes) {
  const auto both = std::vector<ecdsa::PublicKey>{key_a(), key_b()};
  auto first = sign({manifest, {a}}, SIGN_TIME);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->all, std::vector<std::string>{std::string(tk::KEY_A_ID)});
  EXPECT_FALSE(manifest::verify_signature(GOOD, tf::read(sig), both, 2));
  auto second = sign({manifest, {b}}, SIGN_TIME);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(ids(second->signers), std::vector<std::string>{std::string(tk::KEY_B_ID)});
  EXPECT_EQ(second->all,
            (std::vector<std::string>{std::string(tk::KEY_A_ID), std::string(tk::KEY_B_ID)}));
  EXPECT_TRUE(second->dropped.empty());
  const std::string two = tf::read(sig);
  EXPECT_EQ(std::ranges::count(two, '\n'), 2) << two;
  EXPECT_TRUE(two.starts_with(tf::read(sig).substr(0, two.find('\n') + 1)));
  EXPECT_TRUE(manifest::verify_signature(GOOD, two, both, 2));

  // Key A signs again: its own line is replaced, B's stays.
  auto again = sign({manifest, {a}}, SIGN_TIME);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->all,
            (std::vector<std::string>{std::string(tk::KEY_B_ID), std::string(tk::KEY_A_ID)}));
  EXPECT_EQ(std::ranges::count(tf::read(sig), '\n'), 2);
  EXPECT_TRUE(manifest::verify_signature(GOOD, tf::read(sig), both, 2));

  // The manifest changes: B's line is of other bytes now and goes, named; A signs the new ones.
  const std::string changed = manifest_text("2026-11-30T13:00:00Z", "2026-12-08T00:00:00Z");
  tf::write(manifest, changed);
  auto after_edit = sign({manifest, {a}}, SIGN_TIME);
  ASSERT_TRUE(after_edit) << after_edit.error().message;
  EXPECT_EQ(after_edit->dropped, std::vector<std::string>{std::string(tk::KEY_B_ID)});
  EXPECT_EQ(after_edit->all, std::vector<std::string>{std::string(tk::KEY_A_ID)});
  EXPECT_TRUE(manifest::verify_signature(changed, tf::read(sig), both, 1));
  EXPECT_FALSE(manifest::verify_signature(changed, tf::read(sig), both, 2));

  // A file that is no signature file is not signed over.
  tf::write(sig, "kept\n");
  auto damaged = sign({manifest, {b}}, SIGN_TIME);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message,
            display(sig) +
                ": line 1: not \"kestrun-signature-1 KEY-ID SIGNATURE\"; it is no "
                "signature file sign can add to: move it away to sign afresh");
  EXPECT_EQ(tf::read(sig), "kept\n");
}

TEST_F(Sign, AnExpiresMoreThanNinetyDaysAheadIsWarnedOf) {
  SignArgs args{manifest, {a}};
  args.expires_in = std::chrono::days(91);
  auto far_ahead = sign(args, SIGN_TIME);
  ASSERT_TRUE(far_ahead) << far_ahead.error().message;
  ASSERT_EQ(far_ahead->warnings.size(), 1u);
  EXPECT_EQ(far_ahead->warnings[0],
            "expires 2027-03-02T00:00:00Z is more than 90 days ahead: until then a copy of this "
            "manifest keeps vouching for its releases, withdrawn ones too; 28d and signing again "
            "is the usual way");
  args.expires_in = std::chrono::days(90);
  auto close_ahead = sign(args, SIGN_TIME);
  ASSERT_TRUE(close_ahead) << close_ahead.error().message;
  EXPECT_TRUE(close_ahead->warnings.empty());
}

TEST_F(Sign, AGeneratedAtUpToFiveMinutesAheadAndNoExpiresWhenAskedFor) {
  tf::write(manifest, manifest_text("2026-12-01T00:05:00Z", "2026-12-08T00:00:00Z"));
  auto ahead = sign({manifest, {a}}, SIGN_TIME);
  EXPECT_TRUE(ahead) << ahead.error().message;

  tf::write(manifest, manifest_text("2026-11-30T12:00:00Z"));
  auto for_ever = sign({manifest, {a}, true}, SIGN_TIME);
  ASSERT_TRUE(for_ever) << for_ever.error().message;
  const ecdsa::PublicKey trusted = key_a();
  EXPECT_TRUE(
      manifest::verify_signature(tf::read(manifest), tf::read(sig), std::span(&trusted, 1)));
}

// --expires writes expires into the manifest, then signs the bytes written.
TEST_F(Sign, ExpiresSetsTheTimeBeforeSigning) {
  tf::write(manifest, manifest_text("2026-11-30T12:00:00Z"));
  SignArgs args{manifest, {a}};
  args.expires_in = std::chrono::days(28);
  auto signers = sign(args, SIGN_TIME);
  ASSERT_TRUE(signers) << signers.error().message;
  auto m = manifest::parse(tf::read(manifest));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->expires, "2026-12-29T00:00:00Z");
  EXPECT_EQ(m->generated_at, "2026-12-01T00:00:00Z");
  const ecdsa::PublicKey trusted = key_a();
  EXPECT_TRUE(
      manifest::verify_signature(tf::read(manifest), tf::read(sig), std::span(&trusted, 1)));

  args.no_expires = true;
  const std::string before = tf::read(manifest);
  auto both = sign(args, SIGN_TIME);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "--expires and --no-expires: choose one");
  EXPECT_EQ(tf::read(manifest), before);
}

TEST(Duration, NumberAndUnit) {
  using namespace std::chrono;
  const std::pair<std::string, std::optional<system_clock::duration>> cases[] = {
      {"28d", days(28)},      {"12h", hours(12)},    {"4w", weeks(4)},
      {"1d", days(1)},        {"0d", std::nullopt},  {"d", std::nullopt},
      {"28", std::nullopt},   {"28m", std::nullopt}, {"-1d", std::nullopt},
      {"2.5d", std::nullopt}, {"", std::nullopt},    {"99999999999999999999d", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_duration(text);
    EXPECT_EQ(got.has_value(), want.has_value()) << text;
    if (got && want) {
      EXPECT_EQ(*got, *want) << text;
    }
    if (!got) {
      EXPECT_EQ(got.error().message,
                "\"" + text + "\" is not a duration (a number and d, h or w: 28d, 12h, 4w)");
    }
  }
}

TEST_F(Sign, RefusesAndLeavesTheSignatureFileAlone) {
  struct Case {
    std::string manifest;
    std::vector<std::string> keys;  // "a", "a-sec1", "b" or a file's contents
    std::string message;            // the whole message, or its start when it ends with "..."
  };
  const std::string past =
      "manifest expired at 2026-11-30T00:00:00Z (generated at "
      "2026-11-29T00:00:00Z); edit expires and sign again (sign "
      "--expires 28d does both)";
  const Case cases[] = {
      {R"({"schema": 2, "generated_at": "2026-11-30T12:00:00Z", "deployer": {"version": "1",
          "url": "k.exe", "sha256": "aa"}, "components": {}})",
       {"a"},
       "manifest schema 2 but this deployer reads 1; publish a matching deployer"},
      {R"({"schema": 1})", {"a"}, "manifest: missing field `..."},
      {manifest_text("yesterday"),
       {"a"},
       "manifest: generated_at: \"yesterday\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
      {manifest_text("2026-11-30T12:00:00+01:00"), {"a"}, "manifest: generated_at: ..."},
      {manifest_text("2026-11-30T12:00:00Z", "2026-12-32T00:00:00Z"),
       {"a"},
       "manifest: expires: \"2026-12-32T00:00:00Z\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
      {manifest_text("2026-11-29T00:00:00Z", "2026-11-30T00:00:00Z"), {"a"}, past},
      {manifest_text("2026-11-29T00:00:00Z", "2026-12-01T00:00:00Z"),
       {"a"},
       "manifest expired at 2026-12-01T00:00:00Z..."},
      {manifest_text("2026-12-01T00:05:01Z", "2026-12-08T00:00:00Z"),
       {"a"},
       "generated_at \"2026-12-01T00:05:01Z\" is more than 5 minutes ahead of this clock: ..."},
      {manifest_text("2026-11-30T12:00:00Z"), {"a"}, "the manifest has no expires: ..."},
      {GOOD, {"a", "a-sec1"}, "a-sec1.pem: key " + std::string(tk::KEY_A_ID) + " is given twice"},
      {GOOD, {"b", std::string(tk::ENCRYPTED_PEM)}, "key.pem: ..."},
      {GOOD, {std::string(tk::P384_PEM)}, "key.pem: ..."},
      {GOOD, {"not a key"}, "key.pem: ..."},
      {GOOD, {}, "sign: --key is required"},
      {GOOD, std::vector<std::string>(manifest::MAX_SIGNATURES + 1, "a"),
       "at most 16 keys sign one manifest"},
  };
  const std::string before = "kept\n";
  for (const Case& c : cases) {
    tf::write(manifest, c.manifest);
    tf::write(sig, before);
    SignArgs args{manifest, {}};
    for (const std::string& k : c.keys) {
      if (k == "a" || k == "b" || k == "a-sec1") {
        args.keys.push_back(dir.path() / (k + ".pem"));
      } else {
        tf::write(dir.path() / "key.pem", k);
        args.keys.push_back(dir.path() / "key.pem");
      }
    }
    auto done = sign(args, SIGN_TIME);
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error().status, EXIT_REFUSED) << c.message;
    const std::string& message = done.error().message;
    std::string want = c.message;
    // A key file's name stands for its whole path.
    for (const char* name : {"key.pem", "a-sec1.pem"}) {
      if (want.starts_with(name)) {
        want = display(dir.path() / name) + want.substr(std::string_view(name).size());
      }
    }
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(message.starts_with(want)) << message;
      EXPECT_GT(message.size(), want.size()) << message;
    } else {
      EXPECT_EQ(message, want);
    }
    // No key material in a message.
    EXPECT_EQ(message.find("MIG"), std::string::npos) << message;
    EXPECT_EQ(tf::read(sig), before) << c.message;
    EXPECT_EQ(tf::read(manifest), c.manifest);
  }

  fs::remove(manifest);
  auto missing = sign({manifest, {a}}, SIGN_TIME);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with(display(manifest) + ": "))
      << missing.error().message;
}

TEST(SigningKeyFile, ReadsPublicKeysAndThePublicHalfOfPrivateOnes) {
  const std::string a(tk::KEY_A_PUBLIC), b(tk::KEY_B_PUBLIC);
  struct Case {
    std::string text;
    std::vector<std::string> ids;  // empty: refused with `refusal` after the path
    std::string refusal = {};
  };
  const std::string id_a(tk::KEY_A_ID), id_b(tk::KEY_B_ID);
  const Case cases[] = {
      {std::string(tk::KEY_A_PEM), {id_a}},
      {std::string(tk::KEY_A_SEC1_PEM), {id_a}},
      {"public key: " + a + "\nkey id: " + id_a + "\n", {id_a}},
      {a + "\r\n\r\n" + b + "\n", {id_a, id_b}},
      {" " + b + " , " + a, {id_b, id_a}},
      {"", {}, ": no public key in it"},
      {"key id: " + id_a + "\n", {}, ": no public key in it"},
      {a + "\npublic key: " + b.substr(0, 40) + "\n", {}, ": line 2: "},
      {a + ",", {}, ": line 1: "},
      {std::string(tk::P384_PEM), {}, ": "},
  };
  TempDir dir;
  const fs::path file = dir.path() / "trusted.pub";
  for (const Case& c : cases) {
    tf::write(file, c.text);
    auto got = read_key_file(file);
    if (c.ids.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().status, EXIT_REFUSED);
      EXPECT_TRUE(got.error().message.starts_with(display(file) + c.refusal))
          << got.error().message;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(ids(*got), c.ids) << c.text;
    }
  }
}

using CheckSigned = SignFixture;

TEST_F(CheckSigned, NamesTheSignatureAKestrunWithTheKeysWouldRefuse) {
  struct Case {
    std::string label;
    std::vector<fs::path> signers;  // none: no signature file
    bool change_after = false;
    std::vector<ecdsa::PublicKey> trusted;
    std::string problem;  // "" for none; else the text after "manifest signature: "
  };
  const std::string at = display(sig) + ": ";
  const Case cases[] = {
      {"signed and trusted", {a}, false, {key_a()}, ""},
      {"two signers, the second trusted", {a, b}, false, {key_b()}, ""},
      {"one of two trusted keys signed", {b}, false, {key_a(), key_b()}, ""},
      {"changed after signing",
       {a},
       true,
       {key_a()},
       at + "the signature by key " + std::string(tk::KEY_A_ID) +
           " does not match the manifest's bytes: the manifest changed after it was signed "
           "(checked with the key(s) given: " +
           std::string(tk::KEY_A_ID) + ")"},
      {"an untrusted signer",
       {b},
       false,
       {key_a()},
       at + "signed only by keys this kestrun does not trust (" + std::string(tk::KEY_B_ID) +
           "); it trusts " + std::string(tk::KEY_A_ID) +
           " (checked with the key(s) given: " + std::string(tk::KEY_A_ID) + ")"},
      {"no signature file", {}, false, {key_a()}, display(sig) + ": ..."},
      {"no keys: not asked for", {}, true, {}, ""},
  };
  for (const Case& c : cases) {
    tf::write(manifest, GOOD);
    std::error_code ec;
    fs::remove(sig, ec);
    if (!c.signers.empty()) {
      ASSERT_TRUE(sign({manifest, c.signers}, SIGN_TIME)) << c.label;
    }
    if (c.change_after) tf::write(manifest, GOOD + "\n");
    FakeClock clock;
    fetch::RealNetwork disk(files::real_file_ops());
    auto problems = check(display(manifest), std::nullopt, clock, disk, c.trusted);
    if (c.problem.empty()) {
      EXPECT_EQ(problems, std::vector<std::string>{}) << c.label;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.label << ": " << ::testing::PrintToString(problems);
    std::string want = "manifest signature: " + c.problem;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(problems[0].starts_with(want)) << c.label << ": " << problems[0];
      EXPECT_GT(problems[0].size(), want.size()) << c.label;
    } else {
      EXPECT_EQ(problems[0], want) << c.label;
    }
  }
}

// Two of the two trusted keys required: check counts the valid signatures as a till does.
TEST_F(CheckSigned, SaysHowManyValidSignaturesItFoundOfThoseRequired) {
  const std::vector<ecdsa::PublicKey> both{key_a(), key_b()};
  CheckArgs args{display(manifest), std::nullopt, both, "--key-file key(s)", {}, 2};
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  ASSERT_TRUE(sign({manifest, {a}}, SIGN_TIME));
  Checked found = check_manifest(args, clock, disk);
  const std::string ids = std::string(tk::KEY_A_ID) + ", " + std::string(tk::KEY_B_ID);
  EXPECT_EQ(found.problems,
            std::vector<std::string>{
                "manifest signature: " + display(sig) + ": 1 valid signature(s) by trusted keys (" +
                std::string(tk::KEY_A_ID) + "); this kestrun needs 2 of the 2 keys it trusts (" +
                ids + ") (checked with --key-file key(s): " + ids + ")"});
  ASSERT_TRUE(sign({manifest, {b}}, SIGN_TIME));
  found = check_manifest(args, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  EXPECT_EQ(std::vector<std::string>(found.checked.begin(), found.checked.begin() + 2),
            (std::vector<std::string>{
                "the signature (" + display(manifest) + ".sig) with --key-file key(s): " + ids,
                "2 valid signature(s) by trusted keys (" + ids + "), 2 required"}));
}

TEST_F(CheckSigned, NamesTheTimesAKestrunWithTheKeysWouldRefuse) {
  struct Case {
    std::string generated_at;
    std::string expires;
    bool keys;
    std::chrono::hours later;  // the check's time after SIGN_TIME
    std::vector<std::string> problems;
  };
  const std::string not_utc = " is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)";
  const std::string expired =
      "manifest expired at 2026-12-08T00:00:00Z (generated at "
      "2026-11-30T12:00:00Z); edit expires and sign again (sign "
      "--expires 28d does both)";
  const Case cases[] = {
      {"2026-11-30T12:00:00Z", "2026-12-08T00:00:00Z", true, 0h, {}},
      {"2026-11-30T12:00:00Z", "", true, 24h * 365, {}},
      {"2026-11-30T12:00:00Z", "2026-12-08T00:00:00Z", true, 24h * 7, {expired}},
      // A passed expiry is named without keys too: the publisher who wrote it meant it.
      {"2026-11-30T12:00:00Z", "2026-12-08T00:00:00Z", false, 24h * 7, {expired}},
      {"x", "", true, 0h, {"manifest: generated_at: \"x\"" + not_utc}},
      {"x", "", false, 0h, {}},
      {"2026-11-30T12:00:00Z", "soon", true, 0h, {"manifest: expires: \"soon\"" + not_utc}},
      {"2026-11-30T12:00:00Z", "soon", false, 0h, {"manifest: expires: \"soon\"" + not_utc}},
      {"x",
       "soon",
       true,
       0h,
       {"manifest: generated_at: \"x\"" + not_utc, "manifest: expires: \"soon\"" + not_utc}},
  };
  const ecdsa::PublicKey trusted = key_a();
  for (const Case& c : cases) {
    const std::string text = manifest_text(c.generated_at, c.expires);
    tf::write(manifest, text);
    // Signed directly: sign() refuses what some of these manifests are.
    auto signature = ecdsa::sign(tk::KEY_A_PEM, text);
    ASSERT_TRUE(signature) << signature.error();
    tf::write(sig, manifest::signature_line(*signature));
    FakeClock clock(SIGN_TIME + c.later);
    fetch::RealNetwork disk(files::real_file_ops());
    auto problems = check(display(manifest), std::nullopt, clock, disk,
                          c.keys ? std::span(&trusted, 1) : std::span<const ecdsa::PublicKey>());
    EXPECT_EQ(problems, c.problems) << c.generated_at << " " << c.expires << " keys " << c.keys;
  }
}

// A release's size is part of the manifest's bytes: add writes it, sign signs those bytes, and a
// check with the key reads it back under a signature that holds; a size changed afterwards
// breaks the signature like any other byte.
TEST_F(CheckSigned, ASizeAddWroteIsSignedWithTheManifest) {
  const fs::path release = dir.path() / "gw.exe";
  tf::write(release, "MZ the gateway");
  AddArgs args;
  args.manifest = manifest;
  args.component = "gateway";
  args.version = "2.0.0";
  args.file = release;
  args.url = "gw.exe";
  ASSERT_TRUE(add(args, SIGN_TIME)) << add(args, SIGN_TIME).error().message;
  ASSERT_TRUE(sign({manifest, {a}}, SIGN_TIME));
  const std::string text = tf::read(manifest);
  auto read = manifest::parse(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->components.at("gateway").current.size, 14u);
  const ecdsa::PublicKey trusted = key_a();
  EXPECT_TRUE(manifest::verify_signature(text, tf::read(sig), std::span(&trusted, 1)));
  FakeClock clock;
  fetch::RealNetwork disk(files::real_file_ops());
  CheckArgs checked{display(manifest), std::nullopt, std::span(&trusted, 1), "a.pem", {}};
  const Checked found = check_manifest(checked, clock, disk);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  for (const std::string& skipped : found.skipped) {
    EXPECT_FALSE(skipped.starts_with("gateway 2.0.0: no size")) << skipped;
  }

  std::string changed = text;
  changed.replace(changed.find("\"size\": 14"), 11, "\"size\": 15");
  tf::write(manifest, changed);
  EXPECT_FALSE(manifest::verify_signature(changed, tf::read(sig), std::span(&trusted, 1)));
}

}  // namespace
}  // namespace kestrun::publish
