// TCP client sockets on POSIX: BSD sockets with poll(2) for the connect time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "prpc/native_address.h"
#include "prpc/socket.h"
#include "util/posix_error.h"

namespace kestrun::prpc {

namespace {

// Opens a TCP connection within a time limit, then reads, writes and closes it through one
// descriptor kept in the Socket. The descriptor is non-blocking while connect waits in poll and
// blocking afterwards, so that the time-outs from set_timeouts govern recv and send. Failures go
// through from_errno, which picks the text and the kind callers branch on; EAGAIN counts as a
// time-out because a blocking recv or send gives it when its time-out runs out.
IoError from_errno(int e) {
  IoError err;
  err.text = posix_error(e);
  if (e == ECONNREFUSED) err.kind = IoError::Kind::Refused;
  if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) err.kind = IoError::Kind::TimedOut;
  return err;
}

int fd_of(std::uintptr_t handle) { return static_cast<int>(handle); }

// The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us. Zero gives a zero timeval,
// which the socket options take as no time-out at all.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

IoResult<Socket> Socket::connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const auto len = static_cast<socklen_t>(native_address(addr, storage));
  int fd = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(from_errno(errno));
  // Owned from here on, so each failed return below closes the descriptor; errno is read before
  // that close can change it.
  Socket sock(static_cast<std::uintptr_t>(fd));

  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(from_errno(errno));
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // `left` is cut to whole milliseconds, so less than 1 ms counts as expired. This also keeps
      // a negative number, which poll takes as wait forever, out of the call.
      if (left.count() <= 0) return std::unexpected(from_errno(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(from_errno(errno));
      if (n == 0) continue;  // the loop's clock check reports the time-out
      break;
    }
    // poll also wakes for a connect that failed; SO_ERROR tells the two apart and holds codes such
    // as ECONNREFUSED.
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      return std::unexpected(from_errno(errno));
    }
    if (so_error != 0) return std::unexpected(from_errno(so_error));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(from_errno(errno));
  }
  return sock;
}

IoResult<void> Socket::set_timeouts(std::chrono::milliseconds receive,
                                    std::chrono::milliseconds send) {
  timeval r = to_timeval(receive);
  timeval s = to_timeval(send);
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r)) != 0 ||
      ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &s, sizeof(s)) != 0) {
    return std::unexpected(from_errno(errno));
  }
  return {};
}

IoResult<std::size_t> Socket::read(std::span<char> buffer) {
  if (handle_ == CLOSED) return std::unexpected(from_errno(EBADF));
  for (;;) {
    ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal repeats the call, with its full time-out again.
    if (errno != EINTR) return std::unexpected(from_errno(errno));
  }
}

IoResult<std::size_t> Socket::write(std::string_view data) {
  if (handle_ == CLOSED) return std::unexpected(from_errno(EBADF));
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone away is an error, not a SIGPIPE.
    ssize_t n = ::send(fd_of(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(from_errno(errno));
  }
}

void Socket::close() {
  if (handle_ == CLOSED) return;
  ::close(fd_of(handle_));
  handle_ = CLOSED;
}

}  // namespace kestrun::prpc
