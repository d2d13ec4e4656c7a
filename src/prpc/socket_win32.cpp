// TCP client sockets on Windows: non-blocking Winsock 2 sockets, every connect, read and write
// waited for with select().
#include <fmt/format.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "prpc/native_address.h"
#include "prpc/socket.h"
#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun::prpc {

namespace {

// Connects, reads, writes and closes a TCP socket through Winsock, with the handle kept in the
// Socket. connect starts Winsock first, makes the socket non-blocking, waits in select until the
// attempt ends or time runs out, and makes it blocking again for the later recv and send calls.
// Error codes pass through from_code, which picks the text and the kind callers branch on.
IoError from_code(int code) {
  IoError err;
  err.text = windows_error(static_cast<std::uint32_t>(code));
  if (code == WSAECONNREFUSED) err.kind = IoError::Kind::Refused;
  if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) err.kind = IoError::Kind::TimedOut;
  return err;
}

IoError last_error() { return from_code(WSAGetLastError()); }

// Winsock is started once per process and left running until the process ends.
IoResult<void> start_winsock() {
  // WSAStartup returns its error code itself. The result is kept, so a failed start is reported
  // again by each later connect without another try.
  static int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return std::unexpected(from_code(started));
  return {};
}

SOCKET as_socket(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

// What select waits for: data (or the end, or a failure) to read, room to write, or the outcome
// of a connect (writable when connected, failed when refused).
enum class Ready { Read, Write, Connect };

// Waits until the socket is ready or `until` has come: true when ready. Selects at least once,
// so what is ready already is seen even when `until` has passed.
IoResult<bool> wait_ready(SOCKET s, Ready what, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const long long ms = left.count() <= 0 ? 0 : std::min<long long>(left.count(), 60000);
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (what == Ready::Read) FD_SET(s, &readable);
    if (what != Ready::Read) FD_SET(s, &writable);
    if (what == Ready::Connect) FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    const int n = ::select(0, what == Ready::Read ? &readable : nullptr,
                           what != Ready::Read ? &writable : nullptr,
                           what == Ready::Connect ? &failed : nullptr, &tv);
    if (n == SOCKET_ERROR) return std::unexpected(last_error());
    if (n > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

IoResult<Socket> Socket::connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  if (auto ok = start_winsock(); !ok) return std::unexpected(ok.error());
  sockaddr_storage storage;
  const int len = native_address(addr, storage);
  SOCKET s = ::WSASocketW(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  Socket sock(static_cast<std::uintptr_t>(s));

  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::unexpected(last_error());
  if (::connect(s, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    auto ready = wait_ready(s, Ready::Connect, std::chrono::steady_clock::now() + timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(from_code(WSAETIMEDOUT));
    int so_error = 0;
    int so_len = sizeof(so_error);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
      return std::unexpected(last_error());
    }
    if (so_error != 0) return std::unexpected(from_code(so_error));
  }
  // The socket stays non-blocking: every read and write waits with select first.
  return sock;
}

IoResult<std::size_t> Socket::read(std::span<char> buffer) {
  if (handle_ == CLOSED) return std::unexpected(from_code(WSAENOTSOCK));
  const TimePoint until = wait_end(read_wait_);
  int want = static_cast<int>(buffer.size() < (1u << 30) ? buffer.size() : (1u << 30));
  for (;;) {
    auto ready = wait_ready(as_socket(handle_), Ready::Read, until);
    if (!ready) return std::unexpected(ready.error());
    // The text of a receive time-out (WSAETIMEDOUT), as callers and messages know it.
    if (!*ready) return std::unexpected(from_code(WSAETIMEDOUT));
    int n = ::recv(as_socket(handle_), buffer.data(), want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
  }
}

IoResult<std::size_t> Socket::write(std::string_view data) {
  if (handle_ == CLOSED) return std::unexpected(from_code(WSAENOTSOCK));
  const TimePoint until = wait_end(write_wait_);
  int want = static_cast<int>(data.size() < (1u << 30) ? data.size() : (1u << 30));
  for (;;) {
    auto ready = wait_ready(as_socket(handle_), Ready::Write, until);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(from_code(WSAETIMEDOUT));
    int n = ::send(as_socket(handle_), data.data(), want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
  }
}

void Socket::close() {
  if (handle_ == CLOSED) return;
  ::closesocket(as_socket(handle_));
  handle_ = CLOSED;
}

}  // namespace kestrun::prpc
