// The manifest reader against a table of documents, the version-text rule, resolve and release
// selection.
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include "util/json_reader.h"

namespace kestrun::manifest {
namespace {

// Holds unlisted keys at several levels ("comment", "note", "x", "extra"), with nested values to
// skip, and gives "gateway" and "hamburg" twice. The raw string ends in a newline, so white space
// after the document is covered too.
constexpr std::string_view GOOD = R"({
  "schema": 1,
  "generated_at": "2026-03-01T02:00:00Z",
  "comment": {"anything": [1, {"deep": null}], "goes": true},
  "deployer": {"version": "0.3.0", "url": "kestrun.exe", "sha256": "AB", "note": 1},
  "components": {
    "uv": {"version": "0.5.1", "url": "uv/uv-0.5.1.zip", "sha256": "01",
           "previous": [{"version": "0.4.0", "url": "uv/uv-0.4.0.zip", "sha256": "02", "x": []}],
           "requires_reboot": true},
    "gateway": {"version": "2.0", "url": "https://cdn.example/gw.zip", "sha256": "03"},
    "gateway": {"version": "2.1", "url": "https://cdn.example/gw21.zip", "sha256": "04"}
  },
  "sites": {
    "berlin": {"pins": {"uv": "0.4.0", "startup": "not checked"}, "extra": "x"},
    "hamburg": {},
    "hamburg": {"pins": {"gateway": "2.0"}}
  }
}
)";

TEST(Parse, ReadsEveryField) {
  auto m = parse(GOOD);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->generated_at, "2026-03-01T02:00:00Z");
  // Artifact's defaulted comparison covers check and size as well, so this also asserts that the
  // deployer came out with no check and no size, and that the unlisted "note" left no trace. The
  // hash text stays in the case it was written in.
  EXPECT_EQ(m->deployer, (Artifact{"0.3.0", "kestrun.exe", "AB"}));
  ASSERT_EQ(m->components.size(), 2u);
  const Component& uv = m->components.at("uv");
  EXPECT_EQ(uv.current, (Artifact{"0.5.1", "uv/uv-0.5.1.zip", "01"}));
  // The unlisted "x" inside the previous release opens an array of its own; the comparison shows
  // that skipping it neither ended the release early nor added an entry.
  EXPECT_EQ(uv.previous, (std::vector<Artifact>{{"0.4.0", "uv/uv-0.4.0.zip", "02"}}));
  EXPECT_TRUE(uv.requires_reboot);
  // A name given twice keeps the later entry.
  const Component& gw = m->components.at("gateway");
  EXPECT_EQ(gw.current.version, "2.1");
  // The two "gateway" entries are not merged: the later one replaces the earlier whole, so fields
  // it leaves out fall back to their defaults.
  EXPECT_TRUE(gw.previous.empty());
  EXPECT_FALSE(gw.requires_reboot);
  // The pin for "startup" names no component of this document and is kept all the same: parse does
  // not compare pins with the components listed.
  EXPECT_EQ(m->sites.at("berlin").pins,
            (std::map<std::string, std::string>{{"startup", "not checked"}, {"uv", "0.4.0"}}));
  // The first "hamburg" is an empty object, which is a valid site since "pins" is not required;
  // the second one's pins are what remains.
  EXPECT_EQ(m->sites.at("hamburg").pins, (std::map<std::string, std::string>{{"gateway", "2.0"}}));
}

