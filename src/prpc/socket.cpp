// The portable half of the TCP client socket: its waits.
#include "prpc/socket.h"

namespace kestrun::prpc {

void Socket::set_waits(std::chrono::milliseconds read, std::chrono::milliseconds write,
                       TimePoint deadline) {
  read_wait_ = read;
  write_wait_ = write;
  deadline_ = deadline;
}

Socket::TimePoint Socket::wait_end(std::chrono::milliseconds wait) const {
  const TimePoint now = std::chrono::steady_clock::now();
  // Compared before adding: a deadline of TimePoint::max() must not overflow.
  if (deadline_ - now <= wait) return deadline_;
  return now + wait;
}

}  // namespace kestrun::prpc
