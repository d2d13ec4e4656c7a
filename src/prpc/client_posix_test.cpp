// in_flight over real loopback sockets against a gateway played by an independent WebSocket
// implementation (tests/e2e/gateway_server.py, Python's websockets), one process per case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "prpc/client.h"

namespace kestrun::prpc {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A gateway scenario in its own Python process; the port it listens on and, at the end, what
// the client sent it.
class Gateway {
 public:
  // Waits until the script prints its first line, whose text from the sixth character on is the
  // port, so the port is known once the object exists. If the pipe does not open or ends without a
  // line, the port stays 0.
  explicit Gateway(const std::string& scenario) {
    std::string cmd =
        "/usr/bin/python3 " KESTRUN_SOURCE_DIR "/tests/e2e/gateway_server.py " + scenario;
    pipe_ = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (pipe_ != nullptr && fgets(line, sizeof line, pipe_) != nullptr) {
      port_ = static_cast<std::uint16_t>(std::stoi(std::string(line).substr(5)));
    }
  }
  ~Gateway() {
    if (pipe_ == nullptr) return;
    (void)session();  // the gateway writes its record before it ends
    // Waits for the Python process to end, so no case leaves one running behind the next.
    pclose(pipe_);
  }
  SocketAddr addr() const { return SocketAddr::v4_of(127, 0, 0, 1, port_); }
  // The gateway's record of the one session: {"received": [...], "events": [...]}.
  json session() {
    // Reads to the end of the pipe and so blocks until the script closes its output; call it only
    // after in_flight has returned. The output can be read once: a later call, such as the
    // destructor's, finds nothing, and the parse, told not to throw, yields a discarded value.
    std::string out;
    if (pipe_ == nullptr) return json();
    // A line longer than the buffer arrives in pieces, which are joined in `out`.
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe_) != nullptr) out += buf;
    return json::parse(out, nullptr, false);
  }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(InFlight, AnswersOverLoopback) {
  using K = Answer::Kind;
  std::vector<std::string> two{"payment A17 on kasse1 12.50", "refund B2 on kasse2"};
  struct Case {
    const char* scenario;
    Answer answer;
  } cases[] = {
      {"idle", {K::Idle, {}}},          {"in_flight", {K::InFlight, two}},
      {"probe_enquiry", {K::Idle, {}}}, {"ping", {K::InFlight, two}},
      {"trickle", {K::InFlight, two}},
  };
  for (const auto& c : cases) {
    Gateway gw(c.scenario);
    auto answer = in_flight(gw.addr());
    ASSERT_TRUE(answer) << c.scenario << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.scenario;
    json session = gw.session();
    const json& received = session["received"];
    // At least three messages make the first, the second and the last one distinct: our hello, the
    // reply to the gateway's hello, the query.
    ASSERT_GE(received.size(), 3u) << session.dump();
    EXPECT_EQ(received[0], hello_call());
    EXPECT_EQ(received[1], json::parse(R"({"code":35,"data":{},"id":"g1","kind":"OK"})"));
    // The query comes last because the gateway makes no calls after it in these scenarios; the
    // "probes" scenario below has replies after it.
    EXPECT_EQ(received.back(), query_call());
    if (std::string(c.scenario) == "ping") {
      EXPECT_EQ(session["events"][0], "pong");
    }
    if (std::string(c.scenario) == "trickle") {
      EXPECT_EQ(session["events"][0], "pong mid");
    }
  }
}

TEST(InFlight, TheGatewaysCallsAreAnsweredWithTheirOwnIds) {
  Gateway gw("probes");
  auto answer = in_flight(gw.addr());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, Answer::Kind::InFlight);
  // Copied out of the temporary that session returns, which is gone after this statement.
  json received = gw.session()["received"];
  ASSERT_EQ(received.size(), 6u) << received.dump();
  EXPECT_EQ(received[3], json::parse(R"({"code":35,"data":{},"id":"p1","kind":"OK"})"));
  // The numeric id 2 must come back as a number, not as "2".
  EXPECT_EQ(received[4], json::parse(R"({"code":35,"data":{},"id":2,"kind":"OK"})"));
  // A call that is not served gets an ERR reply but does not end the exchange: the answer above is
  // still InFlight.
  EXPECT_EQ(received[5], json::parse(R"({"code":536870928,"data":{},"id":"u1","kind":"ERR",)"
                                     R"("message":"kestrun serves no gw.reboot"})"));
}

TEST(InFlight, FailuresOverLoopback) {
  struct Case {
    const char* scenario;
    std::string error;  // after "{addr}" is replaced
  } cases[] = {
      {"hello_refused", "gateway refused the hello: \"role pay.client not allowed\""},
      {"bye_in_hello", "gateway closed the stream during the handshake"},
      {"no_records",
       R"(gateway answered gw.query without records: {"data":{"count":0},"id":"q1","kind":"OK"})"},
      {"query_err", "gateway answered gw.query with \"busy\""},
      {"not_json",
       "gateway sent \"not json {\": parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {"silent",
       "gateway at {addr}: websocket handshake: Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    Gateway gw(c.scenario);
    auto start = Clock::now();
    auto answer = in_flight(gw.addr());
    ASSERT_FALSE(answer) << c.scenario;
    std::string want = c.error;
    // The port is known only once the gateway runs, so the address is filled in here; 6 is the
    // length of "{addr}".
    if (auto at = want.find("{addr}"); at != std::string::npos) {
      want.replace(at, 6, gw.addr().to_string());
    }
    EXPECT_EQ(answer.error(), want) << c.scenario;
    // Far below the 10 s of the exchange: these failures are reported when they happen. Even
    // "silent" ends at a handshake read that found no data, not at the deadline.
    EXPECT_LT(seconds_since(start), 3.0) << c.scenario;
  }
}

TEST(InFlight, NothingListeningIsNoGatewayAtOnce) {
  // A port that was just free: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // The port stays 0 from the zeroed struct, so bind picks a free one, which getsockname then
  // reads back.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  auto start = Clock::now();
  auto answer = in_flight(SocketAddr::v4_of(127, 0, 0, 1, ntohs(sa.sin_port)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Answer{Answer::Kind::NoGateway, {}}));
  // A refused connection is reported at once and must not use up the 10 s connect time-out.
  EXPECT_LT(seconds_since(start), 1.0);
  // IPv6 loopback as well.
  auto v6 = SocketAddr::parse("[::1]:" + std::to_string(ntohs(sa.sin_port)));
  ASSERT_TRUE(v6);
  auto answer6 = in_flight(*v6);
  ASSERT_TRUE(answer6) << answer6.error();
  EXPECT_EQ(answer6->kind, Answer::Kind::NoGateway);
}

TEST(InFlight, AGatewayThatNeverSaysHelloRunsIntoTheDeadline) {
  Gateway gw("no_hello");
  // Started after the constructor, so the start-up of Python is not counted.
  auto start = Clock::now();
  auto answer = in_flight(gw.addr());
  double took = seconds_since(start);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "gateway: no answer in time");
  // The lower bound shows that the wait lasted the whole exchange time; the upper one, that the
  // last wait did not run far beyond it.
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 11.0);
}

}  // namespace
}  // namespace kestrun::prpc
