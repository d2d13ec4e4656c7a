// The rules as data (what lock_down gives a folder, what an entry inherits, the grant), how a
// read-back is compared with them, and the walks over an Acl held in memory.
#include "platform/acl.h"

#include <gtest/gtest.h>

#include "platform/mem_acl.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

// Exercises the access rules in steps that build on each other: the functions that compute
// descriptors, apply_checked on its own, and the walks over a tree held by MemAcl. The walk tests
// take expected values from inheriting and with_grant, which the earlier tests pin with
// written-out entries, so a change in those functions shows near the top first. What a walk did is
// judged from MemAcl's nodes, the rules as they stand, and from its applied and removed logs. The
// on_apply, on_read and on_entry hooks bring in failures and changes midway.
constexpr std::uint8_t OI = OBJECT_INHERIT;
constexpr std::uint8_t CI = CONTAINER_INHERIT;
constexpr std::uint8_t NP = NO_PROPAGATE_INHERIT;
constexpr std::uint8_t IO = INHERIT_ONLY;
constexpr std::uint8_t I = INHERITED;
const std::string ADMINS(ADMINISTRATORS);
const std::string SYSTEM(LOCAL_SYSTEM);
const std::string USERS_SID(USERS);
const std::string TILL_USER = "S-1-5-21-1-2-3-1001";
const std::string OWNER_PLACEHOLDER(CREATOR_OWNER);
const std::string GROUP_PLACEHOLDER(CREATOR_GROUP);

// Masks, flags and SIDs are written out here, not taken from the header's names, so that a changed
// constant fails the test; 0x03 is OBJECT_INHERIT | CONTAINER_INHERIT.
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
  std::swap(reordered.entries[0], reordered.entries[2]);
  EXPECT_TRUE(same_rules(wanted, reordered));

  Descriptor doubled = wanted;
  // The sorted lists then hold four entries against three, so a repeated entry is not overlooked
  // as it would be in a comparison of sets.
  doubled.entries.push_back(wanted.entries[0]);
  EXPECT_FALSE(same_rules(wanted, doubled));
  EXPECT_FALSE(same_rules(wanted, lock_down_rules(false)));
  EXPECT_FALSE(same_rules(wanted, Descriptor{}));
  EXPECT_EQ(describe(Descriptor{}), "owner (none), inheriting, no entries");
  EXPECT_EQ(describe({"S-1-3-0", false, {{"S-1-3-0", 0x10000000, OI | CI | NP | IO | I, false}}}),
            "owner S-1-3-0, inheriting, S-1-3-0 other 0x10000000 (OI)(CI)(NP)(IO)(I)");
}

