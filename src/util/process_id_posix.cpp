// Process id on POSIX.
#include <unistd.h>

#include "util/process_id.h"

namespace kestrun {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kestrun
