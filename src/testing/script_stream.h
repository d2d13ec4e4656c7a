// A scripted byte stream for WebSocket tests and fuzzing: hands out bytes in chunks of a chosen
// size, with read time-outs where the script says, and records what is written. Each time-out
// moves its own clock on by the read time-out, as a real socket's wait would.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "prpc/accept_key.h"
#include "prpc/websocket.h"

namespace kestrun::testing {

struct StreamLog {
  std::string written;
  prpc::TimePoint now{};
  std::chrono::milliseconds read_cost{0};  // the clock's move on every read that gives bytes
  int reads = 0;
  int reads_after_end = 0;  // reads once the script was used up
};

class ScriptStream final : public prpc::Stream {
 public:
  // One step: bytes to hand out, or (empty bytes) one read that times out.
  struct Step {
    std::string bytes;
    bool answers_upgrade = false;  // the server's answer to the upgrade request written so far
  };
  static Step timeout() { return Step{}; }
  static Step upgrade(std::string extra_headers = "") {
    return Step{std::move(extra_headers), true};
  }

  ScriptStream(std::vector<Step> steps, std::size_t chunk, std::shared_ptr<StreamLog> log,
               bool end_with_eof = false)
      : steps_(steps.begin(), steps.end()),
        chunk_(std::max<std::size_t>(chunk, 1)),
        log_(std::move(log)),
        eof_(end_with_eof) {}

  prpc::IoResult<std::size_t> read(std::span<char> buffer) override {
    ++log_->reads;
    if (steps_.empty()) {
      ++log_->reads_after_end;
      if (eof_) return 0;
      return timed_out();
    }
    Step& step = steps_.front();
    if (step.answers_upgrade) {
      step.answers_upgrade = false;
      step.bytes = upgrade_answer(log_->written, step.bytes);
    }
    if (step.bytes.empty()) {
      steps_.pop_front();
      return timed_out();
    }
    log_->now += log_->read_cost;
    std::size_t n = std::min({chunk_, buffer.size(), step.bytes.size()});
    std::copy_n(step.bytes.data(), n, buffer.data());
    step.bytes.erase(0, n);
    if (step.bytes.empty()) steps_.pop_front();
    return n;
  }

  prpc::IoResult<std::size_t> write(std::string_view data) override {
    if (write_timeouts > 0) {
      --write_timeouts;
      return std::unexpected(prpc::IoError{prpc::IoError::Kind::TimedOut, "write timed out"});
    }
    std::size_t n = std::min(data.size(), write_chunk);
    log_->written.append(data.substr(0, n));
    return n;
  }

  // Writes that time out before the next one goes through, and the most one write takes.
  int write_timeouts = 0;
  std::size_t write_chunk = SIZE_MAX;

 private:
  static std::string upgrade_answer(std::string_view request, std::string_view extra_headers) {
    std::string_view name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    std::string_view key =
        at == std::string_view::npos ? std::string_view() : request.substr(at + name.size());
    key = key.substr(0, key.find("\r\n"));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           prpc::accept_key(key) + "\r\n" + std::string(extra_headers) + "\r\n";
  }

  prpc::IoResult<std::size_t> timed_out() {
    log_->now += std::chrono::milliseconds(200);
    return std::unexpected(prpc::IoError{prpc::IoError::Kind::TimedOut, "read timed out"});
  }

  std::deque<Step> steps_;
  std::size_t chunk_;
  std::shared_ptr<StreamLog> log_;
  bool eof_;
};

// A server frame (unmasked).
inline std::string server_frame(prpc::Opcode opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  std::uint64_t len = payload.size();
  if (len < 126) {
    out += static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  out += payload;
  return out;
}

// The frames a client wrote, unmasked; each must be masked.
inline std::vector<prpc::Frame> client_frames(std::string_view bytes) {
  std::vector<prpc::Frame> out;
  while (bytes.size() >= 2) {
    auto b0 = static_cast<std::uint8_t>(bytes[0]);
    auto b1 = static_cast<std::uint8_t>(bytes[1]);
    if ((b1 & 0x80) == 0) break;  // unmasked: not a client frame
    std::uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      len = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
            static_cast<std::uint8_t>(bytes[3]);
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
      head = 10;
    }
    if (bytes.size() < head + 4 + len) break;
    prpc::Frame f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = static_cast<prpc::Opcode>(b0 & 0x0F);
    for (std::size_t i = 0; i < len; ++i) {
      f.payload += static_cast<char>(bytes[head + 4 + i] ^ bytes[head + i % 4]);
    }
    out.push_back(std::move(f));
    bytes.remove_prefix(head + 4 + len);
  }
  return out;
}

}  // namespace kestrun::testing
