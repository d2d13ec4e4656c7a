// Socket addresses (IPv4 or IPv6 with a port): parsing and the canonical written form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun {

struct SocketAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes; IPv6 all sixteen, in network order.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; the error is "invalid socket address syntax".
  static Result<SocketAddr> parse(std::string_view text);
  static SocketAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          std::uint16_t port);

  // The canonical form: a.b.c.d:port, or [v6]:port with the IPv6 address compressed
  // (lower-case hex, the longest run of zero groups as "::").
  std::string to_string() const;
  // The address alone, without port or brackets.
  std::string ip_string() const;
  // 0.0.0.0 or ::
  bool unspecified() const;
  // The same address with an unspecified host replaced by loopback of its family.
  SocketAddr loopback_if_unspecified() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace kestrun