// What a file and a folder inherit from one parent entry, by the documented rules.
TEST(Inheritance, WhatAFileAndAFolderTakeFromEachKindOfEntry) {
  const std::string who = "S-1-5-21-9-9-9-500";
  // One row: what the parent holds, then what a file and what a folder below it inherit.
  auto row = [](const char* what, const Ace& ace, const std::vector<Ace>& file,
                const std::vector<Ace>& folder) {
    // The parent holds this one entry, so the expected lists are complete: an extra entry fails
    // the row as much as a missing one. The owner passed in is the till user, not the parent's
    // ADMINS, which shows whose SID replaces CREATOR OWNER.
    const Descriptor parent{ADMINS, true, {ace}};
    EXPECT_EQ(inherited_entries(parent, false, TILL_USER), file) << what;
    EXPECT_EQ(inherited_entries(parent, true, TILL_USER), folder) << what;
  };
  row("files and folders", {who, 0x1301BF, OI | CI}, {{who, 0x1301BF, I}},
      {{who, 0x1301BF, OI | CI | I}});
  row("files only: a folder passes it on without it applying", {who, 0x1301BF, OI},
      {{who, 0x1301BF, I}}, {{who, 0x1301BF, OI | IO | I}});
  row("folders only", {who, 0x1301BF, CI}, {}, {{who, 0x1301BF, CI | I}});
  row("one generation only", {who, 0x1301BF, OI | CI | NP}, {{who, 0x1301BF, I}},
      {{who, 0x1301BF, I}});
  row("files of one generation only", {who, 0x1301BF, OI | NP}, {{who, 0x1301BF, I}}, {});
  // INHERIT_ONLY describes the parent alone. The child's flags are rebuilt from the two pass-on
  // bits plus INHERITED, so 0x0B on the parent becomes 0x13 on a folder.
  row("inherit-only on the parent still passes", {who, 0x1200A9, OI | CI | IO},
      {{who, 0x1200A9, I}}, {{who, 0x1200A9, OI | CI | I}});
  row("not inheritable", {who, 0x1F01FF, 0}, {}, {});
  row("already inherited by the parent", {who, 0x1200A9, OI | CI | I}, {{who, 0x1200A9, I}},
      {{who, 0x1200A9, OI | CI | I}});
  row("a denying entry stays one", {who, 0x10000, OI | CI, false}, {{who, 0x10000, I, false}},
      {{who, 0x10000, OI | CI | I, false}});
  // The folder ends up with two entries for one: the mapped one has no pass-on flags, so a
  // grandchild inherits from the inherit-only copy alone and does not get the right twice.
  row("generic rights are mapped where they apply, kept where passed on",
      {who, GENERIC_READ_RIGHT | GENERIC_EXECUTE_RIGHT, OI | CI}, {{who, 0x1200A9, I}},
      {{who, 0x1200A9, I}, {who, GENERIC_READ_RIGHT | GENERIC_EXECUTE_RIGHT, OI | CI | IO | I}});
  // 0x40 | 0x120116 | 0x1F01FF is 0x1F01FF, since full control already contains the other bits.
  row("generic write and all", {who, GENERIC_WRITE_RIGHT | GENERIC_ALL_RIGHT | 0x40, OI | NP},
      {{who, 0x1F01FF, I}}, {});
  row("CREATOR OWNER becomes the owner where it applies",
      {OWNER_PLACEHOLDER, GENERIC_ALL_RIGHT, OI | CI | IO}, {{TILL_USER, 0x1F01FF, I}},
      {{TILL_USER, 0x1F01FF, I}, {OWNER_PLACEHOLDER, GENERIC_ALL_RIGHT, OI | CI | IO | I}});
  // The one-generation branch comes before the one for placeholders, so there is a single entry,
  // with the owner filled in and no copy kept.
  row("CREATOR OWNER of one generation", {OWNER_PLACEHOLDER, 0x1301BF, CI | NP}, {},
      {{TILL_USER, 0x1301BF, I}});
  // applying returns nothing for this SID, so a file gets no entry and a folder just the
  // inherit-only copy.
  row("CREATOR GROUP is passed on only", {GROUP_PLACEHOLDER, 0x1200A9, OI | CI}, {},
      {{GROUP_PLACEHOLDER, 0x1200A9, OI | CI | IO | I}});
}

