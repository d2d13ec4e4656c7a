// The WebSocket client: handshake, frame reading and writing.
#include "prpc/websocket.h"

#include <fmt/format.h>

#include "prpc/accept_key.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace kestrun::prpc {

namespace {

// Compared with the bytes held before each read, so the buffer can pass it by one read: at most
// 65536 + 16384 = 81920 bytes.
constexpr std::size_t MAX_ANSWER_HEAD = 65536;
constexpr std::size_t READ_CHUNK = 16384;
// The reason kept after an orderly close by either side; a connection that failed keeps its own
// error text instead.
constexpr const char* CLOSED = "the connection is closed";

bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 8; }

bool known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Writes all of `data`; a time-out or failure is an error.
Result<void> write_all(Stream& stream, std::string_view data) {
  while (!data.empty()) {
    auto n = stream.write(data);
    if (!n) return fail(n.error().text);
    data.remove_prefix(*n);
  }
  return {};
}

// The comma-separated tokens of a header value, trimmed.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // For "keep-alive, upgrade" the first turn compares "keep-alive" and drops 11 characters, then
    // " upgrade" is trimmed and matches. Without a comma, `comma` is npos and substr takes the
    // whole rest.
    if (ascii_iequal(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Checks the server's answer head (status line and header lines, without the blank line).
Result<void> check_answer(std::string_view head, std::string_view key) {
  auto eol = head.find("\r\n");
  // "HTTP/1.1 101" is 12 characters: seven fixed ones, a minor version that is not looked at, and
  // " 101" from index 8. A 13th must be a space, or "HTTP/1.1 1010 Nope" would pass as 101.
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status.substr(8, 4) != " 101" ||
      (status.size() > 12 && status[12] != ' ')) {
    return fail(fmt::format("the server answered {}", quoted_outside(status)));
  }
  // Unset means the header did not come, which gets an error of its own. Of a header sent twice
  // the last value counts, and an empty extensions or protocol value counts as none chosen.
  std::optional<std::string_view> upgrade, connection, accept, extensions, protocol;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return fail(fmt::format("malformed header line {}", quoted_outside(line)));
    }
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (ascii_iequal(name, "Upgrade")) upgrade = value;
    if (ascii_iequal(name, "Connection")) connection = value;
    if (ascii_iequal(name, "Sec-WebSocket-Accept")) accept = value;
    if (ascii_iequal(name, "Sec-WebSocket-Extensions") && !value.empty()) extensions = value;
    if (ascii_iequal(name, "Sec-WebSocket-Protocol") && !value.empty()) protocol = value;
  }
  if (!upgrade || !ascii_iequal(*upgrade, "websocket")) {
    return fail("no \"Upgrade: websocket\" in the answer");
  }
  // Connection is a list that may hold other tokens beside "upgrade", while Upgrade above must be
  // the one word.
  if (!connection || !has_token(*connection, "upgrade")) {
    return fail("no \"Connection: Upgrade\" in the answer");
  }
  if (!accept) return fail("no Sec-WebSocket-Accept in the answer");
  // Compared exactly, since case matters in Base64. The value is derived from this request's key,
  // so an answer made for another handshake fails.
  if (*accept != accept_key(key)) return fail("Sec-WebSocket-Accept does not match the key");
  // Nothing was offered, so nothing may be chosen.
  if (extensions) {
    return fail(fmt::format("the server chose extensions that were not offered: {}",
                            quoted_outside(*extensions)));
  }
  if (protocol) {
    return fail(fmt::format("the server chose a subprotocol that was not offered: {}",
                            quoted_outside(*protocol)));
  }
  return {};
}

}  // namespace

