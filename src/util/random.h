// Random bytes from the operating system.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun {

// Fills the buffer; the system's generator does not fail on a working system, so a failure
// ends the process.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace kestrun