TEST(Inheritance, BelowALockedDownFolderWithAndWithoutUsersRead) {
  const std::vector<Ace> admins_file = {{ADMINS, FULL_CONTROL, I}, {SYSTEM, FULL_CONTROL, I}};
  const std::vector<Ace> admins_folder = {{ADMINS, FULL_CONTROL, OI | CI | I},
                                          {SYSTEM, FULL_CONTROL, OI | CI | I}};
  EXPECT_EQ(inheriting(lock_down_rules(false), false, ADMINS),
            (Descriptor{ADMINS, false, admins_file}));
  EXPECT_EQ(inheriting(lock_down_rules(false), true, ADMINS),
            (Descriptor{ADMINS, false, admins_folder}));
  std::vector<Ace> file = admins_file;
  file.push_back({USERS_SID, READ_EXECUTE, I});
  std::vector<Ace> folder = admins_folder;
  folder.push_back({USERS_SID, READ_EXECUTE, OI | CI | I});
  EXPECT_EQ(inheriting(lock_down_rules(true), false, ADMINS), (Descriptor{ADMINS, false, file}));
  EXPECT_EQ(inheriting(lock_down_rules(true), true, ADMINS), (Descriptor{ADMINS, false, folder}));
  // The generation after inherits the same again.
  const Descriptor child = inheriting(lock_down_rules(true), true, ADMINS);
  // Inheriting settles after one step: the child's INHERITED bit is masked off and set again, and
  // the rest is copied. Subfolders at any depth below a locked-down folder therefore hold the same
  // rules.
  EXPECT_EQ(inheriting(child, true, ADMINS), child);
  EXPECT_EQ(describe(inheriting(lock_down_rules(false), false, ADMINS)),
            "owner S-1-5-32-544, inheriting, S-1-5-32-544 allow 0x1f01ff (I), "
            "S-1-5-18 allow 0x1f01ff (I)");
}

TEST(Grant, TheAccountsEntryComesAfterTheFoldersOwnAndMergesWithAnEqualOne) {
  const Ace inherited_admins{ADMINS, FULL_CONTROL, OI | CI | I};
  const Ace own_deny{"S-1-1-0", 0x40000, 0, false};
  const Ace grant{TILL_USER, MODIFY, OI | CI};
  // READ_EXECUTE | MODIFY equals MODIFY, as the bits of 0x1200A9 all lie within 0x1301BF, so the
  // merged case shows that a single entry remains. Where the flags differ, even for the same SID,
  // the old entry stays as it is and the grant is placed after the folder's own entries.
  struct Case {
    const char* what;
    std::vector<Ace> before;
    std::vector<Ace> after;
  } cases[] = {
      {"inherited only", {inherited_admins}, {grant, inherited_admins}},
      {"after the folder's own", {own_deny, inherited_admins}, {own_deny, grant, inherited_admins}},
      {"merged with an equal entry",
       {{TILL_USER, READ_EXECUTE, OI | CI}, inherited_admins},
       {{TILL_USER, READ_EXECUTE | MODIFY, OI | CI}, inherited_admins}},
      {"an entry with other flags is another entry",
       {{TILL_USER, READ_EXECUTE, CI}},
       {{TILL_USER, READ_EXECUTE, CI}, grant}},
      {"an inherited entry for the account is not the folder's own",
       {{TILL_USER, READ_EXECUTE, OI | CI | I}},
       {grant, {TILL_USER, READ_EXECUTE, OI | CI | I}}},
  };
  for (const Case& c : cases) {
    const Descriptor granted = with_grant({"S-1-5-18", true, c.before}, TILL_USER, MODIFY);
    EXPECT_EQ(granted, (Descriptor{"S-1-5-18", true, c.after})) << c.what;
  }
  // What a file and a folder below the granted folder inherit of it.
  const Descriptor folder = with_grant({ADMINS, false, {inherited_admins}}, TILL_USER, MODIFY);
  EXPECT_EQ(inherited_entries(folder, false, ADMINS),
            (std::vector<Ace>{{TILL_USER, MODIFY, I}, {ADMINS, FULL_CONTROL, I}}));
  EXPECT_EQ(inherited_entries(folder, true, ADMINS),
            (std::vector<Ace>{{TILL_USER, MODIFY, OI | CI | I}, inherited_admins}));
}

