// Range requests' headers: Content-Range read strictly, validators chosen for If-Range.
#include "fetch/http_range.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::fetch {

namespace {

// A run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view digits) {
  // The largest 64-bit value has 20 digits, so longer runs are refused, even ones padded with
  // zeros. Without the empty check, no digits would read as 0.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits, while a 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  // The order matters as well: a slash before the dash would make the length slash - dash - 1 wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  std::string_view total_text = value.substr(slash + 1);
  if (total_text == "*") return ContentRange{*first, std::nullopt};
  auto total = number(total_text);
  // LAST is inclusive, so "0-99/100" is accepted and "0-99/99" is not.
  if (!total || *total <= *last) return std::nullopt;
  return ContentRange{*first, *total};
}

std::string pick_validator(std::string_view etag, std::string_view last_modified) {
  etag = trim(etag);
  // The length check keeps a lone quote from counting as both ends. A weak tag begins with W, so
  // it falls through to Last-Modified.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
  return std::string(trim(last_modified));
}

std::string range_value(const Range& range) { return fmt::format("bytes={}-", range.offset); }

}  // namespace kestrun::fetch
