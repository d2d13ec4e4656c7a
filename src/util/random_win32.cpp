// Random bytes on Windows: BCryptGenRandom with the system's preferred generator.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "util/expected.h"
#include "util/random.h"

namespace kestrun {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) invariant_broken("system random numbers");
}

}  // namespace kestrun
