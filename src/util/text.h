// Text helpers shared by every module: the quoted form, UTF-8 checks and conversions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun {

// The quoted form used in messages: the text between double quotes, with '"' and '\' escaped
// and control characters written as \t, \n, \r or \u{hex}.
std::string quoted_form(std::string_view text);

// A text as a line the tool prints or stores may hold it: invalid UTF-8 replaced by U+FFFD and
// every control character (C0, DEL and C1: U+009B starts a control sequence on some terminals)
// written as the quoted form writes it; every other character, '"' and '\' included, as it is.
// What it returns holds no control character, so applying it again changes nothing.
std::string escape_controls(std::string_view text);

// The most of one text from outside (a gateway's, a server's, a child's output) that a message
// keeps: the rest is left out behind a mark that says how many bytes were cut.
inline constexpr std::size_t OUTSIDE_TEXT_BYTES = 4096;

// A text from outside as a message holds it: escape_controls of it, cut where that reaches
// `limit` bytes (never inside a character or an escape) and then marked "... [{n} bytes cut]"
// with the bytes of `text` left out.
std::string outside_text(std::string_view text, std::size_t limit = OUTSIDE_TEXT_BYTES);

// The quoted form of a text from outside, cut as outside_text cuts it, the mark after the
// closing quote.
std::string quoted_outside(std::string_view text, std::size_t limit = OUTSIDE_TEXT_BYTES);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path shown in a message: its text as UTF-8, unpaired UTF-16 surrogates replaced.
std::string display(const std::filesystem::path& path);

// A path made from UTF-8 text (on Windows the text becomes UTF-16).
std::filesystem::path path_from_utf8(std::string_view text);

// UTF-16 to UTF-8 and back; unpaired surrogates or invalid bytes become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// Whether UTF-16 text has no unpaired surrogate.
bool valid_utf16(std::u16string_view text);

// ASCII-only lower case; other bytes pass unchanged.
std::string ascii_lower(std::string_view text);

// Leading and trailing white space removed (ASCII and Unicode white space, as a user means it).
std::string_view trim(std::string_view text);

// Case-insensitive equality for ASCII letters only.
bool ascii_iequal(std::string_view a, std::string_view b);

// Unsigned decimal with an optional leading '+', fitting 64 bits; the error is the reason text
// used after "--zvt-password: ".
Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace kestrun
