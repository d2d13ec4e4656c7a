// The gateway RPC exchange: hello, query, answer.
#include "prpc/client.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "prpc/socket.h"
#include "util/json_reader.h"
#include "util/text.h"
#include "util/version.h"

namespace kestrun::prpc {

using nlohmann::json;

namespace {

constexpr std::int64_t CODE_OK = 35;
constexpr std::int64_t CODE_NOT_SERVED = 536870928;

// A member of an object, or nullptr when the value is no object or lacks it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer aims into `value`, so it holds only while that value lives and is not changed.
  return it == value.end() ? nullptr : &*it;
}

// False for a missing member and for one that is no string: the type is checked first because
// get_ref throws on a mismatch.
bool member_is(const json& value, const char* key, std::string_view text) {
  const json* m = member(value, key);
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == text;
}

// With the `replace` handler a string that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes, where the default handler would throw.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member written as JSON: a string in double quotes, a missing member as null; the gateway's
// words, so bounded and escaped (outside_text).
std::string member_json(const json& value, const char* key) {
  const json* m = member(value, key);
  return m == nullptr ? "null" : outside_text(compact(*m));
}

std::string text_or_unknown(const json& record, const char* key) {
  const json* m = member(record, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "?";
}

// The JSON reader's message without its exception-class prefix ("[json.exception...] ").
std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    // Skips past "] ", so "[json.exception.parse_error.101] parse error at ..." starts at "parse
    // error"; a text without that mark is kept whole.
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Only the two named kinds are left out. A record with no kind, or one that is no object at all
// (such as 7), counts as a payment, so an unfamiliar record leads to InFlight and not to Idle.
bool is_payment(const json& record) {
  return !(member_is(record, "kind", "probe") || member_is(record, "kind", "enquiry"));
}

}  // namespace

// The id "h1" is what exchange looks for in the reply, so the two must change together; the same
// goes for "q1" in query_call.
json hello_call() {
  return json{
      {"kind", "CALL"},
      {"id", "h1"},
      {"name", "prpc.hello"},
      {"args",
       {{"app", {{"client", "kestrun"}, {"version", std::string(VERSION)}}},
        {"app_proto_version", "1"},
        {"auth", json::array()},
        {"capabilities", json::array()},
        {"limits", {{"max_in_flight", 8}, {"max_message_bytes", 1048576}}},
        {"prpc_version", 0},
        {"role", "pay.client"}}},
  };
}

json query_call() {
  return json{
      {"kind", "CALL"}, {"id", "q1"}, {"name", "gw.query"}, {"args", {{"in_flight", true}}}};
}

Result<void> send(WebSocket& conn, const json& value) {
  auto sent = conn.send_text(compact(value));
  if (!sent) return fail(fmt::format("gateway: {}", sent.error()));
  return {};
}

Result<std::optional<json>> next(WebSocket& conn, TimePoint deadline) {
  for (;;) {
    // Checked on each turn, so a gateway that keeps sending pings or calls cannot stretch the wait
    // past the deadline.
    if (conn.now() >= deadline) return fail("gateway: no answer in time");
    if (conn.closed()) return fail(fmt::format("gateway: {}", conn.closed_reason()));
    // A flush that timed out is tried again next turn.
    if (auto flushed = conn.flush(); !flushed) {
      return fail(fmt::format("gateway: {}", flushed.error()));
    }
    auto got = conn.read();
    if (!got) return fail(fmt::format("gateway: {}", got.error()));
    if (got->kind == Received::Kind::Close) return std::nullopt;
    // Pings, binary messages and reads that ran out of time all end here and start another turn.
    if (got->kind != Received::Kind::Text) continue;

    // Depth is measured on the raw text, before the parser sees it: 65 nested arrays are refused,
    // as the limit is 64 levels.
    if (too_deep_at(got->data) != std::string_view::npos) {
      return fail(fmt::format("gateway sent {}: {}", quoted_outside(got->data), too_deep_reason()));
    }
    json value;
    try {
      value = json::parse(got->data);
    } catch (const json::exception& e) {
      return fail(fmt::format("gateway sent {}: {}", quoted_outside(got->data),
                              outside_text(reader_message(e))));
    }
    // Everything but a call goes to the caller, even a value that is no object, such as [1];
    // exchange sorts these out by id.
    if (!member_is(value, "kind", "CALL")) return value;

    const json* name = member(value, "name");
    // A name that is missing or no string becomes the empty text, which is not served and so gets
    // an ERR reply.
    std::string name_text = name != nullptr && name->is_string() ? name->get<std::string>() : "";
    const json* id = member(value, "id");
    bool served = name_text == "prpc.hello" || name_text == "prpc.probe" || name_text == "prpc.bye";
    // The id goes back with the type it came in, so 2 stays a number; a call without one is
    // answered with null.
    json reply = {
        {"code", served ? CODE_OK : CODE_NOT_SERVED},
        {"data", json::object()},
        {"id", id != nullptr ? *id : json(nullptr)},
        {"kind", served ? "OK" : "ERR"},
    };
    if (!served) reply["message"] = fmt::format("kestrun serves no {}", name_text);
    // The reply goes out before the name is acted on, so a "prpc.bye" is still answered before the
    // stream counts as closed.
    TRY(send(conn, reply));
    if (name_text == "prpc.bye") return std::nullopt;
    if (name_text == "prpc.hello") return value;
  }
}

Result<Answer> exchange(WebSocket& conn, TimePoint deadline) {
  TRY(send(conn, hello_call()));
  bool their_hello = false;
  bool our_hello = false;
  // The two hellos may come in either order, and the query waits for both.
  while (!(their_hello && our_hello)) {
    auto msg = TRY(next(conn, deadline));
    if (!msg) return fail("gateway closed the stream during the handshake");
    if (member_is(*msg, "kind", "CALL")) {
      their_hello = true;  // next returns only the gateway's hello among its calls
    } else if (member_is(*msg, "id", "h1")) {
      // A reply to "h1" that is neither OK nor ERR settles nothing, and the loop reads on.
      if (member_is(*msg, "kind", "OK")) our_hello = true;
      if (member_is(*msg, "kind", "ERR")) {
        return fail(fmt::format("gateway refused the hello: {}", member_json(*msg, "message")));
      }
    }
  }

  TRY(send(conn, query_call()));
  json records;
  for (;;) {
    auto msg = TRY(next(conn, deadline));
    if (!msg) return fail("gateway closed the stream before it answered");
    if (!member_is(*msg, "id", "q1")) continue;
    if (!member_is(*msg, "kind", "OK")) {
      return fail(fmt::format("gateway answered gw.query with {}", member_json(*msg, "message")));
    }
    const json* data = member(*msg, "data");
    const json* list = data != nullptr ? member(*data, "records") : nullptr;
    if (list == nullptr || !list->is_array()) {
      return fail(fmt::format("gateway answered gw.query without records: {}",
                              outside_text(compact(*msg))));
    }
    // Copied, because `list` points into `msg`, which ends with this turn of the loop.
    records = *list;
    break;
  }
  conn.close();

  // Idle unless a record survives is_payment: a list holding only probes and enquiries stays Idle.
  Answer answer{Answer::Kind::Idle, {}};
  for (const json& record : records) {
    if (is_payment(record)) answer.payments.push_back(describe(record));
  }
  if (!answer.payments.empty()) answer.kind = Answer::Kind::InFlight;
  return answer;
}

Result<Answer> in_flight(const SocketAddr& addr) {
  // Taken before the connect, so a connect that needs 4 s leaves 6 s for the handshake and the
  // exchange.
  TimePoint deadline = std::chrono::steady_clock::now() + EXCHANGE_TIME;
  auto sock = Socket::connect(addr, CONNECT_TIMEOUT);
  if (!sock) {
    if (sock.error().kind == IoError::Kind::Refused) return Answer{Answer::Kind::NoGateway, {}};
    return fail(fmt::format("gateway at {}: {}", addr.to_string(), sock.error().text));
  }
  // Each read waits for data at most READ_TIMEOUT, each write WRITE_TIMEOUT, and none past the
  // deadline: the socket waits with select/poll, never with a receive time-out of its own.
  sock->set_waits(READ_TIMEOUT, WRITE_TIMEOUT, deadline);
  auto conn =
      WebSocket::open(std::make_unique<Socket>(std::move(*sock)), addr.to_string(), deadline);
  if (!conn) {
    return fail(
        fmt::format("gateway at {}: websocket handshake: {}", addr.to_string(), conn.error()));
  }
  return exchange(*conn, deadline);
}

std::string describe(const json& record) {
  std::string amount;
  const json* cents = member(record, "amount_cents");
  // 1250.0 and "1250" are no integers to the JSON reader, so such a record is described without an
  // amount.
  if (cents != nullptr && cents->is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative in the conversion below, so
    // its amount is left out. Integers too large even for uint64 are read as floating point and
    // never get here.
    bool fits = cents->is_number_unsigned()
                    ? cents->get<std::uint64_t>() <=
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    : true;
    if (fits) {
      auto value = cents->get<std::int64_t>();
      std::int64_t whole = value / 100;
      // The remainder takes the sign of the dividend: -1250 gives -12 and -50, and dropping the
      // second sign makes "-12.50". For -5 the whole part is 0, so `sign` supplies the minus of
      // "-0.05".
      std::int64_t part = std::llabs(value % 100);
      // The sign of an amount under one unit would be lost in its whole part of 0.
      const char* sign = value < 0 && whole == 0 ? "-" : "";
      amount = fmt::format(" {}{}.{:02}", sign, whole, part);
    }
  }
  // Every word but the amount is the gateway's: the line is bounded and escaped as a whole.
  return outside_text(fmt::format("{} {} on {}{}", text_or_unknown(record, "kind"),
                                  text_or_unknown(record, "txn"),
                                  text_or_unknown(record, "channel"), amount));
}

}  // namespace kestrun::prpc
