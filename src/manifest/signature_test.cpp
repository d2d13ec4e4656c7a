// The signature file against the trusted keys, and the time rules of a signed manifest.
#include "manifest/signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/signing_keys.h"

namespace kestrun::manifest {
namespace {

using namespace kestrun::testing;
using namespace std::chrono;

// Returns a value, so it can't use ASSERT; a text that does not parse marks the test as failed and
// gives an empty list.
std::vector<ecdsa::PublicKey> keys(std::string_view text) {
  auto parsed = parse_keys(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(std::vector<ecdsa::PublicKey>{});
}

// The result ends in a newline, so the tests build files of several signatures with a plain +.
std::string line_by(std::string_view pem, std::string_view text) {
  return signature_line(*ecdsa::sign(pem, text));
}

TEST(TrustedKeys, TheBuildSettingsText) {
  EXPECT_TRUE(keys("").empty());
  EXPECT_TRUE(keys("  ").empty());
  // White space on both sides of the comma, a newline among it, must be trimmed, and the keys must
  // stay in the order of the text.
  auto two = keys(std::string(KEY_A_PUBLIC) + " ,\n " + std::string(KEY_B_PUBLIC));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, KEY_A_ID);
  EXPECT_EQ(two[1].id, KEY_B_ID);
  // The empty entry after the last comma is skipped rather than refused.
  EXPECT_EQ(keys(std::string(KEY_A_PUBLIC) + ",").size(), 1u);
  EXPECT_EQ(parse_keys(std::string(KEY_A_PUBLIC) + ",x").error(), "trusted key 2: not Base64");
  // This text is well-formed Base64, unlike the "x" above, so it gets past decoding and fails as a
  // key.
  EXPECT_EQ(parse_keys("AAAA").error(),
            "trusted key 1: not an ECDSA P-256 public key (DER SubjectPublicKeyInfo of an "
            "uncompressed point)");
}

// Runs each file through verify_signature with one signature required and compares the whole
// message, so a case also fixes which check refuses first.
TEST(SignatureFile, AcceptsOnlyATrustedKeysSignatureOfTheExactBytes) {
  const std::string text = R"({"schema":1,"generated_at":"2026-12-01T10:00:00Z"})";
  const std::string by_a = line_by(KEY_A_PEM, text);
  const std::string by_b = line_by(KEY_B_PEM, text);
  const auto a = keys(KEY_A_PUBLIC);
  const auto both = keys(std::string(KEY_A_PUBLIC) + "," + std::string(KEY_B_PUBLIC));
  std::string changed = text;
  // Index 10 is the 1 after "schema":, so the text keeps its length and stays JSON; just one byte
  // differs from what was signed.
  changed[10] = '2';
  const std::string mismatch = std::string("the signature by key ") + std::string(KEY_A_ID) +
                               " does not match the manifest's bytes: the manifest changed "
                               "after it was signed";
  // The offsets follow the line's layout: the tag is 19 characters, so the key id starts at 20 and
  // the signature at 20 + 16 + 1 = 37. Cutting one character off the end of by_a removes its
  // newline, to put CRLF there. The huge file is all newlines, which would otherwise be refused as
  // having no signature, so its message shows that the size is tested first.
  const struct {
    const char* what;
    std::string manifest;
    std::string signatures;
    std::vector<ecdsa::PublicKey> trusted;
    std::string error;  // empty: accepted
  } cases[] = {
      {"valid", text, by_a, a, ""},
      {"CRLF and empty lines", text, "\r\n" + by_a.substr(0, by_a.size() - 1) + "\r\n\n", a, ""},
      {"a changed byte", changed, by_a, a, mismatch},
      {"one byte more", text + "\n", by_a, a, mismatch},
      {"another key only", text, by_b, a,
       fmt::format("signed only by keys this kestrun does not trust ({}); it trusts {}", KEY_B_ID,
                   KEY_A_ID)},
      {"either of two trusted keys (a change-over)", text, by_b, both, ""},
      {"both keys' lines, either order", text, by_b + by_a, a, ""},
      {"a bad line beside a good one", text, by_a + "kestrun-signature-1 x\n", a,
       "line 2: not \"kestrun-signature-1 KEY-ID SIGNATURE\""},
      {"empty file", text, "", a, "no signature in it"},
      {"only white space", text, "\n\r\n", a, "no signature in it"},
      {"truncated", text, by_a.substr(0, by_a.size() - 10), a,
       "line 1: the signature is not 64 bytes in Base64"},
      {"another format", text, "-----BEGIN SIGNATURE-----\n", a,
       "line 1: not \"kestrun-signature-1 KEY-ID SIGNATURE\""},
      {"two spaces", text, "kestrun-signature-1  " + by_a.substr(20), a,
       "line 1: not \"kestrun-signature-1 KEY-ID SIGNATURE\""},
      {"upper-case id", text, "kestrun-signature-1 3746E25A001087CE " + by_a.substr(37), a,
       "line 1: the key id is not 16 lower-case hexadecimal digits"},
      {"a huge file", text, std::string(MAX_SIGNATURE_FILE + 1, '\n'), a,
       "more than 16384 bytes, not a signature file"},
  };
  for (const auto& c : cases) {
    // Leaves `required` at its default of 1, which is why the expected refusals are a single
    // reason without a count.
    auto ok = verify_signature(c.manifest, c.signatures, c.trusted);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.what;
  }
}

// Keys A, B and a generated C are trusted, a generated D is not. Each case gives a number of
// required signers, and the expected text shows which lines counted.
TEST(SignatureFile, KOfNCountsDistinctTrustedKeysWithAValidLine) {
  const std::string text = R"({"schema":1,"generated_at":"2026-12-01T10:00:00Z"})";
  const std::string by_a = line_by(KEY_A_PEM, text);
  const std::string by_b = line_by(KEY_B_PEM, text);
  // Signed over one extra space, so it is well formed and names a trusted key but does not match
  // `text`.
  const std::string stale_b = line_by(KEY_B_PEM, text + " ");
  // New keys on each run, so their ids can't be written as constants; the expected messages take
  // them from the pairs.
  auto c_pair = ecdsa::generate();
  ASSERT_TRUE(c_pair) << c_pair.error();
  const std::string c_id = c_pair->public_key.id;
  const std::string by_c = line_by(c_pair->private_pem, text);
  auto d_pair = ecdsa::generate();
  ASSERT_TRUE(d_pair) << d_pair.error();
  const auto ab = keys(std::string(KEY_A_PUBLIC) + "," + std::string(KEY_B_PUBLIC));
  std::vector<ecdsa::PublicKey> abc = ab;
  abc.push_back(c_pair->public_key);
  // Must list the ids in the order of `abc`, since the message names the trusted keys in the order
  // they were given.
  const std::string trusts = fmt::format("{}, {}, {}", KEY_A_ID, KEY_B_ID, c_id);
  // The repeated key has two valid lines yet counts as 1 of 2. In the case of a stale line beside
  // a fresh one, B's stale line comes first, so B has to be cleared of its mismatch by a later
  // line. The last case has no valid key, where the list of ids reads "none".
  const struct {
    const char* what;
    std::string signatures;
    std::size_t required;
    std::string error;  // empty: accepted
  } cases[] = {
      {"two of three", by_a + by_c, 2, ""},
      {"three of three, any order", by_c + by_b + by_a, 3, ""},
      {"one of three", by_b, 2,
       fmt::format("1 valid signature(s) by trusted keys ({}); this kestrun needs 2 of the 3 keys "
                   "it trusts ({})",
                   KEY_B_ID, trusts)},
      {"one key twice counts once", by_a + line_by(KEY_A_PEM, text), 2,
       fmt::format("1 valid signature(s) by trusted keys ({}); this kestrun needs 2 of the 3 keys "
                   "it trusts ({})",
                   KEY_A_ID, trusts)},
      {"a second signature that is stale", by_a + stale_b, 2,
       fmt::format("1 valid signature(s) by trusted keys ({}); this kestrun needs 2 of the 3 keys "
                   "it trusts ({}); the signature by key {} does not match the manifest's bytes: "
                   "the manifest changed after it was signed",
                   KEY_A_ID, trusts, KEY_B_ID)},
      {"a stale line beside a fresh one of the same key", stale_b + by_b + by_a, 2, ""},
      {"an untrusted second signer", by_a + line_by(d_pair->private_pem, text), 2,
       fmt::format("1 valid signature(s) by trusted keys ({}); this kestrun needs 2 of the 3 keys "
                   "it trusts ({}); signed also by keys this kestrun does not trust ({})",
                   KEY_A_ID, trusts, d_pair->public_key.id)},
      {"none valid", stale_b, 2,
       fmt::format("0 valid signature(s) by trusted keys (none); this kestrun needs 2 of the 3 "
                   "keys it trusts ({}); the signature by key {} does not match the manifest's "
                   "bytes: the manifest changed after it was signed",
                   trusts, KEY_B_ID)},
  };
  for (const auto& c : cases) {
    auto ok = verify_signature(text, c.signatures, abc, c.required);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.what;
  }
  // What one required signature has always meant: any trusted key's valid line.
  EXPECT_TRUE(verify_signature(text, by_a + by_b, ab, 1));
  // The stale line comes first and names a trusted key, yet A's valid line is enough: a mismatch
  // alone does not refuse a file.
  EXPECT_TRUE(verify_signature(text, stale_b + by_a, ab));
}

// No list of trusted keys goes into signer_of; the key must come out of the signature and the
// bytes.
TEST(SignatureFile, TheSignerOfALineIsFoundWithoutItsKey) {
  const std::string text = "manifest bytes";
  // The second line signs the text with "!" added, so each line has a signer for its own text
  // only.
  auto lines = parse_signature_file(line_by(KEY_A_PEM, text) + line_by(KEY_B_PEM, text + "!"));
  ASSERT_TRUE(lines) << lines.error();
  // Stops the test here if a line is missing, as both are indexed below.
  ASSERT_EQ(lines->size(), 2u);
  auto a = signer_of(text, (*lines)[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, KEY_A_ID);
  // Compares the whole key, not just its id, with the one read from the build setting's form.
  EXPECT_EQ(*a, keys(KEY_A_PUBLIC).front());
  EXPECT_FALSE(signer_of(text, (*lines)[1])) << "signed other bytes";
  EXPECT_TRUE(signer_of(text + "!", (*lines)[1]));
  // A line that names key A over key B's signature has no signer.
  SignatureLine forged = (*lines)[1];
  // The same line had a signer just above, under its true id. With A's id, B's key may still be
  // recovered, but its id is not the one named, so it is passed over.
  forged.key_id = std::string(KEY_A_ID);
  EXPECT_FALSE(signer_of(text + "!", forged));
}

TEST(SignatureFile, AnIdThatIsTrustedButSignedByAnotherKeyIsAMismatch) {
  // A key id is only a name: a line naming key A with key B's signature must fail as A's.
  const std::string text = "bytes";
  std::string forged = line_by(KEY_B_PEM, text);
  // Both ids are 16 characters and the rest of the line is untouched, so the file still parses and
  // the refusal has to come from the signature check.
  forged.replace(forged.find(KEY_B_ID), KEY_B_ID.size(), KEY_A_ID);
  // B is not in the trusted list, yet the message must not speak of an untrusted key: the line is
  // judged by the id it names, which is A's.
  auto ok = verify_signature(text, forged, keys(KEY_A_PUBLIC));
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().starts_with("the signature by key 3746e25a001087ce does not match"));
}

TEST(UtcTime, RfcThreeThreeThreeNineInUtcOnly) {
  // Ten o'clock on 1 December 2026, the whole seconds shared by the first cases; only their nanos
  // differ.
  const sys_seconds base = sys_days(2026y / December / 1) + 10h;
  // The fraction .5 must become 500000000 nanoseconds, not 5. In the year 9999 case 86399 s is
  // 23:59:59, the last second of the day. 29 February is good in 2024, a leap year, and appears
  // below as bad for 2025.
  const std::pair<std::string_view, UtcTime> good[] = {
      {"2026-12-01T10:00:00Z", {base, 0}},
      {"2026-12-01t10:00:00z", {base, 0}},
      {"2026-12-01T10:00:00.5Z", {base, 500000000}},
      {"2026-12-01T10:00:00.123456789Z", {base, 123456789}},
      {"2024-02-29T00:00:00Z", {sys_days(2024y / February / 29), 0}},
      // Beyond what nanoseconds since 1970 hold in 64 bits.
      {"9999-12-31T23:59:59.999999999Z", {sys_days(9999y / December / 31) + 86399s, 999999999}},
      {"0000-01-01T00:00:00Z", {sys_days(0y / January / 1), 0}},
  };
  for (const auto& [text, time] : good) {
    auto parsed = parse_utc(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_TRUE(*parsed == time) << text;
  }
  // Each text breaks one step of the parser. Without its Z the time is 19 characters, one short of
  // the minimum; "+00:00" is long enough and fails at the ending; month 13 and 29 February 2025
  // fail as dates; a point without digits and a tenth digit fail in the fraction; "1a" fails as a
  // number.
  for (std::string_view bad :
       {"", "2026-12-01", "2026-12-01T10:00:00", "2026-12-01T10:00:00+00:00",
        "2026-12-01 10:00:00Z", "2026-13-01T10:00:00Z", "2025-02-29T00:00:00Z",
        "2026-12-01T24:00:00Z", "2026-12-01T10:60:00Z", "2026-12-01T10:00:60Z",
        "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00.1234567890Z", "2026-12-01T10:00:00ZZ",
        "26-12-01T10:00:00Z", "2026-12-01T1a:00:00Z"}) {
    auto parsed = parse_utc(bad);
    ASSERT_FALSE(parsed) << bad;
    // Only the end is compared, because the message starts with the refused text in quoted form.
    EXPECT_TRUE(parsed.error().ends_with("is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)")) << bad;
  }
}

TEST(Freshness, ExpiredAndOlderManifestsAreRefused) {
  auto manifest = [](std::string generated, std::optional<std::string> expires) {
    Manifest m;
    m.generated_at = std::move(generated);
    m.expires = std::move(expires);
    return m;
  };
  // A fixed time instead of the system clock, so the cases around the expiry give the same result
  // on each run.
  const system_clock::time_point now = sys_days(2026y / December / 15) + 12h;
  const std::string gen = "2026-12-01T10:00:00Z";
  // The limits are tested from both sides: an expiry one nanosecond after `now` is accepted and
  // one equal to `now` is refused, while a generated_at equal to the remembered time is accepted.
  // The three unreadable times differ in the start of the message, which tells whether
  // generated_at, expires or the remembered time was at fault.
  const struct {
    const char* what;
    Manifest m;
    std::optional<std::string> remembered;
    std::string error;
  } cases[] = {
      {"no expiry, nothing remembered", manifest(gen, {}), {}, ""},
      {"expires later", manifest(gen, "2026-12-15T12:00:00.000000001Z"), {}, ""},
      {"expires in the year 9999", manifest(gen, "9999-12-31T23:59:59Z"), {}, ""},
      {"expires now",
       manifest(gen, "2026-12-15T12:00:00Z"),
       {},
       "manifest expired at 2026-12-15T12:00:00Z (generated at 2026-12-01T10:00:00Z); the "
       "publisher must sign a fresh one"},
      {"same time as remembered", manifest(gen, {}), gen, ""},
      {"newer than remembered", manifest("2026-12-02T00:00:00Z", {}), gen, ""},
      {"older than remembered", manifest("2026-11-30T23:59:59.9Z", {}), gen,
       "manifest generated at 2026-11-30T23:59:59.9Z is older than the one this till accepted "
       "before, generated at 2026-12-01T10:00:00Z; an older manifest is never taken (a stale "
       "copy or a rollback)"},
      {"generated_at not a time",
       manifest("yesterday", {}),
       {},
       "manifest: generated_at: \"yesterday\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
      {"expires not a time",
       manifest(gen, "2027"),
       {},
       "manifest: expires: \"2027\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
      {"remembered not a time", manifest(gen, {}), "x",
       "last accepted manifest: \"x\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
  };
  for (const auto& c : cases) {
    // Every case shares the same `now`, so those without an expiry depend on generated_at and the
    // remembered time alone.
    auto ok = check_fresh(c.m, now, c.remembered);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kestrun::manifest
