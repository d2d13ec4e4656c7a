// The WebSocket client over a scripted stream: handshake, frames split anywhere, pings,
// protocol errors, write time-outs.
#include "prpc/websocket.h"

#include <gtest/gtest.h>

#include "testing/script_stream.h"

namespace kestrun::prpc {
namespace {

using testing::client_frames;
using testing::ScriptStream;
using testing::server_frame;
using Step = ScriptStream::Step;

// Opens a WebSocket over a scripted stream. The log is shared, so a test can read what was written
// even after the connection has dropped its stream.
struct Harness {
  std::shared_ptr<testing::StreamLog> log = std::make_shared<testing::StreamLog>();
  ScriptStream* stream = nullptr;

  Result<WebSocket> open(std::vector<Step> steps, std::size_t chunk = 4096, bool eof = false,
                         std::chrono::seconds budget = std::chrono::seconds(10)) {
    auto s = std::make_unique<ScriptStream>(std::move(steps), chunk, log, eof);
    // Borrowed: the WebSocket owns the stream, so the pointer may be used only until the
    // connection closes or goes away.
    stream = s.get();
    // Time is the log's `now`, not the real clock, so deadlines pass only as the script moves it.
    auto clock = [log = log] { return log->now; };
    return WebSocket::open(std::move(s), "127.0.0.1:9310", log->now + budget, clock);
  }
};

// Reads until a message other than Nothing arrives, at most `turns` reads.
Result<Received> read_message(WebSocket& ws, int turns = 10000) {
  // The bound ends a test whose message never comes, where a script of time-outs would otherwise
  // give Nothing again and again.
  for (int i = 0; i < turns; ++i) {
    auto r = TRY(ws.read());
    if (r.kind != Received::Kind::Nothing) return r;
  }
  return fail("no message");
}

TEST(WebSocket, RequestIsAStandardUpgrade) {
  Harness h;
  auto ws = h.open({ScriptStream::upgrade()});
  ASSERT_TRUE(ws) << ws.error();
  const std::string& req = h.log->written;
  EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:9310\r\n")) << req;
  EXPECT_NE(req.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  // No subprotocol is offered, which is why the handshake may refuse an answer that names one.
  EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), std::string::npos);
  auto at = req.find("Sec-WebSocket-Key: ");
  ASSERT_NE(at, std::string::npos);
  // 19 is the length of "Sec-WebSocket-Key: ".
  std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
  // Fifteen bytes make 20 characters; the sixteenth makes two more and the "==" tested next.
  EXPECT_EQ(key.size(), 24u);  // 16 bytes in Base64
  EXPECT_TRUE(key.ends_with("=="));
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));

  Harness again;
  ASSERT_TRUE(again.open({ScriptStream::upgrade()}));
  EXPECT_NE(again.log->written, req) << "every handshake has a fresh key";
}

TEST(WebSocket, MessagesSurviveAnySplitAndTimeOutsInsideFrames) {
  std::string big(70000, 'x');   // a 64-bit length
  std::string medium(300, 'y');  // a 16-bit length
  // Eight frames that make six results. The ping sits between the fragments of one text message,
  // so it has to come out before that message and must not disturb it.
  std::string wire =
      server_frame(Opcode::Text, "{\"a\":1}") + server_frame(Opcode::Text, "frag", false) +
      server_frame(Opcode::Ping, "p!") + server_frame(Opcode::Continuation, "ment", false) +
      server_frame(Opcode::Continuation, medium) + server_frame(Opcode::Binary, "bin") +
      server_frame(Opcode::Text, big) + server_frame(Opcode::Text, "ünï");
  // With 1 the wire is cut every 3 bytes, inside headers, lengths and multi-byte characters; with
  // 100000 a single step holds all of it.
  for (std::size_t chunk : {1, 2, 3, 7, 64, 100000}) {
    // A time-out after every piece of the wire.
    std::vector<Step> steps{ScriptStream::upgrade()};
    for (std::size_t i = 0; i < wire.size(); i += chunk * 3) {
      steps.push_back(Step{wire.substr(i, chunk * 3)});
      steps.push_back(ScriptStream::timeout());
    }
    Harness h;
    auto ws = h.open(std::move(steps), chunk);
    ASSERT_TRUE(ws) << ws.error();
    std::vector<std::pair<Received::Kind, std::string>> got;
    for (int i = 0; i < 6; ++i) {
      // At chunk 1 the 70000-byte message alone is spread over more than 23000 steps, each
      // followed by a time-out, so the default of 10000 turns would not be enough.
      auto r = read_message(*ws, 1000000);
      ASSERT_TRUE(r) << r.error();
      got.emplace_back(r->kind, r->data);
    }
    using K = Received::Kind;
    std::vector<std::pair<K, std::string>> want{
        {K::Text, "{\"a\":1}"}, {K::Ping, "p!"}, {K::Text, "fragment" + medium},
        {K::Binary, "bin"},     {K::Text, big},  {K::Text, "ünï"}};
    EXPECT_EQ(got, want) << "chunk " << chunk;
    // The pong waits in the queue until flushed, and then echoes the ping's payload.
    std::size_t before = h.log->written.size();
    ASSERT_TRUE(ws->flush());
    auto frames = client_frames(std::string_view(h.log->written).substr(before));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, Opcode::Pong);
    EXPECT_EQ(frames[0].payload, "p!");
  }
}

