// TCP client sockets on POSIX: non-blocking BSD sockets, every connect, read and write waited for
// with poll(2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Waits until the socket is ready for `events` (a hang-up or an error counts: the call that
// follows reports it) or `until` has come: true when ready. Polls at least once, so what is
// ready already is seen even when `until` has passed.
IoResult<bool> wait_ready(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ms =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(from_errno(errno));
    if (n > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

IoResult<Socket> Socket::connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const auto len = static_cast<socklen_t>(native_address(addr, storage));
  int fd = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(from_errno(errno));
  Socket sock(static_cast<std::uintptr_t>(fd));

  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(from_errno(errno));
    auto ready = wait_ready(fd, POLLOUT, std::chrono::steady_clock::now() + timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(from_errno(ETIMEDOUT));
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      return std::unexpected(from_errno(errno));
    }
    if (so_error != 0) return std::unexpected(from_errno(so_error));
  }
  // The socket stays non-blocking: every read and write waits with poll first.
  return sock;
}

IoResult<std::size_t> Socket::read(std::span<char> buffer) {
  if (handle_ == CLOSED) return std::unexpected(from_errno(EBADF));
  const TimePoint until = wait_end(read_wait_);
  for (;;) {
    auto ready = wait_ready(fd_of(handle_), POLLIN, until);
    if (!ready) return std::unexpected(ready.error());
    // The text a receive time-out gave before (EAGAIN), as callers and messages know it.
    if (!*ready) return std::unexpected(from_errno(EAGAIN));
    ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(from_errno(errno));
    }
  }
}

IoResult<std::size_t> Socket::write(std::string_view data) {
  if (handle_ == CLOSED) return std::unexpected(from_errno(EBADF));
  const TimePoint until = wait_end(write_wait_);
  for (;;) {
    auto ready = wait_ready(fd_of(handle_), POLLOUT, until);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(from_errno(EAGAIN));
    // MSG_NOSIGNAL: a peer that has gone away is an error, not a SIGPIPE.
    ssize_t n = ::send(fd_of(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(from_errno(errno));
    }
  }
}

void Socket::close() {
  if (handle_ == CLOSED) return;
  ::close(fd_of(handle_));
  handle_ = CLOSED;
}

}  // namespace kestrun::prpc
