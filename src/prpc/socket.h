// A TCP client socket with time-outs, and the byte-stream interface the WebSocket layer reads
// and writes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/socket_addr.h"

namespace kestrun::prpc {

// A failed socket operation: the system's text ("Connection refused (os error 111)") and the
// kinds of failure callers act on.
struct IoError {
  enum class Kind { Refused, TimedOut, Other };
  Kind kind = Kind::Other;
  std::string text;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A connected byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buffer.size() bytes; 0 once the peer has closed its side. TimedOut when nothing
  // arrived within the read time-out; the stream stays usable and a later read may succeed.
  virtual IoResult<std::size_t> read(std::span<char> buffer) = 0;
  // Writes a prefix of `data` (at least one byte when data is not empty). TimedOut when nothing
  // could be written within the write time-out.
  virtual IoResult<std::size_t> write(std::string_view data) = 0;
};

// A connected TCP stream socket; closed when dropped.
class Socket final : public Stream {
 public:
  // Opens a socket of the address's family and connects it, giving up after `timeout`
  // (TimedOut). A refused connection (nothing listens) is Refused.
  static IoResult<Socket> connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = CLOSED; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = CLOSED;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override { close(); }

  // The time-outs of every later read and write.
  IoResult<void> set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send);
  IoResult<std::size_t> read(std::span<char> buffer) override;
  IoResult<std::size_t> write(std::string_view data) override;
  void close();

 private:
  explicit Socket(std::uintptr_t handle) : handle_(handle) {}
  static constexpr std::uintptr_t CLOSED = ~std::uintptr_t{0};
  std::uintptr_t handle_ = CLOSED;
};

}  // namespace kestrun::prpc
