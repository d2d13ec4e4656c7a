// The client of the payment gateway's local RPC interface: is a card payment in flight?
// JSON messages in WebSocket text frames; one connection per question.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "prpc/answer.h"
#include "prpc/websocket.h"
#include "util/expected.h"
#include "util/socket_addr.h"

namespace kestrun::prpc {

// Fixed time limits.
inline constexpr std::chrono::seconds EXCHANGE_TIME{10};  // the whole exchange, connect included
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
// The longest one wait for data lasts (then the deadline is checked), and one wait for room to
// write; no wait runs past the deadline.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{200};
inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};

// Asks the gateway at `addr` whether payments are in flight. NoGateway only for a refused
// connection; every failure is a message starting with "gateway". Blocks for at most the
// exchange time (a slow connect leaves less of it).
Result<Answer> in_flight(const SocketAddr& addr);

// The exchange on an open WebSocket: hello both ways, the query, its answer and a polite close.
// On failure the connection is dropped without a close frame.
Result<Answer> exchange(WebSocket& conn, TimePoint deadline);

// The next message the caller has to see, or std::nullopt once the gateway closed the stream
// (a close frame, or its "prpc.bye"). Answers the gateway's own calls on the way; its
// "prpc.hello" is answered and then returned too. Fails with "gateway: no answer in time" once
// the deadline has passed.
Result<std::optional<nlohmann::json>> next(WebSocket& conn, TimePoint deadline);

// Writes the value as compact JSON (keys in byte order) in one text frame.
Result<void> send(WebSocket& conn, const nlohmann::json& value);

// One line for a payment record: "{kind} {txn} on {channel}" and " {amount}" when it has one,
// as outside_text holds it (control characters escaped, at most OUTSIDE_TEXT_BYTES and a mark).
// Every text of the gateway's that a message of this client holds is bounded and escaped so.
std::string describe(const nlohmann::json& record);

// The client's two calls.
nlohmann::json hello_call();
nlohmann::json query_call();

}  // namespace kestrun::prpc
