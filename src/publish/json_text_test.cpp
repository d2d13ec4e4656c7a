// rewrite_json: what an edit leaves of the publisher's layout, and that it always reads back.
#include <functional>

#include <gtest/gtest.h>

#include "publish/json_text.h"

namespace kestrun::publish {
namespace {

using Json = nlohmann::ordered_json;

// Each case edits the document of `before` and expects exactly `after`.
TEST(RewriteJson, ChangesOnlyWhatChanged) {
  // One row of the table: `edit` changes the parsed `before` in place, and `after` is compared
  // byte for byte, so a single stray space fails the row.
  struct Case {
    std::string label;
    std::string before;
    std::function<void(Json&)> edit;
    std::string after;
  };
  const Case cases[] = {
      {"nothing changed: every byte stays, odd spacing included",
       "{ \"a\" :1,\n\t\"b\":[ 1,2 ] }\n", [](Json&) {}, "{ \"a\" :1,\n\t\"b\":[ 1,2 ] }\n"},
      {"a value replaced in place", "{\n    \"a\": \"x\",  \"b\": [1, 2]\n}\n",
       [](Json& d) { d["a"] = "y"; }, "{\n    \"a\": \"y\",  \"b\": [1, 2]\n}\n"},
      {"a member removed from the middle, the end and the start",
       "{\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4}",
       [](Json& d) {
         // Only `b` survives, so no separator is written, just what stood before `a` and after
         // `d`, here nothing.
         d.erase("a");
         d.erase("c");
         d.erase("d");
       },
       "{\"b\": 2}"},
      {"a member added takes the separator already used", "{\n\t\"a\": 1,\n\t\"b\": 2\n}",
       [](Json& d) {
         // The comma, line break and tab between `a` and `b` are reused before `c`; that tab is
         // the base indentation, so `x` gets two.
         d["c"] = Json{{"x", 1}};
       },
       "{\n\t\"a\": 1,\n\t\"b\": 2,\n\t\"c\": {\n\t\t\"x\": 1\n\t}\n}"},
      {"a member added to a one-line object stays on its line", "{\"pins\": {\"a\": \"1\"}}",
       [](Json& d) { d["pins"]["b"] = "2"; }, "{\"pins\": {\"a\": \"1\", \"b\": \"2\"}}"},
      {"an entry put in front of one-line entries is one line too",
       "{\n  \"p\": [\n    {\"v\": 1},\n    {\"v\": 2}\n  ]\n}",
       [](Json& d) {
         // The new 0 equals no old entry, so it is rendered over the old 1, and the 1 over the old
         // 2. The last 2 then finds both used and is written fresh, on one line because the first
         // old entry is.
         d["p"].insert(d["p"].begin(), Json{{"v", 0}});
       },
       "{\n  \"p\": [\n    {\"v\": 0},\n    {\"v\": 1},\n    {\"v\": 2}\n  ]\n}"},
      {"the last entry dropped", "{\"p\": [{\"v\": 1}, {\"v\": 2}, {\"v\": 3}]}",
       [](Json& d) { d["p"].erase(2); }, "{\"p\": [{\"v\": 1}, {\"v\": 2}]}"},
      {"a list made in an empty one", "{\n   \"p\": []\n}",
       [](Json& d) {
         // The line of `p` starts with three spaces and the unit is three, so the entry lands at
         // six and the bracket at three.
         d["p"].push_back(Json{{"v", 1}});
       },
       "{\n   \"p\": [\n      {\"v\": 1}\n   ]\n}"},
      {"an object made in an empty one among entries on lines of their own",
       "{\n  \"schema\": 1,\n  \"components\": {}\n}\n",
       [](Json& d) {
         // The root spans several lines, so `uv` opens out at four spaces and its members at six,
         // while the empty list stays `[]`.
         d["components"]["uv"] = Json{{"version", "1"}, {"previous", Json::array()}};
       },
       "{\n  \"schema\": 1,\n  \"components\": {\n    \"uv\": {\n      \"version\": \"1\",\n"
       "      \"previous\": []\n    }\n  }\n}\n"},
      {"an object made in an empty one among one-line entries stays one line",
       "{\n  \"sites\": {\"north\": {\"pins\": {}}}\n}\n",
       [](Json& d) { d["sites"]["north"]["pins"]["uv"] = "1"; },
       "{\n  \"sites\": {\"north\": {\"pins\": {\"uv\": \"1\"}}}\n}\n"},
      {"text kept in a string, escapes included", "{\"a\": \"x\\\"}\", \"b\": 1}",
       [](Json& d) { d["b"] = 2; }, "{\"a\": \"x\\\"}\", \"b\": 2}"},
  };
  for (const Case& c : cases) {
    Json doc = Json::parse(c.before);
    c.edit(doc);
    const std::string out = rewrite_json(c.before, doc);
    EXPECT_EQ(out, c.after) << c.label;
    // Members of an ordered_json compare in order, so a reordered object fails here too.
    EXPECT_EQ(Json::parse(out), doc) << c.label;
  }
}

TEST(RewriteJson, IndentUnitOfTheFile) {
  EXPECT_EQ(indent_unit("{\n    \"a\": 1\n}"), "    ");
  EXPECT_EQ(indent_unit("{\n\t\"a\": 1\n}"), "\t");
  EXPECT_EQ(indent_unit("{\"a\": 1}"), "  ");
  // The blank line has no indentation to measure, so the search moves on to the next line break.
  EXPECT_EQ(indent_unit("{\n\n   \"a\": 1}"), "   ");
}

}  // namespace
}  // namespace kestrun::publish
