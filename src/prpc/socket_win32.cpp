// TCP client sockets on Windows: Winsock 2, with select() for the connect time-out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include <fmt/format.h>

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

}  // namespace

IoResult<Socket> Socket::connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  if (auto ok = start_winsock(); !ok) return std::unexpected(ok.error());
  sockaddr_storage storage;
  const int len = native_address(addr, storage);
  SOCKET s = ::WSASocketW(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  // From here the Socket owns the handle, and each failed return closes it after the error code
  // has been read.
  Socket sock(static_cast<std::uintptr_t>(s));

  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::unexpected(last_error());
  if (::connect(s, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // WSAEWOULDBLOCK is Winsock's sign that a non-blocking connect is under way; other codes are
    // final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(from_code(WSAETIMEDOUT));
      // select overwrites the sets with its result, so they are filled anew on each pass.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      // Winsock reports a failed connect in this set, not as writable; without it a refusal would
      // show up only as a time-out.
      FD_SET(s, &failed);
      timeval tv{};
      // 2500 ms left becomes 2 s and 500000 us.
      tv.tv_sec = static_cast<long>(left.count() / 1000);
      tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
      int n = ::select(0, nullptr, &writable, &failed, &tv);
      if (n == SOCKET_ERROR) return std::unexpected(last_error());
      // Zero means nothing happened yet; the clock check at the top then ends the wait.
      if (n > 0) break;
    }
    int so_error = 0;
    int so_len = sizeof(so_error);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
      return std::unexpected(last_error());
    }
    if (so_error != 0) return std::unexpected(from_code(so_error));
  }
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return std::unexpected(last_error());
  return sock;
}

IoResult<void> Socket::set_timeouts(std::chrono::milliseconds receive,
                                    std::chrono::milliseconds send) {
  // Winsock takes the time-outs as a DWORD of milliseconds.
  DWORD r = static_cast<DWORD>(receive.count());
  DWORD w = static_cast<DWORD>(send.count());
  if (::setsockopt(as_socket(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r),
                   sizeof(r)) != 0 ||
      ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w),
                   sizeof(w)) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<std::size_t> Socket::read(std::span<char> buffer) {
  if (handle_ == CLOSED) return std::unexpected(from_code(WSAENOTSOCK));
  // recv takes an int, so one request is capped at 1073741824 bytes; Stream allows a read to
  // return less than the buffer holds.
  int want = static_cast<int>(buffer.size() < (1u << 30) ? buffer.size() : (1u << 30));
  int n = ::recv(as_socket(handle_), buffer.data(), want, 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> Socket::write(std::string_view data) {
  if (handle_ == CLOSED) return std::unexpected(from_code(WSAENOTSOCK));
  // The same cap as in read; the returned count tells the caller how much is left to send.
  int want = static_cast<int>(data.size() < (1u << 30) ? data.size() : (1u << 30));
  int n = ::send(as_socket(handle_), data.data(), want, 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

void Socket::close() {
  if (handle_ == CLOSED) return;
  ::closesocket(as_socket(handle_));
  handle_ = CLOSED;
}

}  // namespace kestrun::prpc
