// The JSON reader scaffold: positions of offsets, what the lexer has taken when an event
// arrives, and the lexer's texts without its own tag and position.
#include "util/json_reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.h"

namespace kestrun {
namespace {

// Checks offsets against their line and column, parser events against the characters taken, and
// error texts against their shortened form. Recorder asks the JsonInput being parsed for taken()
// inside each callback, so the tests see the count as it stands at that event. The depth tests
// call the scan on its own first, then go through parse() with a handler that only counts events.
// Nearly all inputs are small enough to trace by hand.
TEST(JsonInput, WhereCountsLinesAndColumns) {
  JsonInput input("ab\ncd\n\nx");
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "line 1 column 0"}, {2, "line 1 column 2"},   {3, "line 2 column 0"},
      {5, "line 2 column 2"}, {6, "line 3 column 0"},   {7, "line 4 column 0"},
      {8, "line 4 column 1"}, {100, "line 4 column 1"},
  };
  for (const auto& [offset, want] : cases) EXPECT_EQ(input.where(offset), want) << offset;
}

// Records taken() at every event it is told of.
struct Recorder : nlohmann::json_sax<nlohmann::json> {
  explicit Recorder(const JsonInput& in) : input(in) {}
  // Must be the very input whose parse() gets this recorder, and must outlive it; another input's
  // count would not move with the events.
  const JsonInput& input;
  std::vector<std::pair<std::string, std::size_t>> events;
  std::string error;

  // Reads taken() at once, as the count moves on with the lexer; true lets the parse continue.
  bool note(std::string what) {
    events.emplace_back(std::move(what), input.taken());
    return true;
  }
  bool null() override { return note("null"); }
  bool boolean(bool) override { return note("bool"); }
  bool number_integer(number_integer_t) override { return note("int"); }
  bool number_unsigned(number_unsigned_t) override { return note("unsigned"); }
  bool number_float(number_float_t, const string_t&) override { return note("float"); }
  bool string(string_t& s) override { return note("string " + s); }
  bool binary(binary_t&) override { return note("binary"); }
  bool start_object(std::size_t) override { return note("{"); }
  bool key(string_t& k) override { return note("key " + k); }
  bool end_object() override { return note("}"); }
  bool start_array(std::size_t) override { return note("["); }
  bool end_array() override { return note("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The position argument is ignored: the place comes from the input's own count, through
    // where().
    error = lexer_reason(e.what()) + " at " + input.where(input.taken());
    return false;
  }
};

TEST(JsonInput, TakenIsWhereTheLexerIsAtEachEvent) {
  JsonInput input("{\"ab\": 12,\n \"c\": [true, \"x\"]}");
  Recorder recorder(input);
  ASSERT_TRUE(input.parse(recorder)) << recorder.error;
  // The key "ab" ends at 5 with its closing quote. The digits of 12 are characters 8 and 9, yet
  // the event shows 10, because the lexer needs the comma to know that the number is over.
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"{", 1},      {"key ab", 5}, {"unsigned", 10},  // a number: its end and one more
      {"key c", 15}, {"[", 18},     {"bool", 22},     {"string x", 27}, {"]", 28}, {"}", 29},
  };
  EXPECT_EQ(recorder.events, want);
}

TEST(JsonInput, ParseIsStrictAndStartsOver) {
  // "{}" alone would be valid; the strict parse goes on to the end and fails on the "x", the
  // fourth character.
  JsonInput input("{} x");
  Recorder first(input);
  EXPECT_FALSE(input.parse(first));
  EXPECT_EQ(first.error,
            "syntax error while parsing value - invalid literal; last read: '{} x'; expected end "
            "of input at line 1 column 4");
  // A new recorder on the same input: parse() sets its count to 0 and builds new iterators, so the
  // same error comes back.
  Recorder again(input);
  EXPECT_FALSE(input.parse(again));
  EXPECT_EQ(again.error, first.error);
}