// The seam's check on its own: what was applied, and what a read-back that differs returns.
TEST(ApplyChecked, RefusesWhatDidNotTakeAndNeverReadsAfterAFailedApply) {
  MemAcl acl;
  const fs::path folder = mem_volume() / "deploy";
  acl.add(folder, Kind::Folder);
  Object object(folder, Kind::Folder);
  EXPECT_TRUE(apply_checked(acl, object, lock_down_rules(false)));

  MemAcl made_up;  // a system that says yes and keeps nothing
  made_up.add(folder, Kind::Folder);
  made_up.on_read = [](const fs::path&, const Descriptor&) -> Result<Descriptor> {
    return Descriptor{"S-1-5-21-0-0-0-1000", false, {{"S-1-1-0", 0x1200A9, 0x03, true}}};
  };
  EXPECT_EQ(apply_checked(made_up, object, lock_down_rules(false)).error(),
            "its access rules did not take: asked for " + describe(lock_down_rules(false)) +
                "; found owner S-1-5-21-0-0-0-1000, inheriting, S-1-1-0 allow 0x1200a9 (OI)(CI)");

  MemAcl refused;
  // Counted so that the test can show the early return: after a refused apply nothing is read, and
  // the apply's own message comes back unaltered.
  int reads = 0;
  refused.on_apply = [](const fs::path&) -> Result<void> {
    return fail("setting its access rules: Access is denied. (os error 5)");
  };
  refused.on_read = [&](const fs::path&, const Descriptor& held) -> Result<Descriptor> {
    ++reads;
    return held;
  };
  EXPECT_EQ(apply_checked(refused, object, lock_down_rules(true)).error(),
            "setting its access rules: Access is denied. (os error 5)");
  EXPECT_EQ(reads, 0);
}

// A deploy folder as a till user could have left it before kestrun's first run: a plain folder
// of theirs, closed to everyone else, files of theirs in it, links to a folder of theirs.
struct PlantedDeploy {
  MemAcl acl;
  const fs::path deploy = mem_volume() / "ProgramData" / "Orvanta" / "deploy";
  const fs::path elsewhere = mem_volume() / "Users" / "wintec" / "mine";
  // Protected and with one entry, so nothing from lock_down_rules is present at the start, and any
  // of it found later was put there by the walk.
  const Descriptor users = {TILL_USER, true, {{TILL_USER, FULL_CONTROL, OI | CI}}};

  PlantedDeploy() {
    acl.add(mem_volume() / "ProgramData", Kind::Folder, lock_down_rules(true));
    acl.add(elsewhere, Kind::Folder, users);
    acl.add(elsewhere / "notes.txt", Kind::File, users);
    acl.add(deploy / "cache", Kind::Folder, users);
    acl.add(deploy / "cache" / "uv", Kind::Folder, users);
    acl.add(deploy / "cache" / "uv" / "uv-0.5.1.zip", Kind::File, users);
    // The owner is already right here while the entry is the till user's. A walk that looked at
    // owners alone would leave that user's access in place. The single entry also lets a test tell
    // whether the file was reached, since the inherited rules would hold two.
    acl.add(deploy / "installed.json", Kind::File, {ADMINS, false, {{TILL_USER, MODIFY, 0}}});
  }
  // Looks at both the log and the rules as they stand: the log catches a write that put back equal
  // rules, the comparison a change that left no log entry.
  bool elsewhere_untouched() const {
    for (const auto& [path, rules] : acl.applied) {
      if (path == elsewhere || path.parent_path() == elsewhere) return false;
    }
    return acl.nodes.at(elsewhere).rules == users &&
           acl.nodes.at(elsewhere / "notes.txt").rules == users;
  }
};

