// Random bytes from the operating system, for WebSocket keys and masks.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::prpc {

// Fills the buffer; the system's generator does not fail on a working system, so a failure
// ends the process.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace kestrun::prpc
