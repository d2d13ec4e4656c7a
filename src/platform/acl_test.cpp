// The rules lock_down asks for, as data, and how a read-back is compared with them.
#include "platform/acl.h"

#include <gtest/gtest.h>

namespace kestrun::platform {
namespace {

// Pins the lock-down rules to literal SIDs, masks and flags, then checks the comparison and the
// apply-and-read-back step built on it. The expected entries are spelled out rather than taken
// from the constants, so changing a constant shows up here. OneAcl stands in for the system: its
// two results can be set beforehand, and its counters show which calls were made.
TEST(LockDownRules, AdministratorsOwnAndOnlyTheNamedGroupsHaveEntries) {
  const std::uint8_t below = OBJECT_INHERIT | CONTAINER_INHERIT;
  struct Case {
    bool users_read;
    std::vector<Ace> entries;
  } cases[] = {
      {false, {{"S-1-5-32-544", 0x1F01FF, 0x03, true}, {"S-1-5-18", 0x1F01FF, 0x03, true}}},
      {true,
       {{"S-1-5-32-544", 0x1F01FF, 0x03, true},
        {"S-1-5-18", 0x1F01FF, 0x03, true},
        {"S-1-5-32-545", 0x1200A9, 0x03, true}}},
  };
  for (const Case& c : cases) {
    const Descriptor d = lock_down_rules(c.users_read);
    EXPECT_EQ(d.owner, "S-1-5-32-544") << c.users_read;
    EXPECT_TRUE(d.protected_dacl) << c.users_read;
    EXPECT_EQ(d.entries, c.entries) << c.users_read;
    for (const Ace& ace : d.entries) EXPECT_EQ(ace.flags, below) << ace.sid;
  }
  EXPECT_EQ(describe(lock_down_rules(true)),
            "owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
            "S-1-5-18 allow 0x1f01ff (OI)(CI), S-1-5-32-545 allow 0x1200a9 (OI)(CI)");
}

TEST(LockDownRules, SameRulesIgnoresOrderOnly) {
  const Descriptor wanted = lock_down_rules(true);
  Descriptor reordered = wanted;
  // Swaps the Administrators and Users entries; Local System stays in the middle.
  std::swap(reordered.entries[0], reordered.entries[2]);
  EXPECT_TRUE(same_rules(wanted, reordered));

  Descriptor doubled = wanted;
  // A fourth entry equal to the first grants nothing new, yet the lists now differ in length.
  doubled.entries.push_back(wanted.entries[0]);
  EXPECT_FALSE(same_rules(wanted, doubled));
  EXPECT_FALSE(same_rules(wanted, lock_down_rules(false)));
  // The empty descriptor differs in owner, protection and entries alike.
  EXPECT_FALSE(same_rules(wanted, Descriptor{}));
  EXPECT_EQ(describe(Descriptor{}), "owner (none), inheriting, no entries");
}

// The seam's check on its own: what was applied, and what a read-back that differs returns.
class OneAcl : public Acl {
 public:
  // Default-constructed, it means success, which the first two cases rely on.
  Result<void> applied_result;
  Result<Descriptor> read_result = Descriptor{};
  int applies = 0;
  int reads = 0;
  Result<void> apply(const std::filesystem::path&, const Descriptor&) override {
    // Counted before the result is returned, so refused calls count too.
    ++applies;
    return applied_result;
  }
  Result<Descriptor> read(const std::filesystem::path&) override {
    ++reads;
    return read_result;
  }
};

TEST(ApplyChecked, RefusesWhatDidNotTakeAndNeverReadsAfterAFailedApply) {
  const std::filesystem::path folder = "deploy";
  OneAcl good;
  good.read_result = lock_down_rules(false);
  EXPECT_TRUE(apply_checked(good, folder, lock_down_rules(false)));

  OneAcl made_up;  // a system that says yes and keeps nothing
  // Owner, protection and the one entry all differ from what was asked; flags 0x03 appear as
  // (OI)(CI) in the message.
  made_up.read_result =
      Descriptor{"S-1-5-21-0-0-0-1000", false, {{"S-1-1-0", 0x1200A9, 0x03, true}}};
  EXPECT_EQ(apply_checked(made_up, folder, lock_down_rules(false)).error(),
            "its access rules did not take: asked for " + describe(lock_down_rules(false)) +
                "; found owner S-1-5-21-0-0-0-1000, inheriting, S-1-1-0 allow 0x1200a9 (OI)(CI)");

  OneAcl refused;
  refused.applied_result = fail("setting its access rules: Access is denied. (os error 5)");
  // The error of apply comes back word for word, without the read-back wording around it.
  EXPECT_EQ(apply_checked(refused, folder, lock_down_rules(true)).error(),
            "setting its access rules: Access is denied. (os error 5)");
  EXPECT_EQ(refused.reads, 0);
}

}  // namespace
}  // namespace kestrun::platform