// The five writes expected are the deploy folder, cache, uv, the zip and installed.json; the two
// links are removed without rules being set on them.
TEST(LockDownWalk, EveryEntryBecomesTheAdministratorsAndInheritsAndLinksGoAsLinks) {
  PlantedDeploy till;
  till.acl.add_link(till.deploy / "self", till.elsewhere, true);
  till.acl.add_link(till.deploy / "cache" / "uv" / "0.5.1", till.elsewhere, true);
  ASSERT_TRUE(lock_down_walk(till.acl, till.deploy, false, Below::Inherit));

  EXPECT_EQ(till.acl.nodes.at(till.deploy).rules, lock_down_rules(false));
  const Descriptor folder = inheriting(lock_down_rules(false), true, ADMINS);
  const Descriptor file = inheriting(lock_down_rules(false), false, ADMINS);
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache").rules, folder);
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache" / "uv").rules, folder);
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache" / "uv" / "uv-0.5.1.zip").rules, file);
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "installed.json").rules, file);
  // Listings are sorted by name and cache is walked to its end before self is reached, so the
  // deeper link goes first.
  EXPECT_EQ(till.acl.removed,
            (std::vector<fs::path>{till.deploy / "cache" / "uv" / "0.5.1", till.deploy / "self"}));
  EXPECT_TRUE(till.elsewhere_untouched());
  // Each entry's rules were read back: nothing applied twice, the folders above the deploy
  // folder (made here) not at all.
  EXPECT_EQ(till.acl.applied.size(), 5u);
  EXPECT_TRUE(till.acl.applied_to(till.deploy.parent_path()).empty());

  // A second walk finds every entry as it should be and writes nothing.
  till.acl.applied.clear();
  ASSERT_TRUE(lock_down_walk(till.acl, till.deploy, false, Below::Inherit));
  EXPECT_TRUE(till.acl.applied.empty());
}

TEST(LockDownWalk, ALinkThatCannotBeRemovedStopsTheWalkNamingItAndNothingGoesThroughIt) {
  PlantedDeploy till;
  till.acl.add_link(till.deploy / "cache" / "uv" / "0.5.1", till.elsewhere, false);
  auto done = lock_down_walk(till.acl, till.deploy, false, Below::Inherit);
  ASSERT_FALSE(done);
  // The failed removal already names the link, so the walk adds no prefix; with one, the path
  // would appear twice.
  EXPECT_EQ(done.error(), display(till.deploy / "cache" / "uv" / "0.5.1") +
                              " is a link that cannot be removed as a link");
  EXPECT_TRUE(till.elsewhere_untouched());
  EXPECT_TRUE(till.acl.nodes.contains(till.deploy / "cache" / "uv" / "0.5.1"));
  // What came before it in the walk is done; nothing after it is.
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache" / "uv").rules,
            inheriting(lock_down_rules(false), true, ADMINS));
  // "0.5.1" sorts ahead of "uv-0.5.1.zip", so the walk stops between uv, already written, and the
  // zip, which still has the till user's rules.
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache" / "uv" / "uv-0.5.1.zip").rules, till.users);
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "installed.json").rules.owner, ADMINS);
  // The administrators owned this file from the start, so the owner proves little. The count does:
  // one entry is the original, two would mean the file had been made to inherit.
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "installed.json").rules.entries.size(), 1u);
}

TEST(LockDownWalk, KeptEntriesAreLeftAloneAndTheFirstFailureStops) {
  PlantedDeploy kept;
  // This link cannot be removed, yet the walk must succeed, because Below::Keep leaves what lies
  // below the folder alone, links included.
  kept.acl.add_link(kept.deploy / "self", kept.elsewhere, false);
  ASSERT_TRUE(lock_down_walk(kept.acl, kept.deploy, true, Below::Keep));
  EXPECT_EQ(kept.acl.applied.size(), 1u);
  EXPECT_EQ(kept.acl.applied_to(kept.deploy), std::vector<Descriptor>{lock_down_rules(true)});
  EXPECT_TRUE(kept.acl.removed.empty());

  PlantedDeploy failing;
  // Fails for uv and lets the rest through, which puts the failure in the middle of the tree:
  // deploy and cache come before it, the zip and installed.json after.
  failing.acl.on_apply = [&](const fs::path& path) -> Result<void> {
    if (path == failing.deploy / "cache" / "uv") {
      return fail("setting its access rules: Access is denied. (os error 5)");
    }
    return {};
  };
  auto done = lock_down_walk(failing.acl, failing.deploy, false, Below::Inherit);
  ASSERT_FALSE(done);
  // An apply error names no path, so the walk puts the entry's path in front, unlike the link's
  // message above.
  EXPECT_EQ(done.error(), display(failing.deploy / "cache" / "uv") +
                              ": setting its access rules: Access is denied. (os error 5)");
  EXPECT_EQ(failing.acl.applied.size(), 2u);  // the deploy folder and its cache
  EXPECT_EQ(failing.acl.nodes.at(failing.deploy / "installed.json").rules.owner, ADMINS);
  EXPECT_EQ(failing.acl.nodes.at(failing.deploy / "installed.json").rules.entries,
            (std::vector<Ace>{{TILL_USER, MODIFY, 0}}));
}