TEST(WebSocket, FramesRightAfterTheAnswerHeadAreKept) {
  Harness h;
  auto ws =
      h.open({ScriptStream::upgrade("X-Extra: 1\r\n"), Step{server_frame(Opcode::Text, "hi")}});
  // The extra header must not matter: names the handshake does not know are passed over.
  ASSERT_TRUE(ws) << ws.error();
  auto r = read_message(*ws);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "hi");
}

TEST(WebSocket, HandshakeFailures) {
  // Each answer gets past the checks that come before the one it is meant to fail. The wrong
  // accept value, for example, comes with "WebSocket" and "keep-alive, upgrade", which also shows
  // that case and further tokens are allowed.
  struct Case {
    std::vector<Step> steps;
    bool eof;
    const char* error;
  } cases[] = {
      {{Step{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
       false,
       "the server answered \"HTTP/1.1 200 OK\""},
      {{Step{"HTTP/1.1 1010 Nope\r\n\r\n"}}, false, "the server answered \"HTTP/1.1 1010 Nope\""},
      {{Step{"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: x\r\n\r\n"}},
       false,
       "no \"Upgrade: websocket\" in the answer"},
      {{Step{
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n"}},
       false,
       "no \"Connection: Upgrade\" in the answer"},
      {{Step{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
             "Connection: keep-alive, upgrade\r\nSec-WebSocket-Accept: "
             "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"}},
       false,
       "Sec-WebSocket-Accept does not match the key"},
      {{Step{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\n\r\n"}},
       false,
       "no Sec-WebSocket-Accept in the answer"},
      {{ScriptStream::upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n")},
       false,
       "the server chose extensions that were not offered: \"permessage-deflate\""},
      {{ScriptStream::upgrade("Sec-WebSocket-Protocol: chat\r\n")},
       false,
       "the server chose a subprotocol that was not offered: \"chat\""},
      {{ScriptStream::upgrade("no colon here\r\n")},
       false,
       "malformed header line \"no colon here\""},
      {{Step{"HTTP/1.1 101 Switching"}, ScriptStream::timeout()}, false, "read timed out"},
      {{}, false, "read timed out"},
      {{Step{"HTTP/1.1 101 Switching"}},
       true,
       "the connection closed before the upgrade was answered"},
  };
  for (auto& c : cases) {
    Harness h;
    // Pieces of 5 bytes split the blank line. In the first case it starts at byte 34, so its first
    // character ends the seventh piece and the rest comes with the eighth; the search has to step
    // back to find it.
    auto ws = h.open(c.steps, 5, c.eof);
    ASSERT_FALSE(ws) << c.error;
    EXPECT_EQ(ws.error(), c.error);
  }
}

TEST(WebSocket, HandshakeEndsAtTheDeadlineAndAtAnOverlongHead) {
  // Bytes keep coming, never a blank line: the deadline ends it.
  Harness h;
  std::vector<Step> steps{Step{"HTTP/1.1 101 Switching Protocols\r\n"}};
  for (int i = 0; i < 100; ++i) steps.push_back(Step{"X: y\r\n"});
  // Each read moves the clock by 100 ms, so after ten of them the budget of one second is used up
  // and the eleventh is not begun.
  h.log->read_cost = std::chrono::milliseconds(100);
  auto ws = h.open(steps, 1000, false, std::chrono::seconds(1));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), "no answer in time");
  EXPECT_EQ(h.log->reads, 10);

  Harness long_head;
  // In pieces of 4096 bytes, 16 reads give exactly 65536, which is still allowed; the 17th gives
  // 69632, and the check before the next read refuses it.
  auto ws2 =
      long_head.open({Step{"HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(70000, 'z')}});
  ASSERT_FALSE(ws2);
  EXPECT_EQ(ws2.error(), "the answer's header is longer than 65536 bytes");
}

TEST(WebSocket, ProtocolErrorsCloseTheConnection) {
  std::string masked = server_frame(Opcode::Text, "hi");
  // Only the mask bit is set and no mask is added: the header alone must be enough for the
  // refusal.
  masked[1] = static_cast<char>(masked[1] | 0x80);
  std::string rsv = server_frame(Opcode::Text, "hi");
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // A final text frame with the 8-byte length form and the top bit of that length set. The size is
  // given because the literal holds zero bytes. The length is over the message limit too, so the
  // expected text also shows which check comes first.
  std::string high_len("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10);
  struct Case {
    std::string wire;
    bool eof;
    const char* error;
  } cases[] = {
      {masked, false, "protocol error: masked frame from the server"},
      {rsv, false, "protocol error: reserved bits set in a frame"},
      {std::string("\x83\x00", 2), false, "protocol error: unknown opcode 3"},
      {std::string("\x09\x00", 2), false, "protocol error: fragmented control frame"},
      {server_frame(Opcode::Ping, std::string(126, 'p')), false,
       "protocol error: control frame longer than 125 bytes"},
      {server_frame(Opcode::Continuation, "x"), false,
       "protocol error: continuation frame without a message to continue"},
      {server_frame(Opcode::Text, "a", false) + server_frame(Opcode::Text, "b"), false,
       "protocol error: a new message began before the previous one ended"},
      {server_frame(Opcode::Text, "\xff\xfe"), false,
       "protocol error: text message is not valid UTF-8"},
      {server_frame(Opcode::Close, "x"), false, "protocol error: close frame of one byte"},
      {high_len, false, "protocol error: frame length with the high bit set"},
      {"\x81\x05he", true, "the connection closed without a close frame"},
  };
  for (auto& c : cases) {
    Harness h;
    auto ws = h.open({ScriptStream::upgrade(), Step{c.wire}}, 4096, c.eof);
    ASSERT_TRUE(ws);
    // In the two-frame case the first fragment gives Nothing, which is skipped, and the second
    // frame brings the error.
    auto r = read_message(*ws);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(ws->closed());
    // Once closed, every operation repeats why.
    auto again = ws->read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.error);
    // send_text must give the stored reason too and not reach for the stream, which is gone.
    auto sent = ws->send_text("x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }
}

// The limit holds for one frame (refused from its header alone, before its payload is
// buffered) and for the fragments of one message together; exactly the limit is taken.
TEST(WebSocket, MessagesLongerThanTheLimitAreRefused) {
  // Two halves of 524288 bytes make exactly the limit, so the one-byte fragment in the last case
  // is the first byte too many. The oversized single frame is cut to 10 bytes, its 2-byte start
  // and 8-byte length, so the refusal cannot depend on any payload.
  const std::size_t half = MAX_MESSAGE_BYTES / 2;
  struct Case {
    const char* what;
    std::string wire;
    std::string error;  // empty: the message arrives
  } cases[] = {
      {"a frame at the limit", server_frame(Opcode::Text, std::string(MAX_MESSAGE_BYTES, 'a')), ""},
      {"the header of a frame over it",
       server_frame(Opcode::Text, std::string(MAX_MESSAGE_BYTES + 1, 'a')).substr(0, 10),
       "protocol error: a frame of 1048577 bytes, more than the 1048576 a message may hold"},
      {"fragments at the limit",
       server_frame(Opcode::Text, std::string(half, 'a'), false) +
           server_frame(Opcode::Continuation, std::string(half, 'b')),
       ""},
      {"fragments over it",
       server_frame(Opcode::Text, std::string(half, 'a'), false) +
           server_frame(Opcode::Continuation, std::string(half, 'b'), false) +
           server_frame(Opcode::Continuation, "c"),
       "protocol error: a fragmented message longer than the 1048576 bytes a message may hold"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto ws = h.open({ScriptStream::upgrade(), Step{c.wire}}, 65536);
    ASSERT_TRUE(ws);
    auto r = read_message(*ws);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The size is enough to show that no byte was lost or added at the limit.
      EXPECT_EQ(r->data.size(), MAX_MESSAGE_BYTES);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(ws->closed());
  }
}

TEST(WebSocket, CloseFrameClosesAndCloseSendsNormalClosure) {
  Harness h;
  auto ws = h.open({ScriptStream::upgrade(), Step{server_frame(Opcode::Close, "\x03\xe8")}});
  ASSERT_TRUE(ws);
  auto r = read_message(*ws);
  ASSERT_TRUE(r);
  // A close by the peer is a result to the reader; only the calls after it fail.
  EXPECT_EQ(r->kind, Received::Kind::Close);
  EXPECT_TRUE(ws->closed());
  auto sent = ws->send_text("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the connection is closed");

  Harness polite;
  auto ws2 = polite.open({ScriptStream::upgrade()});
  ASSERT_TRUE(ws2);
  std::size_t before = polite.log->written.size();
  ws2->close();
  auto frames = client_frames(std::string_view(polite.log->written).substr(before));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, Opcode::Close);
  // 0x03E8 is 1000, most significant byte first.
  EXPECT_EQ(frames[0].payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(ws2->closed());
}

TEST(WebSocket, AWriteThatTimesOutKeepsTheRestForTheNextFlush) {
  Harness h;
  auto ws = h.open({ScriptStream::upgrade(), Step{server_frame(Opcode::Ping, "12345")},
                    Step{server_frame(Opcode::Ping, "6789")}});
  ASSERT_TRUE(ws);
  // Each ping read queues a pong and writes nothing, so both are still waiting when the flush
  // begins.
  ASSERT_TRUE(read_message(*ws));
  ASSERT_TRUE(read_message(*ws));
  // Two pongs are queued, 2 + 4 + 5 = 11 and 2 + 4 + 4 = 10 bytes, so pieces of 3 end inside a
  // frame.
  std::size_t before = h.log->written.size();
  h.stream->write_chunk = 3;
  h.stream->write_timeouts = 1;
  auto first = ws->flush();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // timed out, nothing lost
  h.stream->write_timeouts = 0;
  auto second = ws->flush();
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  // Had the second flush repeated or skipped a byte, the joined output would not parse into these
  // two payloads.
  auto frames = client_frames(std::string_view(h.log->written).substr(before));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "12345");
  EXPECT_EQ(frames[1].payload, "6789");

  // A text frame must go out whole: a time-out there is a failure.
  h.stream->write_timeouts = 1;
  auto sent = ws->send_text("{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "write timed out");
  // The connection has destroyed its stream by now, so `h.stream` must not be used after this
  // point.
  EXPECT_TRUE(ws->closed());
}

TEST(WebSocket, ClientFramesAreMaskedWithEveryLengthForm) {
  // Lengths on both sides of each change of form: 0 and 125 fit the second byte, 126 and 65535
  // take two more bytes, and 65536 takes eight.
  for (std::size_t len : {0, 125, 126, 65535, 65536}) {
    std::string payload(len, 'q');
    // A fixed mask makes the output repeatable: 'q' is 0x71, so the payload starts 0x70 0x73 0x72
    // 0x75 on the wire and has to be unmasked to match.
    std::string wire = client_frame(Opcode::Text, payload, {1, 2, 3, 4});
    auto frames = client_frames(wire);
    ASSERT_EQ(frames.size(), 1u) << len;
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_TRUE(frames[0].fin);
  }
}

}  // namespace
}  // namespace kestrun::prpc
