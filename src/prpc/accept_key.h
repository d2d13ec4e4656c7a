// The WebSocket handshake's key check: SHA-1, only as far as the handshake needs
// them (the answer's Sec-WebSocket-Accept is not a security check, just proof of a WebSocket
// server).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrun::prpc {

std::array<std::uint8_t, 20> sha1(std::string_view data);

// What a server must answer in Sec-WebSocket-Accept to the request's Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

}  // namespace kestrun::prpc
