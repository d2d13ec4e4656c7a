// Socket address syntax and canonical form.
#include "util/socket_addr.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

// Checks SocketAddr by parsing texts and comparing what it writes back, so the accepted cases
// cover parse and to_string together. Rejected texts must all give the same error, and the
// loopback cases must keep their port.
TEST(SocketAddr, ParsesAndWritesCanonically) {
  // With two zero runs of equal length the first is shortened, and a single zero group stays as 0.
  // A port may have leading zeros.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.20.123:20007", "192.168.20.123:20007"},
      {"0.0.0.0:9400", "0.0.0.0:9400"},
      {"127.0.0.1:065535", "127.0.0.1:65535"},
      {"[::1]:9310", "[::1]:9310"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
      {"[1:0:2:3:4:5:6:7]:80", "[1:0:2:3:4:5:6:7]:80"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      {"[fe80::1:2]:5", "[fe80::1:2]:5"},
  };
  for (auto [in, out] : cases) {
    auto a = SocketAddr::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out) << in;
  }
}

TEST(SocketAddr, RejectsWhatIsNotAnAddressAndPort) {
  // Port 65536 is one past what 16 bits hold, and unlike the port, an IPv4 part such as 020 may
  // not start with a zero.
  for (const char* bad :
       {"", "192.168.20.123", "192.168.20.123:", "192.168.20.123:65536", "192.168.020.1:80",
        "256.1.1.1:80", "1.2.3:80", "host:80", "::1:80", "[::1]", "[::1]80", "[1::2::3]:80",
        "[12345::]:80", " 1.2.3.4:80", "1.2.3.4:+80", "1.2.3.4:-1", "[1:2:3:4:5:6:7:8:9]:1"}) {
    auto a = SocketAddr::parse(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error(), "invalid socket address syntax");
  }
}

TEST(SocketAddr, UnspecifiedHostsBecomeLoopback) {
  EXPECT_EQ(SocketAddr::parse("0.0.0.0:9400")->loopback_if_unspecified().to_string(),
            "127.0.0.1:9400");
  EXPECT_EQ(SocketAddr::parse("[::]:9400")->loopback_if_unspecified().to_string(), "[::1]:9400");
  // A host that is already specified comes back unchanged.
  EXPECT_EQ(SocketAddr::parse("10.1.1.1:1")->loopback_if_unspecified().to_string(), "10.1.1.1:1");
}

}  // namespace
}  // namespace kestrun
