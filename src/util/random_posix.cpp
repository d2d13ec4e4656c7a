// Random bytes on POSIX: getrandom(2).
#include <sys/random.h>

#include <cerrno>

#include "util/expected.h"
#include "util/random.h"

namespace kestrun {

// Loops because getrandom may return fewer bytes than asked; a call interrupted by a signal is
// repeated, while any other failure goes to invariant_broken.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) invariant_broken("system random numbers");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrun
