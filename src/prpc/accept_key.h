// The WebSocket handshake's accept key and the SHA-1 it is made with. SHA-1 serves only this
// check (the answer's Sec-WebSocket-Accept is not a security check, just proof of a WebSocket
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
