// Socket address parsing and formatting, written out by hand so both builds agree exactly.
#include "util/socket_addr.h"

#include <fmt/format.h>

namespace kestrun {

namespace {

// Turns address text into a SocketAddr and back without the system's own parsers.
// SocketAddr::parse picks the family by a leading '[' and hands the pieces to parse_v4 or parse_v6
// and then parse_port; these report plain failure, which it turns into the one SYNTAX error. On
// the way out, ip_string writes the canonical address, and to_string adds the port and, for IPv6,
// the brackets.
constexpr const char* SYNTAX = "invalid socket address syntax";

// Takes four decimal parts of at most 255 and needs the whole text used up. On failure, out may
// already be partly written.
bool parse_v4(std::string_view s, std::uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    // Up to four digits are read so that a fourth one is noticed here. A leading zero is refused
    // unless the part is just 0, so 020 fails while 0 passes.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses groups separated by ':' (an IPv4 tail allowed at the end when `tail_ok`);
// returns the number of 16-bit groups written, or -1.
int parse_groups(std::string_view s, std::uint16_t* out, int limit, bool tail_ok) {
  int count = 0;
  if (s.empty()) return 0;
  while (true) {
    if (tail_ok && count + 2 <= limit && s.find('.') != std::string_view::npos &&
        s.find(':') == std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parse_v4(s, v4)) return -1;
      out[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      out[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      return count;
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 5 && hex_value(s[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[n]));
      ++n;
    }
    if (n == 0 || n > 4 || count >= limit) return -1;
    out[count++] = static_cast<std::uint16_t>(value);
    s.remove_prefix(n);
    if (s.empty()) return count;
    if (s[0] != ':') return -1;
    s.remove_prefix(1);
    if (s.empty()) return -1;
  }
}

bool parse_v6(std::string_view s, std::uint8_t out[16]) {
  std::uint16_t groups[8] = {};
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (parse_groups(s, groups, 8, true) != 8) return false;
  } else {
    std::string_view head = s.substr(0, gap), tail = s.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return false;
    std::uint16_t h[8], t[8];
    // The head may hold at most seven groups and the tail what is left of the seven, so that "::"
    // stands for at least one zero group.
    int hn = parse_groups(head, h, 7, false);
    if (hn < 0) return false;
    int tn = parse_groups(tail, t, 7 - hn, true);
    if (tn < 0) return false;
    for (int i = 0; i < hn; ++i) groups[i] = h[i];
    // The tail is set against the end: in fe80::1:2 its two groups land at 6 and 7, and the zeros
    // before them stay.
    for (int i = 0; i < tn; ++i) groups[8 - tn + i] = t[i];
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value stays below 655360 and cannot overflow, while leading
    // zeros pass: 065535 is 65535.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return fail(SYNTAX);
    a.v6 = true;
    if (!parse_v6(text.substr(1, close - 1), a.ip.data())) return fail(SYNTAX);
    if (!parse_port(text.substr(close + 2), a.port)) return fail(SYNTAX);
    return a;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(SYNTAX);
  if (!parse_v4(text.substr(0, colon), a.ip.data())) return fail(SYNTAX);
  if (!parse_port(text.substr(colon + 1), a.port)) return fail(SYNTAX);
  return a;
}

SocketAddr SocketAddr::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                             std::uint16_t port) {
  SocketAddr s;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = port;
  return s;
}

std::string SocketAddr::ip_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip_string(), port) : fmt::format("{}:{}", ip_string(), port);
}

bool SocketAddr::unspecified() const {
  std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

SocketAddr SocketAddr::loopback_if_unspecified() const {
  if (!unspecified()) return *this;
  SocketAddr a = *this;
  if (v6) {
    a.ip[15] = 1;
  } else {
    a.ip[0] = 127;
    a.ip[3] = 1;
  }
  return a;
}

}  // namespace kestrun