TEST(LockDownWalk, AnEntryGoneSinceTheListingIsPassedOver) {
  // Another run, holding the lock, removes a file while this one walks the folder.
  PlantedDeploy till;
  // Opening cache sets off the removal because it sorts before installed.json: the deploy folder
  // has been listed by then, and the file is still to come.
  till.acl.on_entry = [&](const fs::path& path) {
    if (path == till.deploy / "cache") till.acl.nodes.erase(till.deploy / "installed.json");
  };
  ASSERT_TRUE(lock_down_walk(till.acl, till.deploy, false, Below::Inherit));
  EXPECT_FALSE(till.acl.nodes.contains(till.deploy / "installed.json"));
  EXPECT_TRUE(till.acl.applied_to(till.deploy / "installed.json").empty());
  EXPECT_EQ(till.acl.nodes.at(till.deploy / "cache" / "uv" / "uv-0.5.1.zip").rules,
            inheriting(lock_down_rules(false), false, ADMINS));
}

// The till user's profile as Windows makes it, for the walks that inherit from it.
Descriptor profile_rules() {
  return {TILL_USER,
          true,
          {{SYSTEM, FULL_CONTROL, OI | CI},
           {ADMINS, FULL_CONTROL, OI | CI},
           {TILL_USER, FULL_CONTROL, OI | CI}}};
}