Result<std::optional<ParsedFrame>> parse_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(bytes[0]);
  auto b1 = static_cast<std::uint8_t>(bytes[1]);
  // These three bits belong to extensions, and check_answer lets none be chosen, so here they must
  // be zero.
  if ((b0 & 0x70) != 0) return fail("protocol error: reserved bits set in a frame");
  std::uint8_t op = b0 & 0x0F;
  if (!known_opcode(op)) return fail(fmt::format("protocol error: unknown opcode {}", op));
  if ((b1 & 0x80) != 0) return fail("protocol error: masked frame from the server");
  Frame frame;
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = static_cast<Opcode>(op);
  std::uint64_t len = b1 & 0x7F;
  std::size_t head = 2;
  // Checked before a longer length is read: the markers 126 and 127 are themselves above 125, so
  // an overlong control frame is refused from its first two bytes.
  if (is_control(frame.opcode)) {
    if (!frame.fin) return fail("protocol error: fragmented control frame");
    if (len > 125) return fail("protocol error: control frame longer than 125 bytes");
  }
  if (len == 126) {
    if (bytes.size() < 4) return std::nullopt;
    // Most significant byte first: 0x01 0x2C gives 256 + 44 = 300. Without the unsigned casts a
    // byte above 0x7F could turn negative and spoil the sum.
    len = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
          static_cast<std::uint8_t>(bytes[3]);
    head = 4;
  } else if (len == 127) {
    if (bytes.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    if ((len >> 63) != 0) return fail("protocol error: frame length with the high bit set");
    head = 10;
  }
  // Must come before the wait for the payload; otherwise read() would go on buffering a frame that
  // is refused in the end.
  if (len > MAX_MESSAGE_BYTES) {
    return fail(
        fmt::format("protocol error: a frame of {} bytes, more than the {} a message may hold", len,
                    MAX_MESSAGE_BYTES));
  }
  // Compared without adding to `len`, which may be near 2^63.
  if (bytes.size() - head < len) return std::nullopt;
  // The length is at most MAX_MESSAGE_BYTES by now, so the cast loses nothing.
  auto size = static_cast<std::size_t>(len);
  // A close payload is empty or starts with a two-byte status code, so a single byte is half a
  // code.
  if (frame.opcode == Opcode::Close && size == 1) {
    return fail("protocol error: close frame of one byte");
  }
  // A copy, so the caller may erase or move its buffer while it still uses the frame.
  frame.payload.assign(bytes.substr(head, size));
  return ParsedFrame{std::move(frame), head + size};
}

std::string client_frame(Opcode opcode, std::string_view payload,
                         std::array<std::uint8_t, 4> mask) {
  std::string out;
  // 14 is the longest header: 2 bytes, 8 of length and 4 of mask.
  out.reserve(payload.size() + 14);
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  std::uint64_t len = payload.size();
  if (len < 126) {
    // In the second byte 0x80 says that a mask follows; the other seven bits hold the length or a
    // marker for a longer form.
    out += static_cast<char>(0x80 | len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  for (auto m : mask) out += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The mask repeats every four bytes, and the same XOR at the other end restores the payload.
    out += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
  }
  return out;
}

Result<WebSocket> WebSocket::open(std::unique_ptr<Stream> stream, std::string_view host,
                                  TimePoint deadline, Clock clock) {
  std::array<std::uint8_t, 16> nonce{};
  random_bytes(nonce);
  std::string key =
      base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      host, key);
  TRY(write_all(*stream, request));

  WebSocket ws(std::move(stream), std::move(clock));
  // The answer is read straight into the connection's own buffer, so frames that arrive in the
  // same read as the head are not lost.
  std::string& got = ws.received_;
  std::size_t end = std::string::npos;
  char chunk[READ_CHUNK];
  while (end == std::string::npos) {
    // Looked at between reads, not during one, so a read that blocks can end later than the
    // deadline.
    if (ws.now() >= deadline) return fail("no answer in time");
    if (got.size() > MAX_ANSWER_HEAD) {
      return fail(fmt::format("the answer's header is longer than {} bytes", MAX_ANSWER_HEAD));
    }
    auto n = ws.stream_->read(chunk);
    if (!n) return fail(n.error().text);
    if (*n == 0) return fail("the connection closed before the upgrade was answered");
    // Search again from just before the new bytes: the blank line may straddle two reads.
    std::size_t from = got.size() < 3 ? 0 : got.size() - 3;
    got.append(chunk, *n);
    end = got.find("\r\n\r\n", from);
  }
  TRY(check_answer(std::string_view(got).substr(0, end), key));
  // Skips the four bytes of the blank line that ends the head.
  ws.received_pos_ = end + 4;  // what follows the head is already frames
  return ws;
}

std::unexpected<std::string> WebSocket::fail_connection(std::string reason) {
  closed_ = true;
  // Copied here because `reason` is moved into the returned error below.
  closed_reason_ = reason;
  // `stream_` is null from here on. The public methods that use it test `closed_` first, so the
  // two must change together.
  stream_.reset();
  outgoing_.clear();
  return fail(std::move(reason));
}

void WebSocket::queue(Opcode opcode, std::string_view payload) {
  std::array<std::uint8_t, 4> mask{};
  // Each frame gets a mask of its own, as the protocol requires of a client.
  random_bytes(mask);
  outgoing_ += client_frame(opcode, payload, mask);
}

