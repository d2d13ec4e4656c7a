// A SocketAddr as the system's socket calls take it, for socket_posix.cpp and socket_win32.cpp:
// the two systems declare the same structures in different headers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "util/socket_addr.h"

namespace kestrun::prpc {

// Fills `storage` with the address and returns how many of its bytes the address takes.
inline int native_address(const SocketAddr& addr, sockaddr_storage& storage) {
  storage = sockaddr_storage{};
  if (addr.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    std::memcpy(&sa->sin6_addr, addr.ip.data(), 16);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(addr.port);
  std::memcpy(&sa->sin_addr, addr.ip.data(), 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

}  // namespace kestrun::prpc
