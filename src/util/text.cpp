// Text helpers: quoted form, UTF-8/UTF-16 conversion with replacement, trimming.
#include "util/text.h"

#include <cstdio>
#include <cstdlib>

#include "util/expected.h"

namespace kestrun {

// Converts text between UTF-8, UTF-16 and an escaped printable form, and trims, compares and
// parses it. Whatever reads UTF-8 by character steps through decode_one, which advances the
// caller's index and reports malformed input through a flag. The escaping functions share
// escape_into and differ in whether quotes are escaped and where output stops. No state outlives a
// call, so the functions can be called in any order; invariant_broken stands apart, as it ends the
// process.
void invariant_broken(const char* what) {
  std::fprintf(stderr, "kestrun: internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one UTF-8 sequence at `i`; returns the code point or REPLACEMENT and advances `i`
// past the maximal invalid prefix (one byte at least), as the Unicode standard recommends.
char32_t decode_one(std::string_view s, std::size_t& i, bool& ok) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need = 0;
  char32_t cp = 0;
  // Bounds for the second byte only. E0 and F0 raise the lower one to refuse overlong forms, ED
  // lowers the upper one to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    ++i;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
    if (j >= s.size() || b(j) < lower || b(j) > upper) {
      ok = false;
      // `j` rests on the offending byte, which is then decoded afresh as a possible start: E2 82
      // 7A gives one U+FFFD and then "z".
      i = j;
      return REPLACEMENT;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 is U+00E9.
    cp = (cp << 6) | (b(j) & 0x3F);
  }
  i = j;
  return cp;
}

// Does not check `cp`: callers must already have replaced surrogates, and it must not exceed
// U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

namespace {

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Appends `text` to `out` with every control character escaped as the quoted form escapes it
// (and with `quote`, '"' and '\\' too) and invalid UTF-8 replaced, stopping before the character
// whose piece would take `out` more than `limit` bytes past where it began. Returns how many
// bytes of `text` were taken: all of them unless it stopped.
std::size_t escape_into(std::string& out, std::string_view text, bool quote, std::size_t limit) {
  const std::size_t began = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    bool ok = true;
    const std::size_t start = i;
    std::size_t next = i;
    const char32_t c = decode_one(text, next, ok);
    // Declared outside the branches because `piece` may point into it until the append below.
    char buf[16];
    std::string_view piece = text.substr(start, next - start);
    if (!ok) {
      piece = "\xef\xbf\xbd";
    } else if (quote && c == '"') {
      piece = "\\\"";
    } else if (quote && c == '\\') {
      piece = "\\\\";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (is_control(c)) {
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      piece = std::string_view(buf, static_cast<std::size_t>(n));
    }
    // Measured from `began`, so an opening quote already in `out` is not counted. Returning
    // `start` leaves the whole character to the caller's count of cut bytes: "a" and ESC with
    // limit 4 stop at 1, as 1 + 6 exceeds 4.
    if (out.size() - began + piece.size() > limit) return start;
    out.append(piece);
    i = next;
  }
  return i;
}

std::string cut_mark(std::size_t bytes) { return "... [" + std::to_string(bytes) + " bytes cut]"; }

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  // The -1 becomes the largest size_t, so nothing is cut.
  escape_into(out, text, true, static_cast<std::size_t>(-1));
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false, static_cast<std::size_t>(-1));
  return out;
}

std::string outside_text(std::string_view text, std::size_t limit) {
  std::string out;
  const std::size_t taken = escape_into(out, text, false, limit);
  // The mark comes on top of `limit`, so the result can be longer than it. It counts input bytes,
  // not escaped ones.
  if (taken < text.size()) out += cut_mark(text.size() - taken);
  return out;
}

std::string quoted_outside(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t taken = escape_into(out, text, true, limit);
  out += '"';
  if (taken < text.size()) out += cut_mark(text.size() - taken);
  return out;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool ok = true;
    decode_one(bytes, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool ok = true;
    std::size_t start = i;
    char32_t c = decode_one(bytes, i, ok);
    if (ok) {
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Replaces this one unit only; the unit after an unpaired high surrogate is still read on
      // its own.
      c = REPLACEMENT;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool ok = true;
    char32_t c = decode_one(text, i, ok);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      // Fits one unit and is never a surrogate, because decode_one refuses those; invalid input
      // arrives here as U+FFFD, so `ok` needs no test.
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next round would otherwise refuse as unpaired.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string display(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return utf8_lossy(path.native());
#endif
}

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  std::u16string w = utf8_to_utf16(text);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they never match this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it. Invalid bytes count as
// non-white and are kept.
std::string_view trim(std::string_view text) {
  auto white_at = [&](std::size_t i, std::size_t& len) {
    std::size_t j = i;
    bool ok = true;
    char32_t c = decode_one(text, j, ok);
    len = j - i;
    return ok && is_white(c);
  };
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && white_at(begin, len)) begin += len;
  // Walk forward remembering where the last non-white character ended.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    bool white = white_at(i, len);
    i += len;
    // For " a b ", `begin` is 1 and `end` moves to 2, then 4, keeping the inner space. All-white
    // text leaves `end` at `begin`, giving an empty view.
    if (!white) end = i;
  }
  return text.substr(begin, end - begin);
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Drops one sign only: "+" alone is then empty, and "++1" fails on its second sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap silently. With `value` 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace kestrun
