// The order of version texts: numeric pieces compared as numbers, then the pre-release text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::manifest {

// A version text taken apart: build information after "+" dropped, the numeric part cut at "."
// (a piece that is not an unsigned decimal fitting in 64 bits counts as 0), and the text after
// the first "-", if there is one, as the pre-release text (possibly empty).
struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string> pre;

  bool operator==(const SplitVersion&) const = default;
};

SplitVersion split(std::string_view version);

// Numbers pairwise (the shorter list padded with zeros); with equal numbers a version without a
// pre-release text is greater, and two pre-release texts compare byte by byte. Never fails.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace kestrun::manifest
