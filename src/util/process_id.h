// The id of the running process.
#pragma once

#include <cstdint>

namespace kestrun {

std::uint32_t current_process_id();

}  // namespace kestrun
