// Process id on Windows.
#include <windows.h>

#include "util/process_id.h"

namespace kestrun {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace kestrun
