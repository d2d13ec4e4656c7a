// The order of version texts: the documented examples and the properties of an order.
#include "manifest/version.h"

#include <gtest/gtest.h>

namespace kestrun::manifest {
namespace {

// Tests taking a version text apart and comparing two of them: pinned splits first, then a table
// of pairs tried in both directions, then transitivity over every triple of a mixed list. The
// orderings are folded to -1, 0 or 1 so that the table can hold plain ints and the swapped
// comparison is just the negated value.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(Split, Pieces) {
  EXPECT_EQ(split("0.2.1"), (SplitVersion{{0, 2, 1}, std::nullopt}));
  EXPECT_EQ(split("1.2-rc.1+build.7"), (SplitVersion{{1, 2}, "rc.1"}));
  EXPECT_EQ(split("1.2-"), (SplitVersion{{1, 2}, ""}));
  EXPECT_EQ(split("1-a-b"), (SplitVersion{{1}, "a-b"}));
  EXPECT_EQ(split("1+b-c"), (SplitVersion{{1}, std::nullopt}));
  EXPECT_EQ(split(""), (SplitVersion{{0}, std::nullopt}));
  // The empty piece and "x" count as 0 but keep their places, and the leading zero of "07" changes
  // nothing.
  EXPECT_EQ(split("1..x.07"), (SplitVersion{{1, 0, 0, 7}, std::nullopt}));
  // 2^64 - 1 is the largest piece kept and 2^64 falls to 0, which is why the table below ranks the
  // larger number lower.
  EXPECT_EQ(split("18446744073709551615.18446744073709551616"),
            (SplitVersion{{18446744073709551615ull, 0}, std::nullopt}));
  EXPECT_EQ(split("+1.2"), (SplitVersion{{0}, std::nullopt}));
}

TEST(CompareVersions, Table) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.2.1", "0.2.1", 0},
      {"0.2.1", "0.2.1.0", 0},
      {"0.2.1", "0.2.1+build7", 0},
      {"0.2.10", "0.2.9", 1},
      {"0.3.0-rc1", "0.3.0", -1},
      {"0.3.0-rc1", "0.2.9", 1},
      {"0.3.0-rc10", "0.3.0-rc2", -1},
      {"1.x", "1.0", 0},
      {"1.0-", "1.0", -1},
      {"1.0-", "1.0-a", -1},
      {"1.0-a", "1.0-ab", -1},
      {"1.0-B", "1.0-a", -1},
      {"1.0-\xc3\xa9", "1.0-z", 1},  // bytes compare unsigned
      {"18446744073709551615", "18446744073709551616", 1},
      {"v2", "0", 0},
      {"2", "10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_versions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_versions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, IsATotalPreorder) {
  const char* versions[] = {"0",       "0.0.1",     "0.1",        "0.2.1",     "0.2.1.0",
                            "0.2.1+x", "0.3.0-rc1", "0.3.0-rc10", "0.3.0-rc2", "0.3.0",
                            "1.x",     "1.0",       "1.0-",       "10"};
  for (const char* a : versions) {
    EXPECT_EQ(compare_versions(a, a), std::strong_ordering::equal) << a;
    for (const char* b : versions) {
      for (const char* c : versions) {
        // The list holds texts that compare equal without being the same, such as "1.x" and "1.0",
        // so the law tested is that of a preorder.
        if (compare_versions(a, b) <= 0 && compare_versions(b, c) <= 0) {
          EXPECT_LE(sign(compare_versions(a, c)), 0) << a << " " << b << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrun::manifest
