// Reader: the content behind a location, read in pieces, and what a request for a part of it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/expected.h"

namespace kestrun::fetch {

// A request for the content from `offset` on, to be answered as such only while the content's
// validator is still `if_range` (an ETag or a Last-Modified date the server gave earlier); a
// server that finds it changed, or that serves no ranges, answers with the whole content.
struct Range {
  std::uint64_t offset = 0;
  std::string if_range;
};

class Reader {
 public:
  virtual ~Reader();
  // Up to buffer.size() bytes; 0 at the end. An error is the cause alone (the caller names the
  // location in front of it).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // How many bytes the body holds, when that is known before reading it (a response's
  // Content-Length, a local file's size); a guide for making room, not a promise.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // Where the body starts in the content: 0 for the whole content, the first byte of a partial
  // answer (HTTP 206) otherwise.
  virtual std::uint64_t start() const { return 0; }
  // The content's whole size when a partial answer states it (Content-Range's total).
  virtual std::optional<std::uint64_t> total() const { return std::nullopt; }
  // The content's validator as the server gave it: a strong ETag, else Last-Modified; empty when
  // there is none. Only this text may be handed back in Range::if_range.
  virtual std::string validator() const { return {}; }
  // Whether the server found the asked range past the content's end (HTTP 416): no body follows.
  virtual bool past_end() const { return false; }
};

}  // namespace kestrun::fetch