TEST(InheritWalk, OwnersStayOwnEntriesAndProtectionGoAndLinksAreLeftAsTheyAre) {
  MemAcl acl;
  const fs::path profile = mem_volume() / "Users" / "wintec";
  const fs::path live = profile / "startup";
  const fs::path outside = mem_volume() / "ProgramData" / "Orvanta" / "deploy";
  acl.add(profile, Kind::Folder, profile_rules());
  acl.add(outside, Kind::Folder, lock_down_rules(false));
  acl.add(live, Kind::Folder, inheriting(lock_down_rules(false), true, ADMINS));
  acl.add(live / "pos", Kind::Folder, {TILL_USER, true, {{TILL_USER, FULL_CONTROL, OI | CI}}});
  // One entry of the file's own and one marked INHERITED: both must go, the second being replaced
  // by what pos now passes on.
  acl.add(live / "pos" / "__init__.py", Kind::File,
          {ADMINS, false, {{"S-1-1-0", FULL_CONTROL, 0}, {ADMINS, FULL_CONTROL, I}}});
  acl.add_link(live / "receipts_link", outside, true);
  ASSERT_TRUE(inherit_walk(acl, live));

  // The owner stays ADMINS although the profile belongs to the till user: inheriting takes the
  // owner as an argument and never from the parent.
  EXPECT_EQ(acl.nodes.at(live).rules, inheriting(profile_rules(), true, ADMINS));
  // Worked out from the new rules of live, level by level, as the walk must do: a child computed
  // from its parent's old rules would keep entries the parent no longer has.
  const Descriptor pos = inheriting(acl.nodes.at(live).rules, true, TILL_USER);
  EXPECT_EQ(acl.nodes.at(live / "pos").rules, pos);
  EXPECT_EQ(acl.nodes.at(live / "pos" / "__init__.py").rules, inheriting(pos, false, ADMINS));
  EXPECT_EQ(
      acl.nodes.at(live / "pos" / "__init__.py").rules.entries,
      (std::vector<Ace>{
          {SYSTEM, FULL_CONTROL, I}, {ADMINS, FULL_CONTROL, I}, {TILL_USER, FULL_CONTROL, I}}));
  EXPECT_TRUE(acl.nodes.contains(live / "receipts_link"));
  EXPECT_TRUE(acl.removed.empty());
  EXPECT_TRUE(acl.applied_to(live / "receipts_link").empty());
  EXPECT_EQ(acl.nodes.at(outside).rules, lock_down_rules(false));
  EXPECT_TRUE(acl.applied_to(profile).empty());

  // A link at the path itself is refused, and nothing is done.
  acl.applied.clear();
  auto refused = inherit_walk(acl, live / "receipts_link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), display(live / "receipts_link") + " is a link; refusing to use it");
  EXPECT_TRUE(acl.applied.empty());
}

TEST(GrantWalk, TheFolderHoldsTheGrantAndEverythingBelowInheritsIt) {
  MemAcl acl;
  const fs::path maker = mem_volume() / "ProgramData" / "Orvanta";
  const fs::path data = maker / "payment_gateway";
  acl.add(maker, Kind::Folder, lock_down_rules(true));
  const Descriptor made = inheriting(lock_down_rules(true), true, ADMINS);
  acl.add(data, Kind::Folder, made);
  acl.add(data / "gateway.toml", Kind::File, inheriting(made, false, ADMINS));
  // Protected, so logs must lose its protection before it shows data's entries; today.log starts
  // with an empty list and depends on logs being done first.
  acl.add(data / "logs", Kind::Folder, {TILL_USER, true, {{TILL_USER, FULL_CONTROL, OI | CI}}});
  acl.add(data / "logs" / "today.log", Kind::File, {TILL_USER, false, {}});
  acl.add_link(data / "elsewhere", maker / "deploy", true);
  ASSERT_TRUE(grant_walk(acl, data, "wintec"));

  // made has inherited entries alone, so the grant goes in front of them; that is why today.log,
  // two levels down, has it as its first entry.
  const Descriptor granted = with_grant(made, TILL_USER, MODIFY);
  EXPECT_EQ(acl.nodes.at(data).rules, granted);
  EXPECT_EQ(acl.nodes.at(data / "gateway.toml").rules, inheriting(granted, false, ADMINS));
  const Descriptor logs = inheriting(granted, true, TILL_USER);
  EXPECT_EQ(acl.nodes.at(data / "logs").rules, logs);
  EXPECT_EQ(acl.nodes.at(data / "logs" / "today.log").rules, inheriting(logs, false, TILL_USER));
  EXPECT_EQ(acl.nodes.at(data / "logs" / "today.log").rules.entries.front(),
            (Ace{TILL_USER, MODIFY, I}));
  EXPECT_TRUE(acl.applied_to(data / "elsewhere").empty());
  EXPECT_TRUE(acl.removed.empty());

  // Granted once more, nothing changes.
  acl.applied.clear();
  // The folder's own entry for that SID already has the mask, so with_grant merges MODIFY into
  // itself and the rules come out equal.
  ASSERT_TRUE(grant_walk(acl, data, "wintec"));
  EXPECT_TRUE(acl.applied.empty());

  EXPECT_EQ(grant_walk(acl, data, "nobody").error(),
            "the account nobody: No mapping between account names and security IDs was done. "
            "(os error 1332)");
  // A grant makes no folder: a missing one is an error, where lock_down_walk would make it.
  EXPECT_EQ(grant_walk(acl, maker / "missing", "wintec").error(),
            display(maker / "missing") + ": no such folder");
  acl.add_link(maker / "linked", data, true);
  // This is the wording of Acl::folder when it refuses a link, shorter than what inherit_walk
  // gives for a link at its path.
  EXPECT_EQ(grant_walk(acl, maker / "linked", "wintec").error(),
            display(maker / "linked") + " is a link");
}

}  // namespace
}  // namespace kestrun::platform
