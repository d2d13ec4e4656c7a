// Reader: the whole content behind a location, read in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/expected.h"

namespace kestrun::fetch {

class Reader {
 public:
  virtual ~Reader();
  // Up to buffer.size() bytes; 0 at the end. An error is the cause alone (the caller names the
  // location in front of it).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // How many bytes the content holds, when that is known before reading it (a response's
  // Content-Length, a local file's size); a guide for making room, not a promise.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

}  // namespace kestrun::fetch