// "sites", "pins" and "expires" may be left out, while "components" must be there but may be an
// empty object.
TEST(Parse, OptionalParts) {
  auto m = parse(R"({"schema":1,"generated_at":"","deployer":{"version":"1","url":"u","sha256":"s"},
                     "components":{}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->sites.empty());
  EXPECT_TRUE(m->components.empty());
  // The text after the closing brace is made of the four characters JSON counts as white space, so
  // it must not be taken for trailing characters.
  auto empty_site = parse(R"({"schema":1,"generated_at":"","deployer":{"version":"1","url":"u",
      "sha256":"s"},"components":{},"sites":{"a":{"pins":{}}}} )"
                          "\n\t\r ");
  ASSERT_TRUE(empty_site) << empty_site.error();
  EXPECT_TRUE(empty_site->sites.at("a").pins.empty());
  EXPECT_EQ(m->expires, std::nullopt);
  auto expiring = parse(R"({"schema":1,"generated_at":"","deployer":{"version":"1","url":"u",
      "sha256":"s"},"components":{},"expires":"2027-01-01T00:00:00Z"})");
  ASSERT_TRUE(expiring) << expiring.error();
  EXPECT_EQ(expiring->expires, "2027-01-01T00:00:00Z");
  // This document also lacks "generated_at", "deployer" and "components". The wrong type wins
  // because it is refused when the value arrives, while missing fields are looked for only at the
  // closing brace. Column 23 is the 5 itself.
  EXPECT_EQ(parse(R"({"schema":1,"expires":5})").error(),
            "invalid type: integer `5`, expected a string at line 1 column 23");
}

// Every refusal: the exact message, position included.
TEST(Parse, Refusals) {
  // A complete deployer, 49 characters long, which the columns below build on: after the 12
  // characters of {"schema":1, it ends at column 61, so the closing brace that reveals a missing
  // "generated_at" is at column 62.
  const std::string dep = R"("deployer":{"version":"1","url":"u","sha256":"s"})";
  // The position is that of the last character of whatever caused the refusal: the closing brace
  // for a missing field, the closing quote of the second key for a duplicate, the last character
  // of a wrong scalar, and the opening bracket of a wrong container. In {"schema":1,"schema":1}
  // the second key ends at column 20. For trailing characters it is the first one that is not
  // white space.
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"generated_at":"","deployer":{},"components":{}})",
       "missing field `version` at line 1 column 32"},
      {R"({"generated_at":"",)" + dep + R"(,"components":{}})",
       "missing field `schema` at line 1 column 85"},
      {R"({"schema":1,)" + dep + "}", "missing field `generated_at` at line 1 column 62"},
      {R"({"schema":1,"generated_at":"","components":{}})",
       "missing field `deployer` at line 1 column 46"},
      {R"({"schema":1,"generated_at":"",)" + dep + "}",
       "missing field `components` at line 1 column 80"},
      {R"({"schema":1,"generated_at":"",)" + dep +
           R"(,"components":{"uv":{"url":"u","version":"1"}}})",
       "missing field `sha256` at line 1 column 124"},
      {R"({"schema":1,"schema":1})", "duplicate field `schema` at line 1 column 20"},
      {"{\"schema\":1,\n  \"generated_at\":\"\",\"sites\":{},\n\"sites\":{}}",
       "duplicate field `sites` at line 3 column 7"},
      {R"({"schema":1,"generated_at":"","deployer":{"version":"1","version":"2"}})",
       "duplicate field `version` at line 1 column 65"},
      {R"({"schema":1,"generated_at":"",)" + dep +
           R"(,"components":{"uv":{"version":"1","url":"u","sha256":"s","previous":[],"previous":[]}}})",
       "duplicate field `previous` at line 1 column 161"},
      {R"({"schema":"1"})",
       "invalid type: string \"1\", expected an unsigned 32-bit integer at line 1 column 13"},
      {R"({"schema":1.0})",
       "invalid type: floating point `1.0`, expected an unsigned 32-bit integer at line 1 column "
       "13"},
      {R"({"schema":-1})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 12"},
      {R"({"schema":4294967296})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column "
       "20"},
      {R"({"schema":1,"generated_at":null})",
       "invalid type: null, expected a string at line 1 column 31"},
      {R"({"schema":1,"deployer":[]})",
       "invalid type: array, expected an object at line 1 column 24"},
      {R"({"schema":1,"sites":{"a":{"pins":{"uv":1}}}})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"schema":1,"sites":{"a":{"pins":[]}}})",
       "invalid type: array, expected an object at line 1 column 34"},
      {R"({"schema":1,"sites":{"a":"x"}})",
       "invalid type: string \"x\", expected an object at line 1 column 28"},
      {R"({"components":{"uv":{"requires_reboot":"yes"}}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
      {R"({"components":{"uv":{"previous":{}}}})",
       "invalid type: object, expected an array at line 1 column 33"},
      {R"({"components":{"uv":{"previous":[1]}}})",
       "invalid type: integer `1`, expected an object at line 1 column 34"},
      {R"([])", "invalid type: array, expected an object at line 1 column 1"},
      {R"("manifest")",
       "invalid type: string \"manifest\", expected an object at line 1 column 10"},
      {R"({"schema":1,"generated_at":"",)" + dep + R"(,"components":{}} x)",
       "trailing characters at line 1 column 98"},
      {R"({"schema":1,"generated_at":"",)" + dep + "," + "\"components\":{}}\n\n  {}",
       "trailing characters at line 3 column 3"},
  };
  // The whole message is compared, so a change in wording, in the order of the checks or in how
  // positions are counted shows up here. The document is printed on failure because the cases have
  // no names.
  for (const auto& c : cases) {
    auto m = parse(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error(), c.want) << c.doc;
  }
}

