// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/", padded with "=").
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// The Base64 text of the bytes, padded to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

}  // namespace kestrun