Result<Received> WebSocket::read() {
  if (closed_) return fail(closed_reason_);
  auto view = [this] { return std::string_view(received_).substr(received_pos_); };
  // Tried before the stream is touched: one read may have brought several frames, and waiting for
  // more bytes would hold back those already here.
  auto parsed = parse_frame(view());
  if (!parsed) return fail_connection(std::move(parsed).error());
  if (!*parsed) {
    char chunk[READ_CHUNK];
    auto n = stream_->read(chunk);
    if (!n) {
      // The bytes of an unfinished frame stay in `received_`, so the next call goes on where this
      // one stopped.
      if (n.error().kind == IoError::Kind::TimedOut) return Received{};
      return fail_connection(n.error().text);
    }
    if (*n == 0) return fail_connection("the connection closed without a close frame");
    // Used bytes are dropped only once they make up half of the buffer, so the cost of moving the
    // rest stays small: 3000 used of 5000 are erased, 1000 of 5000 are left.
    if (received_pos_ > 0 && received_pos_ * 2 >= received_.size()) {
      received_.erase(0, received_pos_);
      received_pos_ = 0;
    }
    received_.append(chunk, *n);
    parsed = parse_frame(view());
    if (!parsed) return fail_connection(std::move(parsed).error());
    if (!*parsed) return Received{};
  }
  // `size` counts header and payload, so the next parse starts at the following frame's first
  // byte.
  received_pos_ += (*parsed)->size;
  if (received_pos_ == received_.size()) {
    received_.clear();
    received_pos_ = 0;
  }
  return take(std::move((*parsed)->frame));
}

Result<Received> WebSocket::take(Frame frame) {
  using Kind = Received::Kind;
  switch (frame.opcode) {
    case Opcode::Ping:
      // Queued before the payload is moved out on the next line. Pings may come between fragments,
      // so the message being gathered is left alone.
      queue(Opcode::Pong, frame.payload);
      return Received{Kind::Ping, std::move(frame.payload)};
    case Opcode::Pong:
      return Received{Kind::Pong, std::move(frame.payload)};
    case Opcode::Close:
      // The same clean-up as fail_connection, but a close by the peer is handed on as a result,
      // with its raw payload, and not as an error.
      closed_ = true;
      closed_reason_ = CLOSED;
      stream_.reset();
      outgoing_.clear();
      return Received{Kind::Close, std::move(frame.payload)};
    case Opcode::Continuation:
      if (!fragmented_) {
        return fail_connection("protocol error: continuation frame without a message to continue");
      }
      // Written as a subtraction, which cannot wrap because the gathered part never exceeds the
      // limit. After two halves of 524288 bytes nothing is left, and one more byte is refused.
      if (frame.payload.size() > MAX_MESSAGE_BYTES - fragments_.size()) {
        return fail_connection(fmt::format(
            "protocol error: a fragmented message longer than the {} bytes a message may hold",
            MAX_MESSAGE_BYTES));
      }
      fragments_ += frame.payload;
      if (!frame.fin) return Received{};
      // The finished message takes the opcode of its first fragment and goes on to the checks
      // below. UTF-8 is judged on the whole, since a character may be split between fragments.
      frame.opcode = *fragmented_;
      frame.payload = std::move(fragments_);
      // A moved-from string has no promised content, so it is emptied before the next message.
      fragments_.clear();
      fragmented_.reset();
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (fragmented_) {
        return fail_connection("protocol error: a new message began before the previous one ended");
      }
      if (!frame.fin) {
        fragmented_ = frame.opcode;
        fragments_ = std::move(frame.payload);
        return Received{};
      }
      break;
  }
  if (frame.opcode == Opcode::Binary) return Received{Kind::Binary, std::move(frame.payload)};
  if (!valid_utf8(frame.payload)) {
    return fail_connection("protocol error: text message is not valid UTF-8");
  }
  return Received{Kind::Text, std::move(frame.payload)};
}

Result<bool> WebSocket::flush() {
  if (closed_) return fail(closed_reason_);
  while (!outgoing_.empty()) {
    auto n = stream_->write(outgoing_);
    if (!n) {
      if (n.error().kind == IoError::Kind::TimedOut) return false;
      return fail_connection(n.error().text);
    }
    // Only what was written goes, even in the middle of a frame, so a later flush continues at the
    // exact byte.
    outgoing_.erase(0, *n);
  }
  return true;
}

Result<void> WebSocket::send_text(std::string_view text) {
  if (closed_) return fail(closed_reason_);
  // Goes behind pongs already queued, so frames leave in order and a half-written one is finished
  // first.
  queue(Opcode::Text, text);
  while (!outgoing_.empty()) {
    auto n = stream_->write(outgoing_);
    // Unlike flush(), a time-out closes the connection here as well.
    if (!n) return fail_connection(n.error().text);
    outgoing_.erase(0, *n);
  }
  return {};
}

void WebSocket::close() {
  if (closed_) return;
  // Status 1000, a normal closure.
  queue(Opcode::Close, std::string_view("\x03\xE8", 2));
  (void)write_all(*stream_, outgoing_);
  // Pongs still queued went out ahead of the close frame; whatever could not be written is
  // discarded below.
  closed_ = true;
  closed_reason_ = CLOSED;
  outgoing_.clear();
  stream_.reset();
}

}  // namespace kestrun::prpc
