// The TCP socket's waits over loopback, against a peer played on a thread with the system's own
// socket calls: a peer that sends nothing, one that sends late within the wait, one that sends in
// pieces, the deadline cutting a wait short, a peer that leaves, and one that never reads. Each
// read and write waits with select/poll and never with a receive time-out, so a wait that ends
// empty leaves the socket usable: every case reads on after it.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "prpc/socket.h"

namespace kestrun::prpc {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

#ifdef _WIN32
using Native = SOCKET;
constexpr Native NO_SOCKET = INVALID_SOCKET;
void close_native(Native s) { ::closesocket(s); }
#else
using Native = int;
constexpr Native NO_SOCKET = -1;
void close_native(Native s) { ::close(s); }
#endif

// Sends all of `bytes` on a blocking socket of the peer's.
void send_all(Native s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A peer on 127.0.0.1: it accepts one connection (waiting at most 10 s for it) on a thread of its
// own, plays `script` on it and closes it.
class Peer {
 public:
  explicit Peer(std::function<void(Native)> script) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      if (!incoming()) return;
      Native conn = ::accept(listener_, nullptr, nullptr);
      if (conn == NO_SOCKET) return;
      script(conn);
      close_native(conn);
    });
  }
  ~Peer() {
    thread_.join();
    close_native(listener_);
  }
  SocketAddr addr() const { return SocketAddr::v4_of(127, 0, 0, 1, port_); }

 private:
  bool incoming() {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener_, &set);
    timeval tv{10, 0};
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
#endif
  }

  Native listener_ = NO_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

IoResult<Socket> connect_to(const Peer& peer) { return Socket::connect(peer.addr(), 5s); }

// Everything the socket reads until the peer closes, each read waiting at most 2 s.
std::string rest_of(Socket& sock) {
  std::string got;
  char buffer[256];
  for (;;) {
    auto n = sock.read(buffer);
    if (!n || *n == 0) return got;
    got.append(buffer, *n);
  }
}

TEST(SocketWait, APeerThatSendsNothingTimesOutAndTheSocketReadsOnAfterwards) {
  Peer peer([](Native s) {
    std::this_thread::sleep_for(700ms);
    send_all(s, "late");
  });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(300ms, 2s);
  char buffer[64];
  const auto start = SteadyClock::now();
  auto first = sock->read(buffer);
  const double waited = ms_since(start);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoError::Kind::TimedOut) << first.error().text;
  EXPECT_GE(waited, 250) << "the wait ended before its time";
  EXPECT_LT(waited, 1500) << "the wait outlasted its time";
  // The empty wait left the socket as it was: what comes next is read.
  sock->set_waits(2s, 2s);
  EXPECT_EQ(rest_of(*sock), "late");
}

TEST(SocketWait, APeerThatSendsLateWithinTheWaitIsReadWhenItSends) {
  Peer peer([](Native s) {
    std::this_thread::sleep_for(400ms);
    send_all(s, "answer");
  });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(5s, 2s);
  char buffer[64];
  const auto start = SteadyClock::now();
  auto n = sock->read(buffer);
  const double waited = ms_since(start);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(std::string(buffer, *n), "answer");
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 3000) << "the read waited on after the data came";
}

TEST(SocketWait, APeerThatSendsInPiecesIsReadPieceByPiece) {
  Peer peer([](Native s) {
    for (std::string_view piece : {"hel", "lo, ", "gateway"}) {
      send_all(s, piece);
      std::this_thread::sleep_for(150ms);
    }
  });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(2s, 2s);
  char buffer[64];
  auto first = sock->read(buffer);
  ASSERT_TRUE(first) << first.error().text;
  // A read hands over what has come, without waiting for the rest.
  EXPECT_EQ(std::string(buffer, *first), "hel");
  EXPECT_EQ(rest_of(*sock), "lo, gateway");
}

TEST(SocketWait, TheDeadlineEndsAWaitAndWhatIsThereIsStillRead) {
  Peer peer([](Native s) {
    std::this_thread::sleep_for(2500ms);
    send_all(s, "x");
    std::this_thread::sleep_for(300ms);
  });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(10s, 10s, SteadyClock::now() + 300ms);
  char buffer[8];
  const auto start = SteadyClock::now();
  auto first = sock->read(buffer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoError::Kind::TimedOut);
  EXPECT_LT(ms_since(start), 2000) << "the wait went past the deadline";
  // Past the deadline a read no longer waits, but takes what has come.
  std::this_thread::sleep_until(start + 3s);
  auto late = sock->read(buffer);
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(std::string(buffer, *late), "x");
}

TEST(SocketWait, APeerThatLeavesEndsTheStream) {
  Peer peer([](Native s) { send_all(s, "bye"); });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(2s, 2s);
  EXPECT_EQ(rest_of(*sock), "bye");
  char buffer[8];
  auto after = sock->read(buffer);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

TEST(SocketWait, WritesToAPeerThatNeverReadsTimeOutOnceTheBuffersAreFull) {
  Peer peer([](Native) { std::this_thread::sleep_for(3s); });
  auto sock = connect_to(peer);
  ASSERT_TRUE(sock) << sock.error().text;
  sock->set_waits(2s, 200ms);
  const std::string chunk(65536, 'w');
  std::size_t written = 0;
  IoResult<std::size_t> n = 0;
  // The system's buffers take a few megabytes at most.
  while (written < (std::size_t{256} << 20) && (n = sock->write(chunk))) written += *n;
  ASSERT_FALSE(n) << written << " bytes written and no wait ended";
  EXPECT_EQ(n.error().kind, IoError::Kind::TimedOut) << n.error().text;
  EXPECT_GT(written, 0u);
}

TEST(SocketWait, NothingListeningIsRefused) {
  std::uint16_t port = 0;
  {
    Peer peer([](Native) {});
    port = peer.addr().port;
    ASSERT_TRUE(connect_to(peer));
  }
  auto sock = Socket::connect(SocketAddr::v4_of(127, 0, 0, 1, port), 5s);
  ASSERT_FALSE(sock);
  EXPECT_EQ(sock.error().kind, IoError::Kind::Refused) << sock.error().text;
}

}  // namespace
}  // namespace kestrun::prpc
