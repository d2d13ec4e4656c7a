// The download rate cap over one-second windows.
#include "fetch/rate_cap.h"

#include <algorithm>

#include "util/expected.h"

namespace kestrun::fetch {

RateCap::RateCap(Clock& clock, std::uint64_t bytes_per_second)
    : clock_(clock), rate_(bytes_per_second) {
  if (rate_ == 0) invariant_broken("a rate cap allows some bytes");
}

void RateCap::take(std::uint64_t bytes) {
  using std::chrono::seconds;
  const auto now = clock_.monotonic();
  // A window that ended without being filled starts afresh: an idle pause earns no burst.
  if (!started_ || now - window_ >= seconds(1)) {
    started_ = true;
    window_ = now;
    used_ = 0;
  }
  used_ += bytes;
  while (used_ > rate_) {
    const auto end = window_ + seconds(1);
    const auto at = clock_.monotonic();
    if (at < end) {
      clock_.sleep(std::chrono::ceil<std::chrono::milliseconds>(end - at));
    }
    window_ = end;
    used_ -= rate_;
  }
}

std::size_t RateCap::piece_size() const {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_, 4096, 65536));
}

}  // namespace kestrun::fetch
