// Quoted form, UTF-8/UTF-16 handling and trimming.
#include "util/text.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

// Checks quoting, UTF-8 and UTF-16 conversion, trimming and the ASCII helpers with small literals,
// many of them given as raw bytes in hex escapes so that invalid text can be written too.
TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"--foo", R"("--foo")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"Kasse é ✓", R"("Kasse é ✓")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

// What a line may hold of any text: no control character, C1 and DEL included, and nothing
// that is not UTF-8; quotes and backslashes stay, and a second pass changes nothing.
TEST(EscapeControls, EveryControlInTheQuotedFormsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"payment A17 on kasse1 12.50", "payment A17 on kasse1 12.50"},
      {"a\"b\\c", "a\"b\\c"},
      {"\x1b[2J\x1b]0;owned\x07", R"(\u{1b}[2J\u{1b}]0;owned\u{7})"},
      {"\xc2\x9b"
       "31m",
       R"(\u{9b}31m)"},
      {"line\r\nnext\ttab", R"(line\r\nnext\ttab)"},
      {std::string("\0\x7f", 2), R"(\u{0}\u{7f})"},
      {"Kasse é ✓ \xc2\xa0", "Kasse é ✓ \xc2\xa0"},
      {"bad\xff\xe2\x82", "bad\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_controls(in), out) << in;
    EXPECT_EQ(escape_controls(out), out) << in;
  }
}

// A text from outside is cut where its escaped form reaches the limit, at a character's or an
// escape's start, and the mark counts the bytes of the text left out.
TEST(OutsideText, CutAtTheLimitWithAMarkOfWhatWasLeftOut) {
  EXPECT_EQ(outside_text("short"), "short");
  EXPECT_EQ(outside_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(outside_text(std::string(4097, 'a')), std::string(4096, 'a') + "... [1 bytes cut]");
  EXPECT_EQ(outside_text(std::string(1 << 20, 'x')),
            std::string(4096, 'x') + "... [1044480 bytes cut]");
  // Six bytes per escaped ESC: 682 of them fit in 4096, and the rest of the text is counted.
  const std::string escapes(1000, '\x1b');
  std::string head;
  for (int i = 0; i < 682; ++i) head += "\\u{1b}";
  EXPECT_EQ(outside_text(escapes), head + "... [318 bytes cut]");
  // "é" is two bytes: the cut never splits it.
  EXPECT_EQ(outside_text("ab\xc3\xa9"
                         "cd",
                         3),
            "ab... [4 bytes cut]");
  EXPECT_EQ(outside_text("a\x1b", 4), "a... [1 bytes cut]");
  EXPECT_EQ(quoted_outside("ok"), R"("ok")");
  EXPECT_EQ(quoted_outside("a\"\x1b"
                           "bcd",
                           9),
            R"("a\"\u{1b}")"
            "... [3 bytes cut]");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(valid_utf8("plain é ✓ 😀"));
  for (std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated sequence is replaced once, and the byte after it is kept.
  EXPECT_EQ(utf8_lossy("\xe2\x82z"), "\xef\xbf\xbdz");
}

TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  std::string text = "Kasse é ✓ 😀";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
  std::u16string lone = u"a";
  lone += static_cast<char16_t>(0xD800);
  lone += u"b";
  EXPECT_FALSE(valid_utf16(lone));
  EXPECT_TRUE(valid_utf16(u"😀"));
  EXPECT_EQ(utf16_to_utf8(lone),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(trim("  uv \t"), "uv");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, white space that takes more than one byte.
  EXPECT_EQ(trim("\xc2\xa0gateway\xe3\x80\x80"), "gateway");
  EXPECT_EQ(trim(" a b "), "a b");
  EXPECT_EQ(trim("   "), "");
}

TEST(Ascii, LowerAndCaseInsensitiveEquality) {
  EXPECT_EQ(ascii_lower("Payment_Gateway.EXE É"), "payment_gateway.exe É");
  EXPECT_TRUE(ascii_iequal("ABCdef", "abcDEF"));
  EXPECT_FALSE(ascii_iequal("abc", "abcd"));
}

}  // namespace
}  // namespace kestrun
