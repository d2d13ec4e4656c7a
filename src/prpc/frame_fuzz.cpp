// Fuzzes the WebSocket frame reader and the exchange above it: arbitrary server bytes, split
// into arbitrary reads with time-outs between them, after a valid upgrade. Nothing may crash,
// every failure must read as the gateway's, and nothing may read on past the deadline.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "prpc/client.h"
#include "testing/script_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrun::testing::ScriptStream;
  if (size < 1) return 0;
  // The first byte: the most bytes one read hands out, and whether the bytes end with the
  // connection closing (the high bit) or with silence.
  std::size_t chunk = 1 + (data[0] & 0x3F);
  bool eof = (data[0] & 0x80) != 0;
  std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);

  // A byte 0xFE followed by 0xFD in the input marks a read time-out there.
  std::vector<ScriptStream::Step> steps{ScriptStream::upgrade()};
  std::string piece;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (i + 1 < wire.size() && wire[i] == '\xFE' && wire[i + 1] == '\xFD') {
      if (!piece.empty()) steps.push_back({piece});
      steps.push_back(ScriptStream::timeout());
      piece.clear();
      ++i;
    } else {
      piece += wire[i];
    }
  }
  if (!piece.empty()) steps.push_back({piece});

  auto log = std::make_shared<kestrun::testing::StreamLog>();
  auto clock = [log] { return log->now; };
  auto deadline = log->now + kestrun::prpc::EXCHANGE_TIME;
  auto ws = kestrun::prpc::WebSocket::open(std::make_unique<ScriptStream>(steps, chunk, log, eof),
                                           "127.0.0.1:9310", deadline, clock);
  if (!ws) std::abort();  // the upgrade answer is always valid here
  auto answer = kestrun::prpc::exchange(*ws, deadline);
  if (!answer && answer.error().rfind("gateway", 0) != 0) std::abort();
  // Past the deadline at most the read that crossed it.
  if (log->now > deadline + kestrun::prpc::READ_TIMEOUT) std::abort();
  return 0;
}
