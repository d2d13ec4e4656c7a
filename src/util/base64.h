// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/", padded with "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

// The Base64 text of the bytes, padded to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The bytes of a padded Base64 text; nothing for any other text (a length that is not a multiple
// of four, a character outside the alphabet, padding anywhere but at the end, or bits left over
// in the last group, so that every byte string has exactly one text).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrun
