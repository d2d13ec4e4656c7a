// The RPC exchange over a scripted WebSocket: messages sent, calls answered, answers and every
// error text; describe() on a table of records.
#include "prpc/client.h"

#include <gtest/gtest.h>

#include "testing/script_stream.h"
#include "util/text.h"

namespace kestrun::prpc {
namespace {

using nlohmann::json;
using testing::client_frames;
using testing::ScriptStream;
using testing::server_frame;
using Step = ScriptStream::Step;

// The rows cover amounts that are missing, fractional, text, negative, under one unit, and at both
// ends of int64. The smallest value works because only its remainder of -8 has its sign dropped;
// negating the whole number would overflow. The last three rows show that members of the wrong
// type, and records that are no objects, turn into question marks.
TEST(Describe, Records) {
  struct Case {
    const char* record;
    const char* description;
  } cases[] = {
      {R"({"kind":"payment","txn":"A17","channel":"kasse1","amount_cents":1250})",
       "payment A17 on kasse1 12.50"},
      {R"({"kind":"payment","txn":"A17","channel":"kasse1"})", "payment A17 on kasse1"},
      {R"({"txn":"A17","channel":"kasse1","amount_cents":5})", "? A17 on kasse1 0.05"},
      {R"({"kind":"payment","txn":"A17","channel":"kasse1","amount_cents":12.5})",
       "payment A17 on kasse1"},
      {R"({"kind":"payment","txn":"A17","channel":"kasse1","amount_cents":1250.0})",
       "payment A17 on kasse1"},
      {R"({"kind":"payment","txn":"A17","channel":"kasse1","amount_cents":"1250"})",
       "payment A17 on kasse1"},
      {R"({"kind":"refund","txn":"B2","channel":"k","amount_cents":-1250})",
       "refund B2 on k -12.50"},
      {R"({"kind":"refund","txn":"B2","channel":"k","amount_cents":-5})", "refund B2 on k -0.05"},
      {R"({"kind":"refund","txn":"B2","channel":"k","amount_cents":-100})", "refund B2 on k -1.00"},
      {R"({"kind":"p","txn":"t","channel":"c","amount_cents":0})", "p t on c 0.00"},
      {R"({"kind":"p","txn":"t","channel":"c","amount_cents":9223372036854775807})",
       "p t on c 92233720368547758.07"},
      {R"({"kind":"p","txn":"t","channel":"c","amount_cents":-9223372036854775808})",
       "p t on c -92233720368547758.08"},
      {R"({"kind":"p","txn":"t","channel":"c","amount_cents":9223372036854775808})", "p t on c"},
      {R"({"kind":"p","txn":"t","channel":"c","amount_cents":18446744073709551616})", "p t on c"},
      {R"({"kind":1,"txn":null,"channel":["c"]})", "? ? on ?"},
      {R"("just text")", "? ? on ?"},
      {R"([1,2])", "? ? on ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(json::parse(c.record)), c.description) << c.record;
  }
}

// nlohmann::json keeps object keys sorted, which is why "args" precedes "id" although hello_call
// names it last. The version is written out here, so this text has to change along with VERSION.
TEST(Messages, HelloAndQueryAreCompactWithSortedKeys) {
  EXPECT_EQ(
      hello_call().dump(),
      R"({"args":{"app":{"client":"kestrun","version":"0.2.1"},"app_proto_version":"1",)"
      R"("auth":[],"capabilities":[],"limits":{"max_in_flight":8,"max_message_bytes":1048576},)"
      R"("prpc_version":0,"role":"pay.client"},"id":"h1","kind":"CALL","name":"prpc.hello"})");
  EXPECT_EQ(query_call().dump(),
            R"({"args":{"in_flight":true},"id":"q1","kind":"CALL","name":"gw.query"})");
}

// A whole text message in one server frame; the tests that need fragments call server_frame
// themselves.
std::string text(const std::string& s) { return server_frame(Opcode::Text, s); }

// Its id "g1" is the one that HELLO_REPLY must carry back.
const std::string GW_HELLO = text(R"({"kind":"CALL","id":"g1","name":"prpc.hello","args":{}})");
const std::string OK_H1 = text(R"({"kind":"OK","id":"h1","data":{}})");
const std::string HELLO_REPLY = R"({"code":35,"data":{},"id":"g1","kind":"OK"})";
// Taken from the function itself, so the exchange tests check when the hello is sent, while the
// Messages test above pins its exact text.
const std::string HELLO = hello_call().dump();
const std::string QUERY = query_call().dump();

// `records` is pasted in as raw JSON, so a test can pass a list of any shape; the two braces close
// "data" and the message.
std::string records_reply(const std::string& records) {
  return text(R"({"kind":"OK","id":"q1","data":{"records":)" + records + "}}");
}

struct ExchangeRun {
  Result<Answer> answer;
  std::vector<Frame> sent;  // the client's frames after the upgrade request
  // Shared with the scripted stream, so the written bytes, the clock and the read count can still
  // be looked at after the connection is gone.
  std::shared_ptr<testing::StreamLog> log;
};

// Plays the exchange against a script. The stream first answers the upgrade request and then
// delivers `wire` one entry per step, where an empty entry stands for a read that times out. A
// failed handshake is returned as a failed answer with no frames.
ExchangeRun run_exchange(const std::vector<std::string>& wire, std::size_t chunk = 4096) {
  auto log = std::make_shared<testing::StreamLog>();
  std::vector<Step> steps{ScriptStream::upgrade()};
  for (const auto& w : wire) steps.push_back(w.empty() ? ScriptStream::timeout() : Step{w});
  // Time is the log's `now`, not the real clock, so a test can pass through the full 10 s without
  // waiting. The lambda holds its own share of the log.
  auto clock = [log] { return log->now; };
  auto ws = WebSocket::open(std::make_unique<ScriptStream>(steps, chunk, log), "127.0.0.1:9310",
                            log->now + EXCHANGE_TIME, clock);
  if (!ws) return ExchangeRun{fail(ws.error()), {}, log};
  // What has been written so far is the upgrade request; cutting that many bytes off leaves only
  // WebSocket frames for client_frames to read.
  std::size_t request = log->written.size();
  // The exchange gets a deadline of its own, counted from the end of the handshake, whereas
  // in_flight shares one between the two.
  auto answer = exchange(*ws, log->now + EXCHANGE_TIME);
  return ExchangeRun{std::move(answer),
                     client_frames(std::string_view(log->written).substr(request)), log};
}

// Every frame that is not text is shown as "<close>", a pong too, so this suits only runs without
// pings.
std::vector<std::string> texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.opcode == Opcode::Text ? f.payload : "<close>");
  return out;
}

// The place of QUERY among the sent frames shows when both hellos were done. The call "p1" arrives
// before our hello is answered, so its reply precedes QUERY; the calls after it are answered
// behind QUERY. The replies to "x9" and "q2" and the bare [1] match no id of ours and are passed
// over. In the last case the answer to "q1" comes in two fragments with a time-out and a ping
// between them, and the pong goes out before the message is complete.
TEST(Exchange, AnswersAndTheMessagesOnTheWay) {
  using K = Answer::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> wire;
    Answer answer;
    std::vector<std::string> sent;
  } cases[] = {
      {"idle",
       {GW_HELLO, OK_H1, records_reply("[]")},
       {K::Idle, {}},
       {HELLO, HELLO_REPLY, QUERY, "<close>"}},
      {"our hello answered first",
       {OK_H1, GW_HELLO, records_reply("[]")},
       {K::Idle, {}},
       {HELLO, HELLO_REPLY, QUERY, "<close>"}},
      {"two payments",
       {GW_HELLO, OK_H1,
        records_reply(R"([{"kind":"payment","txn":"A17","channel":"kasse1","amount_cents":1250},)"
                      R"({"kind":"probe"},{"txn":"B2","channel":"kasse2"},7])")},
       {K::InFlight, {"payment A17 on kasse1 12.50", "? B2 on kasse2", "? ? on ?"}},
       {HELLO, HELLO_REPLY, QUERY, "<close>"}},
      {"probe and enquiry only",
       {GW_HELLO, OK_H1, records_reply(R"([{"kind":"probe","txn":"1"},{"kind":"enquiry"}])")},
       {K::Idle, {}},
       {HELLO, HELLO_REPLY, QUERY, "<close>"}},
      {"the gateway's calls answered on the way",
       {GW_HELLO, text(R"({"kind":"CALL","id":"p1","name":"prpc.probe"})"), OK_H1,
        text(R"({"kind":"CALL","id":2,"name":"prpc.probe","args":{}})"),
        text(R"({"kind":"CALL","id":"u1","name":"gw.reboot","args":{}})"),
        text(R"({"kind":"CALL","name":5})"), text(R"({"kind":"OK","id":"x9"})"),
        text(R"({"kind":"ERR","id":"q2"})"), text("[1]"), records_reply("[]")},
       {K::Idle, {}},
       {HELLO, HELLO_REPLY, R"({"code":35,"data":{},"id":"p1","kind":"OK"})", QUERY,
        R"({"code":35,"data":{},"id":2,"kind":"OK"})",
        R"({"code":536870928,"data":{},"id":"u1","kind":"ERR","message":"kestrun serves no gw.reboot"})",
        R"({"code":536870928,"data":{},"id":null,"kind":"ERR","message":"kestrun serves no "})",
        "<close>"}},
      {"ping, binary and fragments in the middle",
       {GW_HELLO, server_frame(Opcode::Ping, "hb"), OK_H1, server_frame(Opcode::Binary, "b"),
        server_frame(Opcode::Text, R"({"kind":"OK","id":"q1",)", false), "",
        server_frame(Opcode::Ping, "mid"),
        server_frame(Opcode::Continuation, R"("data":{"records":[]}})")},
       {K::Idle, {}},
       {HELLO, HELLO_REPLY, "<pong>", QUERY, "<pong>", "<close>"}},
  };
  for (const auto& c : cases) {
    // With 4096 and with 1 as the stream's chunk, the answers and the frames sent must be the
    // same.
    for (std::size_t chunk : {4096, 1}) {
      ExchangeRun r = run_exchange(c.wire, chunk);
      ASSERT_TRUE(r.answer) << c.name << ": " << r.answer.error();
      EXPECT_EQ(*r.answer, c.answer) << c.name;
      std::vector<std::string> sent;
      for (const auto& f : r.sent) {
        // Only the kind of a control frame is compared; a text frame is compared by its payload.
        sent.push_back(f.opcode == Opcode::Pong    ? "<pong>"
                       : f.opcode == Opcode::Close ? "<close>"
                                                   : f.payload);
      }
      EXPECT_EQ(sent, c.sent) << c.name << " chunk " << chunk;
    }
  }
}

// Each script leads to one failure, and the whole error text is compared. The refusals without the
// gateway's hello show that an ERR to "h1" ends the exchange at once. A reply to "q1" of the
// unknown kind "WHAT" fails just like an ERR, and a missing message is written as null. The parse
// errors are the JSON library's own words, so these rows depend on its wording.
TEST(Exchange, Failures) {
  struct Case {
    std::vector<std::string> wire;
    std::string error;
  } cases[] = {
      {{GW_HELLO, text(R"({"kind":"ERR","id":"h1","message":"role not allowed"})")},
       "gateway refused the hello: \"role not allowed\""},
      {{text(R"({"kind":"ERR","id":"h1"})")}, "gateway refused the hello: null"},
      {{text(R"({"kind":"ERR","id":"h1","message":{"code":3}})")},
       "gateway refused the hello: {\"code\":3}"},
      {{text(R"({"kind":"CALL","id":"b","name":"prpc.bye"})")},
       "gateway closed the stream during the handshake"},
      {{GW_HELLO, server_frame(Opcode::Close, "")},
       "gateway closed the stream during the handshake"},
      {{GW_HELLO, OK_H1, server_frame(Opcode::Close, "")},
       "gateway closed the stream before it answered"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"CALL","id":"b","name":"prpc.bye"})")},
       "gateway closed the stream before it answered"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"OK","id":"q1","data":{"count":0}})")},
       R"(gateway answered gw.query without records: {"data":{"count":0},"id":"q1","kind":"OK"})"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"OK","id":"q1","data":{"records":{}}})")},
       R"(gateway answered gw.query without records: {"data":{"records":{}},"id":"q1","kind":"OK"})"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"OK","id":"q1"})")},
       R"(gateway answered gw.query without records: {"id":"q1","kind":"OK"})"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"ERR","id":"q1","message":"busy"})")},
       "gateway answered gw.query with \"busy\""},
      {{GW_HELLO, OK_H1, text(R"({"kind":"WHAT","id":"q1"})")},
       "gateway answered gw.query with null"},
      {{GW_HELLO, text("not json {")},
       "gateway sent \"not json {\": parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {{GW_HELLO, text("{} x")},
       "gateway sent \"{} x\": parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
      {{GW_HELLO, text("\"a\nb\"")},
       "gateway sent \"\\\"a\\nb\\\"\": parse error at line 2, column 0: syntax error while "
       "parsing "
       "value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; "
       "last read: '\"a<U+000A>'"},
      {{GW_HELLO, OK_H1, server_frame(Opcode::Text, "\xc3")},
       "gateway: protocol error: text message is not valid UTF-8"},
      // Refused before the parser recurses into it.
      {{GW_HELLO, text(std::string(65, '[') + std::string(65, ']'))},
       "gateway sent \"" + std::string(65, '[') + std::string(65, ']') +
           "\": nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    ExchangeRun r = run_exchange(c.wire);
    ASSERT_FALSE(r.answer) << c.error;
    EXPECT_EQ(r.answer.error(), c.error);
    // Only the successful path says goodbye.
    for (const auto& f : r.sent) EXPECT_NE(f.opcode, Opcode::Close) << c.error;
  }
}

// Whether a text holds a control character (C0, DEL, C1 as UTF-8).
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be signed, and then every byte from 0x80 up would be
    // negative and pass for a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are the bytes C2 80 to C2 9F; from C2 A0 on the characters are
    // printable, so the second byte decides.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

// A hostile listener on the gateway's port controls every text it sends: each one reaches the
// answer or the error escaped and cut at OUTSIDE_TEXT_BYTES with the mark, however long.
TEST(Exchange, TheGatewaysTextsAreBoundedAndEscaped) {
  // A raw string, so the escapes reach the client as JSON text, and its parser turns them into
  // real ESC, BEL and U+009B characters.
  const std::string csi = R"(\u001b[2J\u001b]0;owned\u0007\u009b31m)";
  // The same characters as outside_text writes them, with the code point in braces and no leading
  // zeros.
  const std::string shown = R"(\u{1b}[2J\u{1b}]0;owned\u{7}\u{9b}31m)";
  // Below the 1048576 bytes that our hello names as the largest message.
  const std::string huge(900'000, 'x');
  ExchangeRun payments = run_exchange({GW_HELLO, OK_H1,
                                       records_reply(R"([{"kind":"sale","txn":")" + csi +
                                                     R"(","channel":"k1"},)"
                                                     R"({"kind":"sale","txn":")" +
                                                     huge + R"(","channel":"k2"}])")});
  ASSERT_TRUE(payments.answer) << payments.answer.error();
  ASSERT_EQ(payments.answer->payments.size(), 2u);
  EXPECT_EQ(payments.answer->payments[0], "sale " + shown + " on k1");
  // The line is "sale " (5 bytes), 900000 x and " on k2" (6 bytes). The first 4096 bytes are kept,
  // which is 5 + 4091, so the mark counts the other 900000 - 4091 x and the 6 bytes after them.
  EXPECT_EQ(payments.answer->payments[1], "sale " + std::string(4091, 'x') + "... [" +
                                              std::to_string(900'000 - 4091 + 6) + " bytes cut]");

  // The gateway's message is written as JSON (its own escapes for C0), then escaped and cut.
  const struct {
    std::vector<std::string> wire;
    std::string starts;
    // The limit applies to the escaped text, but the mark counts bytes from before escaping. In
    // the first case U+009B is 2 bytes and is written as 6, so 4092 of the 900036 bytes fill the
    // 4096, and 895944 are cut. In the second nothing needs escaping: 900000 and two quotes, less
    // 4096, make 895906.
    std::string ends;
  } failures[] = {
      {{GW_HELLO, text(R"({"kind":"ERR","id":"h1","message":")" + csi + huge + R"("})")},
       R"(gateway refused the hello: "\u001b[2J\u001b]0;owned\u0007\u{9b}31mxxx)",
       "... [895944 bytes cut]"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"ERR","id":"q1","message":")" + huge + R"("})")},
       "gateway answered gw.query with \"xxx",
       "... [895906 bytes cut]"},
      {{GW_HELLO, OK_H1, text(R"({"kind":"OK","id":"q1","data":")" + huge + R"("})")},
       R"(gateway answered gw.query without records: {"data":"xxx)",
       "... [895937 bytes cut]"},
      {{GW_HELLO, text("\x1b[2J" + std::string(900'000, 'y'))},
       "gateway sent \"\\u{1b}[2Jyyy",
       "\"... [895913 bytes cut]: parse error at line 1, column 1: syntax error while parsing "
       "value "
       "- invalid literal; last read: '<U+001B>'"},
  };
  for (const auto& f : failures) {
    ExchangeRun r = run_exchange(f.wire);
    ASSERT_FALSE(r.answer) << f.starts;
    const std::string& error = r.answer.error();
    EXPECT_TRUE(error.starts_with(f.starts)) << error.substr(0, 200);
    EXPECT_TRUE(error.ends_with(f.ends)) << error.substr(error.size() - 200);
    // The 200 bytes leave room for what surrounds the cut text: our own words, the mark and the
    // parser's message.
    EXPECT_LT(error.size(), OUTSIDE_TEXT_BYTES + 200) << error.substr(0, 200);
    // Start and end alone say nothing about the middle, so the whole error is searched for control
    // characters.
    EXPECT_FALSE(holds_control(error)) << error.substr(0, 200);
  }
}

// The reply to the bye is the last frame: neither a query nor a close frame follows it.
TEST(Exchange, ByeDuringTheHelloIsAnsweredFirst) {
  ExchangeRun r = run_exchange({text(R"({"kind":"CALL","id":"b7","name":"prpc.bye"})")});
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(texts(r.sent),
            (std::vector<std::string>{HELLO, R"({"code":35,"data":{},"id":"b7","kind":"OK"})"}));
}

TEST(Exchange, SilenceEndsAtTheDeadlineNotLater) {
  // Our hello is answered, the gateway's own never comes: every read times out (200 ms each).
  for (auto wire : {std::vector<std::string>{OK_H1}, std::vector<std::string>{GW_HELLO, OK_H1}}) {
    // The first script gets stuck in the handshake, the second while waiting for the answer to the
    // query; one deadline covers both loops.
    ExchangeRun r = run_exchange(wire);
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error(), "gateway: no answer in time");
    // 10 s of 200 ms reads, and not one after the deadline.
    EXPECT_EQ(r.log->reads_after_end, 50);
    // The clock starts at zero and moves only with the reads that time out: 50 of 200 ms make
    // exactly 10 s. The next turn checks the deadline before it reads, so there is no 51st read.
    EXPECT_EQ(r.log->now - TimePoint{}, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace kestrun::prpc