// A release's check: the current one's and each previous one's, in the order written; a
// "check" on the deployer is no listed key of it and is ignored like any other.
TEST(Parse, ReadsEachReleasesCheck) {
  // The deployer's "check" is [1], which a release would be refused for. That the document is read
  // at all shows the value is skipped and not merely dropped after being checked.
  auto m = parse(R"({"schema":1,"generated_at":"",
      "deployer":{"version":"1","url":"u","sha256":"s","check":[1]},
      "components":{
        "startup":{"version":"2","url":"u2","sha256":"s2","check":["python","-c","import pos"],
                   "previous":[{"version":"1","url":"u1","sha256":"s1","check":["-V"]},
                               {"version":"0","url":"u0","sha256":"s0"}]},
        "gateway":{"version":"3","url":"g","sha256":"g3"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->deployer.check.empty());
  const Component& pos = m->components.at("startup");
  EXPECT_EQ(pos.current.check, (std::vector<std::string>{"python", "-c", "import pos"}));
  ASSERT_EQ(pos.previous.size(), 2u);
  // The fourth initializer is Artifact's check, so each previous release is compared together with
  // its own arguments; the next one has none and must not inherit them from its neighbour or from
  // the current release.
  EXPECT_EQ(pos.previous[0], (Artifact{"1", "u1", "s1", {"-V"}}));
  EXPECT_EQ(pos.previous[1], (Artifact{"0", "u0", "s0"}));
  EXPECT_TRUE(m->components.at("gateway").current.check.empty());
  // A pin's release comes with its own check, not the current one's.
  EXPECT_EQ(select_release("startup", pos, "1")->check, std::vector<std::string>{"-V"});
  EXPECT_TRUE(select_release("startup", pos, "0")->check.empty());
}

// A check is a non-empty array of non-empty strings, on the current release and on each
// previous one alike.
TEST(Parse, RefusesACheckOfAnyOtherForm) {
  // This head is 48 characters long, so the value under test starts at column 49: an empty array
  // closes at column 50, and null ends at column 52. The releases lack "url" and "sha256", which
  // does not matter because the check is refused before the release closes.
  const std::string head = R"({"components":{"gateway":{"version":"1","check":)";
  // The same for an entry of "previous". This head is 47 characters long, so an empty array closes
  // at column 49. It goes through the Release field table, where the other head goes through the
  // Component one.
  const std::string old = R"({"components":{"gateway":{"previous":[{"check":)";
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {head + R"("--self-test"}}})",
       "invalid type: string \"--self-test\", expected a non-empty array of non-empty strings at "
       "line 1 column 61"},
      {head + R"({}}}})",
       "invalid type: object, expected a non-empty array of non-empty strings at line 1 column 49"},
      {head + R"(null}}})",
       "invalid type: null, expected a non-empty array of non-empty strings at line 1 column 52"},
      {head + R"([]}}})",
       "invalid length 0, expected a non-empty array of non-empty strings at line 1 column 50"},
      {head + R"(["--self-test",""]}}})",
       "invalid value: string \"\", expected a non-empty string at line 1 column 65"},
      {head + R"(["-x",7]}}})",
       "invalid type: integer `7`, expected a non-empty string at line 1 column 55"},
      {head + R"([["-x"]]}}})",
       "invalid type: array, expected a non-empty string at line 1 column 50"},
      {head + R"(["a"],"check":["b"]}}})", "duplicate field `check` at line 1 column 61"},
      {old + R"([]}]}}})",
       "invalid length 0, expected a non-empty array of non-empty strings at line 1 column 49"},
      {old + R"(true}]}}})",
       "invalid type: boolean `true`, expected a non-empty array of non-empty strings at line 1 "
       "column 51"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error(), c.want) << c.doc;
  }
}

// Any artifact may give its size: the deployer, a component's current release and each previous
// one; it is optional, a non-negative integer up to 2^64 - 1, and nothing else.
TEST(Parse, ReadsEachArtifactsSize) {
  // The sizes include both ends of the range: 18446744073709551615 is 2^64 - 1, the largest value
  // the field holds, and 0 is a size that was given.
  auto m = parse(R"({"schema":1,"generated_at":"",
      "deployer":{"version":"1","url":"u","sha256":"s","size":586},
      "components":{
        "startup":{"version":"2","url":"u2","sha256":"s2","size":18446744073709551615,
                   "previous":[{"version":"1","url":"u1","sha256":"s1","size":0},
                               {"version":"0","url":"u0","sha256":"s0"}]},
        "gateway":{"version":"3","url":"g","sha256":"g3"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->deployer.size, 586u);
  const Component& pos = m->components.at("startup");
  EXPECT_EQ(pos.current.size, UINT64_MAX);
  // A given size of 0 and an absent size must stay apart, which is why the field is optional: the
  // first previous release has 0, the second has nullopt.
  EXPECT_EQ(pos.previous[0].size, 0u);
  EXPECT_EQ(pos.previous[1].size, std::nullopt);
  EXPECT_EQ(m->components.at("gateway").current.size, std::nullopt);
  EXPECT_EQ(select_release("startup", pos, "1")->size, 0u);

  // This head is 34 characters long, so -1 ends at column 36 and 586.0 at column 39. The number
  // 18446744073709551616 is one more than fits in 64 bits; the JSON library hands it over as a
  // floating point number, which is why that message speaks of a type and not of a value.
  const std::string head = R"({"deployer":{"version":"1","size":)";
  const std::string old = R"({"components":{"bridge":{"previous":[{"size":)";
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {head + "-1}}",
       "invalid value: integer `-1`, expected a non-negative integer at line 1 "
       "column 36"},
      {head + "586.0}}",
       "invalid type: floating point `586.0`, expected a non-negative integer "
       "at line 1 column 39"},
      {head + R"("586"}})",
       "invalid type: string \"586\", expected a non-negative integer at "
       "line 1 column 39"},
      {head + "null}}", "invalid type: null, expected a non-negative integer at line 1 column 38"},
      {head + "18446744073709551616}}",
       "invalid type: floating point `18446744073709551616`, expected a non-negative integer at "
       "line 1 column 54"},
      {head + R"(1,"size":2}})", "duplicate field `size` at line 1 column 42"},
      {old + "true}]}}}",
       "invalid type: boolean `true`, expected a non-negative integer at line "
       "1 column 49"},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.doc);
    ASSERT_FALSE(refused) << c.doc;
    EXPECT_EQ(refused.error(), c.want) << c.doc;
  }
}

// Only the start and the end of each message are compared, because the middle is the JSON
// library's own wording. The start shows what was being read, the end where it went wrong.
TEST(Parse, MalformedJsonNamesThePlace) {
  // An empty document has no character to point at, hence column 0. In {"schema":tru} the literal
  // fails only when the brace is read in place of the "e", so the place is column 14. A comment is
  // refused at its first character, since JSON has none.
  const struct {
    std::string doc;
    std::string head;
    std::string where;
  } cases[] = {
      {"", "syntax error while parsing value", " at line 1 column 0"},
      {"{\"schema\":1,\n\"generated_at\" \"x\"}", "syntax error while parsing object separator",
       " at line 2 column 18"},
      {"{\"schema\":1,}", "syntax error while parsing object key", " at line 1 column 13"},
      {"{\"schema\":tru}", "syntax error while parsing value - invalid literal",
       " at line 1 column 14"},
      {"{\"schema\":1", "syntax error while parsing object", " at line 1 column 11"},
      {"{\"a\":\"\xff\"}", "syntax error while parsing value - invalid string",
       " at line 1 column 7"},
      {"{\"a\":1e999}", "number overflow", " at line 1 column 10"},
      {"// comment\n{}", "syntax error while parsing value", " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_TRUE(m.error().starts_with(c.head)) << m.error();
    EXPECT_TRUE(m.error().ends_with(c.where)) << m.error() << " for " << c.doc;
    // The library puts a bracketed tag with its exception name in front of its messages; a reader
    // of the manifest's errors must not see it.
    EXPECT_EQ(m.error().find("json.exception"), std::string::npos) << m.error();
  }
}

// Unknown values are skipped however they nest, up to the depth limit; a deeper document is
// refused before the parser would recurse into it, at the bracket that goes one level too deep.
TEST(Parse, DeepUnknownValuesAreSkippedUpToTheDepthLimit) {
  // Puts the nested value ahead of the required fields, so that a successful read also proves the
  // reader found its way back to the manifest's own keys after skipping it.
  auto with_junk = [](std::size_t depth) {
    return R"({"junk":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"schema":1,"generated_at":"","deployer":{"version":"1",
      "url":"u","sha256":"s"},"components":{}})";
  };
  // The manifest's own object takes one level, so one less than the limit is the deepest array
  // nest that may still be read.
  auto m = parse(with_junk(MAX_JSON_DEPTH - 1));
  ASSERT_TRUE(m) << m.error();
  // The first depth is one bracket too many. The second is far beyond it and would be a danger to
  // the stack of a recursive parser, and it has to fail in the same way.
  for (std::size_t depth : {MAX_JSON_DEPTH, std::size_t{100000}}) {
    auto deep = parse(with_junk(depth));
    ASSERT_FALSE(deep) << depth;
    // The place is the same for both depths because reading stops at the first bracket over the
    // limit: {"junk": takes 8 columns, the object is level 1, so the 64th bracket, at column 8 +
    // 64 = 72, would open level 65.
    EXPECT_EQ(deep.error(), "nested deeper than 64 levels at line 1 column 72") << depth;
  }
}

