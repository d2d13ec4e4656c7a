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

TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(valid_utf8("plain é ✓ 😀"));
  // In turn: a byte that starts nothing, an overlong form, a surrogate, a cut-off sequence and a
  // value above U+10FFFF.
  for (std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
  // The literals are split because b is a hex digit and would join the escape before it.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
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
  EXPECT_EQ(utf16_to_utf8(lone), "a\xef\xbf\xbd" "b");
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