TEST(LexerReason, DropsTagAndPositionAndInvalidUtf8) {
  // Only the first ": " is a cut, so "last read: " survives in the third case. There the lone byte
  // C3 becomes EF BF BD, which is U+FFFD in UTF-8. The overflow text loses its tag alone, having
  // no "parse error" part.
  const std::pair<std::string, std::string> cases[] = {
      {"[json.exception.parse_error.101] parse error at line 2, column 3: syntax error while "
       "parsing value - unexpected '}'",
       "syntax error while parsing value - unexpected '}'"},
      {"[json.exception.out_of_range.406] number overflow parsing '1e999'",
       "number overflow parsing '1e999'"},
      {"[json.exception.parse_error.101] parse error at line 1, column 1: invalid literal; last "
       "read: '\xc3'",
       "invalid literal; last read: '\xef\xbf\xbd'"},
      {"no tag at all", "no tag at all"},
  };
  for (const auto& [what, want] : cases) EXPECT_EQ(lexer_reason(what), want) << what;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TooDeepAt, CountsBracketsOutsideStrings) {
  // With a limit of 64, 65 opening brackets fail at index 64, the 65th. Behind the 6 characters of
  // the object's start, the failing bracket is at 6 + 63 = 69. The strings hold 200 brackets a
  // side, so counting either run would exceed the limit.
  const std::pair<std::string, std::size_t> cases[] = {
      {nested(MAX_JSON_DEPTH), std::string_view::npos},
      {nested(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH},
      {"{\"a\": " + nested(MAX_JSON_DEPTH - 1) + "}", std::string_view::npos},
      // The object opens the first level; its 64th "[" the one level too many.
      {"{\"a\": " + nested(MAX_JSON_DEPTH) + "}", 6 + MAX_JSON_DEPTH - 1},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]",
       std::string_view::npos},
      // Closing brackets beyond the opened ones do not buy depth.
      {"]]]]" + nested(MAX_JSON_DEPTH), std::string_view::npos},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(too_deep_at(text), want) << text.substr(0, 80);
  }
}

// A handler hears a text nested too deep as a parse error, and no other event.
TEST(JsonInput, ATooDeepTextIsAParseErrorBeforeAnyEvent) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    // Raised by every callback except parse_error, which keeps its position and reason apart.
    int events = 0;
    std::string reason;
    std::size_t at = 0;
    bool null() override { return ++events, true; }
    bool boolean(bool) override { return ++events, true; }
    bool number_integer(number_integer_t) override { return ++events, true; }
    bool number_unsigned(number_unsigned_t) override { return ++events, true; }
    bool number_float(number_float_t, const string_t&) override { return ++events, true; }
    bool string(string_t&) override { return ++events, true; }
    bool binary(binary_t&) override { return ++events, true; }
    bool start_object(std::size_t) override { return ++events, true; }
    bool key(string_t&) override { return ++events, true; }
    bool end_object() override { return ++events, true; }
    bool start_array(std::size_t) override { return ++events, true; }
    bool end_array() override { return ++events, true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
      at = position;
      reason = lexer_reason(e.what());
      return false;
    }
  };
  // The first 64 brackets are within the limit, but the scan covers the text before the parser
  // starts, so not even they are reported.
  const std::string text = nested(MAX_JSON_DEPTH + 1);
  JsonInput input(text);
  Sax sax;
  EXPECT_FALSE(input.parse(sax));
  EXPECT_EQ(sax.events, 0);
  // The number is spelled out, so a change of MAX_JSON_DEPTH needs a change here too.
  EXPECT_EQ(sax.reason, "nested deeper than 64 levels");
  // The scan returns index 64; parse() reports one more, 65, to the handler and leaves the same
  // number in taken().
  EXPECT_EQ(sax.at, MAX_JSON_DEPTH + 1);
  EXPECT_EQ(input.taken(), MAX_JSON_DEPTH + 1);
}

}  // namespace
}  // namespace kestrun
