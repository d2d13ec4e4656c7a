// The headers of HTTP range requests, shared by both HTTPS clients: what to send for a Range,
// and how an answer's Content-Range and validators read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/reader.h"

namespace kestrun::fetch {

// What a partial answer's Content-Range says: its first byte and, unless the server wrote "*",
// the content's whole size.
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*"; anything else (a "bytes */TOTAL" of a 416,
// LAST before FIRST, a total not past LAST, digits that overflow) is none.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The validator to keep for a later If-Range: the ETag when it is a strong one (a weak "W/..."
// may not be used there), else Last-Modified; empty when neither is usable.
std::string pick_validator(std::string_view etag, std::string_view last_modified);

// The Range header's value for a request from range.offset on: "bytes=N-".
std::string range_value(const Range& range);

}  // namespace kestrun::fetch
