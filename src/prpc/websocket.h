// The client side of a WebSocket (the part of RFC 6455 a client needs): the upgrade handshake,
// masked frames out, text messages in (possibly fragmented), pings answered with pongs, close.
// Every read is one read of the underlying stream at most, so the caller keeps control of time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prpc/socket.h"
#include "util/expected.h"

namespace kestrun::prpc {

using TimePoint = std::chrono::steady_clock::time_point;
// The monotonic clock the connection checks deadlines against (replaceable in tests).
using Clock = std::function<TimePoint()>;

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// The longest message the client takes, whole or in fragments, and so the longest frame: the
// gateway's answers are a few hundred bytes, and more is refused before it is buffered.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::Text;
  std::string payload;
};

struct ParsedFrame {
  Frame frame;
  std::size_t size = 0;  // bytes of the input it took
};

// One frame as a server sends it, from the front of `bytes`: nothing while the bytes do not yet
// hold the whole frame; an error for a frame no server may send (masked, reserved bits,
// unknown opcode, a control frame that is fragmented or longer than 125 bytes) or this client
// does not take (longer than MAX_MESSAGE_BYTES), known as soon as its length is.
Result<std::optional<ParsedFrame>> parse_frame(std::string_view bytes);

// One final frame as a client sends it, masked with `mask`.
std::string client_frame(Opcode opcode, std::string_view payload, std::array<std::uint8_t, 4> mask);

// What one read gave.
struct Received {
  // Nothing: no whole message yet (the read timed out, or a fragment or part of a frame came).
  enum class Kind { Nothing, Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Nothing;
  std::string data;
};

class WebSocket {
 public:
  // Upgrades a connected stream with the handshake for "ws://{host}/". A read of the answer
  // that times out fails, and so does a deadline that passes meanwhile ("no answer in time").
  static Result<WebSocket> open(std::unique_ptr<Stream> stream, std::string_view host,
                                TimePoint deadline, Clock clock = std::chrono::steady_clock::now);

  // One turn: a frame from what has arrived, or at most one read of the stream. A ping gets
  // its pong queued. A close frame closes the connection. A message whose fragments add up to
  // more than MAX_MESSAGE_BYTES is a protocol error. Errors (protocol violations, the
  // stream's failures, the peer leaving without a close frame) close the connection too.
  Result<Received> read();
  // Writes what is queued (pongs): true when nothing is left; false when a write timed out and
  // the rest waits for the next flush.
  Result<bool> flush();
  // Queues one final text frame and writes everything queued; any failure closes the connection.
  Result<void> send_text(std::string_view text);
  // Sends a close frame (failures ignored) and drops the stream.
  void close();

  bool closed() const { return closed_; }
  // Why the connection is closed: the error that closed it, or that it is closed.
  const std::string& closed_reason() const { return closed_reason_; }
  TimePoint now() const { return clock_(); }

 private:
  WebSocket(std::unique_ptr<Stream> stream, Clock clock)
      : stream_(std::move(stream)), clock_(std::move(clock)) {}
  std::unexpected<std::string> fail_connection(std::string reason);
  Result<Received> take(Frame frame);
  void queue(Opcode opcode, std::string_view payload);

  std::unique_ptr<Stream> stream_;
  Clock clock_;
  std::string received_;  // bytes read and not yet parsed, from received_pos_ on
  std::size_t received_pos_ = 0;
  std::string outgoing_;              // frames queued and not yet written
  std::optional<Opcode> fragmented_;  // the opcode of a message whose fragments are arriving
  std::string fragments_;
  bool closed_ = false;
  std::string closed_reason_;
};

}  // namespace kestrun::prpc