TEST(ValidVersion, Rule) {
  // The separators may end a version or follow each other; only the first character is held to
  // being a letter or digit, so "1-" and "1+" pass.
  for (const char* ok : {"1", "v1.2", "0.2.1-rc.1+build.7", "A", "1-", "1+"}) {
    EXPECT_TRUE(valid_version(ok)) << ok;
  }
  // The separators are each refused in first place, and a trailing newline counts as a character
  // like the rest. The last but one is a two-byte UTF-8 letter, whose bytes are not ASCII.
  for (const char* bad : {"", ".1", "-1", "+1", "1 2", "1_2", "1.2\n", "\xc3\xa9", "1/2"}) {
    EXPECT_FALSE(valid_version(bad)) << bad;
  }
}

// Builds the Manifest by hand, without parse, because the reader takes a version as it finds it
// and leaves this rule to invalid_versions.
TEST(InvalidVersions, CheckOrder) {
  Manifest m;
  m.deployer.version = "1";
  // "b" is added before "a" on purpose: the result has to follow the map's name order, not the
  // order of insertion.
  m.components["b"].current.version = "bad b";
  m.components["a"].current.version = "1";
  // The valid "ok" stands ahead of two invalid texts to show that the list is walked to its end
  // and that only the invalid ones are returned, in list order.
  m.components["a"].previous = {{"ok", "", ""}, {"bad a1", "", ""}, {"bad a2", "", ""}};
  using Texts = std::vector<std::string>;
  EXPECT_EQ(invalid_versions(m), (Texts{"bad a1", "bad a2", "bad b"}));  // "a" comes before "b"
  m.components["a"].previous.clear();
  EXPECT_EQ(invalid_versions(m), Texts{"bad b"});
  m.deployer.version = "_";
  // The deployer's text comes ahead of the components' whatever their names are.
  EXPECT_EQ(invalid_versions(m), (Texts{"_", "bad b"}));
  m.deployer.version = "1";
  m.components["b"].current.version = "2";
  EXPECT_EQ(invalid_versions(m), Texts{});
}

