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
  // arrived within the read's wait; the stream stays usable and a later read may succeed.
  virtual IoResult<std::size_t> read(std::span<char> buffer) = 0;
  // Writes a prefix of `data` (at least one byte when data is not empty). TimedOut when nothing
  // could be written within the write's wait.
  virtual IoResult<std::size_t> write(std::string_view data) = 0;
};

// A connected TCP stream socket; closed when dropped. It never uses the system's receive or send
// time-outs (SO_RCVTIMEO, SO_SNDTIMEO): Winsock documents a socket whose such time-out fired as
// being in an undefined state, to be used no more. Each read and write instead waits for the
// socket to be ready (poll on POSIX, select on Windows) and only then receives or sends, on a
// non-blocking socket, so that a wait that ends without data leaves the socket as it was.
class Socket final : public Stream {
 public:
  // Opens a socket of the address's family and connects it, giving up after `timeout`
  // (TimedOut). A refused connection (nothing listens) is Refused.
  static IoResult<Socket> connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

  Socket(Socket&& other) noexcept
      : handle_(other.handle_),
        read_wait_(other.read_wait_),
        write_wait_(other.write_wait_),
        deadline_(other.deadline_) {
    other.handle_ = CLOSED;
  }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      read_wait_ = other.read_wait_;
      write_wait_ = other.write_wait_;
      deadline_ = other.deadline_;
      other.handle_ = CLOSED;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override { close(); }

  using TimePoint = std::chrono::steady_clock::time_point;

  // How long each later read waits for data and each write for room to send, and the moment no
  // wait goes past: a wait that would reach beyond the deadline ends at it (a read or write then
  // still takes what is ready at once). Until set: 10 seconds each, no deadline.
  void set_waits(std::chrono::milliseconds read, std::chrono::milliseconds write,
                 TimePoint deadline = TimePoint::max());
  IoResult<std::size_t> read(std::span<char> buffer) override;
  IoResult<std::size_t> write(std::string_view data) override;
  void close();

 private:
  explicit Socket(std::uintptr_t handle) : handle_(handle) {}
  // When a wait that starts now ends: after `wait`, or at the deadline if that comes first.
  TimePoint wait_end(std::chrono::milliseconds wait) const;
  static constexpr std::uintptr_t CLOSED = ~std::uintptr_t{0};
  std::uintptr_t handle_ = CLOSED;
  std::chrono::milliseconds read_wait_{10000};
  std::chrono::milliseconds write_wait_{10000};
  TimePoint deadline_ = TimePoint::max();
};

}  // namespace kestrun::prpc