TEST(Resolve, EveryBranch) {
  // The rows follow the order of resolve's tests: a url with its own scheme, then a rooted path,
  // which is kept beside a local manifest but joined to a remote one, then relative paths.
  // "C:\deploy\manifest.json" has no "/", so the url comes back unchanged, while
  // "C:/deploy/manifest.json" gives its folder. The last row is the empty url, which ends in the
  // folder alone.
  const struct {
    const char* manifest;
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h.example/deploy/manifest.json", "https://cdn.example/a.zip",
       "https://cdn.example/a.zip"},
      {"C:\\m\\manifest.json", "file:///x/a.zip", "file:///x/a.zip"},
      {"https://h.example/deploy/manifest.json", "uv/a.zip", "https://h.example/deploy/uv/a.zip"},
      {"https://h.example/deploy/manifest.json", "/uv/a.zip", "https://h.example/deploy/uv/a.zip"},
      {"https://h.example/deploy/manifest.json", "///uv/a.zip",
       "https://h.example/deploy/uv/a.zip"},
      {"/srv/deploy/manifest.json", "/opt/a.zip", "/opt/a.zip"},
      {"/srv/deploy/manifest.json", "uv/a.zip", "/srv/deploy/uv/a.zip"},
      {"C:/deploy/manifest.json", "uv/a.zip", "C:/deploy/uv/a.zip"},
      {"C:\\deploy\\manifest.json", "uv/a.zip", "uv/a.zip"},
      {"manifest.json", "uv/a.zip", "uv/a.zip"},
      {"file:///srv/manifest.json", "/uv/a.zip", "file:///srv/uv/a.zip"},
      {"https://h.example/manifest.json", "", "https://h.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.manifest, c.url), c.want) << c.manifest << " + " << c.url;
  }
}

TEST(SelectRelease, Pins) {
  // The urls tell the entries apart where the versions do not: "2.0" is both the current release
  // and a previous one, and "1.0" is listed twice among the previous ones.
  Component c{{"2.0", "new", "n"}, {{"1.0", "old", "o"}, {"2.0", "dup", "d"}, {"1.0", "o2", "x"}}};
  EXPECT_EQ(select_release("gateway", c, std::nullopt)->url, "new");
  // The previous release "dup" has the same version text; getting "new" shows that the current one
  // is preferred.
  EXPECT_EQ(select_release("gateway", c, "2.0")->url, "new");
  // Of the two previous releases called "1.0" the first in the list is taken, not the later one as
  // with a repeated name in the document.
  EXPECT_EQ(select_release("gateway", c, "1.0")->url, "old");
  auto missing = select_release("gateway", c, "2.0.0");  // exact text, not version order
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "gateway 2.0.0 is not in the manifest (current or previous)");
}

}  // namespace
}  // namespace kestrun::manifest
