// FileOps::copy_tree's base version over the in-memory files: what it copies, what it leaves out
// and why, and the races of a tree that another user changes while it is copied (through a
// wrapper that changes the tree at one call).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/changing_file_ops.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using Change = ChangingFileOps::Op;

// Builds small trees in a MemFileOps, runs copy_tree on them and compares two results: the list of
// left-out entries with their reasons, and the target tree flattened to sorted text. The first two
// tests call copy_tree on the MemFileOps itself, over a tree that stays still. For the races, a
// ChangingFileOps stands between copy_tree and the same MemFileOps and runs one change just before
// a chosen call on a chosen path. The links lead to a folder outside the release, so following one
// would bring foreign entries into the target, where the comparison shows them.
const fs::path RUNNING_RELEASE = "/users/wintec/startup";
const fs::path NEW_RELEASE = "/deploy/staging/startup";
const fs::path ADMINS_ONLY = "/deploy/secret";

// Every entry below a folder: "rel=bytes" for a file, "rel/" for a folder, "rel@" for a link.
std::vector<std::string> copied_tree(const MemFileOps& mem, const fs::path& folder) {
  std::vector<std::string> out;
  for (const fs::path& path : mem.all()) {
    const fs::path rel = path.lexically_relative(folder);
    // The whole file store is listed, so what is not below the folder must be dropped here. The
    // folder itself comes out as ".", and a path elsewhere starts with "..": seen from
    // "/deploy/staging/startup", "/deploy/secret" is "../../secret".
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    const std::string name = rel.generic_string();
    if (auto bytes = mem.get(path)) {
      out.push_back(name + "=" + *bytes);
    } else {
      // An entry without bytes is a link if it has a target and otherwise a folder, so a link
      // copied as a link would show up as "@" and fail the comparison.
      out.push_back(name + (mem.link_target(path) ? "@" : "/"));
    }
  }
  // Sorting frees the expected lists from the store's own order. A folder comes before its
  // contents, since "logs/" is a prefix of "logs/a.log=a".
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> left_texts(const std::vector<LeftOut>& left) {
  std::vector<std::string> out;
  // The order is kept, not sorted, so the tests also check the order in which the walk met the
  // entries.
  for (const LeftOut& l : left) out.push_back(display(l.path) + " " + l.why);
  return out;
}

// A running release with a file, a folder of files and a folder below it.
void furnish_release(MemFileOps& mem) {
  // This file lies outside the release and is the bait: the tests' links point at it or at its
  // folder.
  mem.put(ADMINS_ONLY / "keys.txt", "the administrators' alone");
  mem.put(RUNNING_RELEASE / "pos.db", "sales");
  mem.put(RUNNING_RELEASE / "logs" / "a.log", "a");
  mem.put(RUNNING_RELEASE / "logs" / "b.log", "b");
  mem.put(RUNNING_RELEASE / "logs" / "old" / "c.log", "c");
  // The target folder is there before the copy starts. A failed ASSERT in a helper returns from
  // the helper alone; the calling test goes on.
  ASSERT_TRUE(mem.create_directories(NEW_RELEASE));
}

TEST(CopyTree, CopiesFoldersAndFilesAndLeavesOutEveryLinkUnfollowed) {
  MemFileOps mem;
  furnish_release(mem);
  mem.link(RUNNING_RELEASE / "logs" / "deep_link", ADMINS_ONLY);
  mem.link(RUNNING_RELEASE / "top_link", ADMINS_ONLY / "keys.txt");
  auto left = mem.copy_tree(RUNNING_RELEASE, NEW_RELEASE);
  ASSERT_TRUE(left) << left.error().message();
  // In the order met: the walk goes through "logs" before "top_link".
  EXPECT_EQ(left_texts(*left), (std::vector<std::string>{
                                   display(RUNNING_RELEASE / "logs" / "deep_link") + " is a link",
                                   display(RUNNING_RELEASE / "top_link") + " is a link"}));
  EXPECT_EQ(copied_tree(mem, NEW_RELEASE),
            (std::vector<std::string>{"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/",
                                      "logs/old/c.log=c", "pos.db=sales"}));
  // The four are a.log, b.log, c.log and pos.db; the two folders made on the way do not count.
  EXPECT_EQ(mem.unflushed(NEW_RELEASE).size(), 4u);  // copied as copy() copies: not flushed
}

TEST(CopyTree, TheTopItselfIsCopiedLeftOutOrMissed) {
  {
    SCOPED_TRACE("a file at the top, replacing a file at the target");
    MemFileOps mem;
    furnish_release(mem);
    // The old text is longer on purpose: writing "sales" over it without cutting the file would
    // leave a tail behind.
    mem.put(NEW_RELEASE / "pos.db", "an older copy, longer than the new one");
    auto left = mem.copy_tree(RUNNING_RELEASE / "pos.db", NEW_RELEASE / "pos.db");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(mem.get(NEW_RELEASE / "pos.db"), "sales");
  }
  {
    SCOPED_TRACE("a link at the top");
    MemFileOps mem;
    furnish_release(mem);
    mem.link("/users/wintec/linked", ADMINS_ONLY);
    auto left = mem.copy_tree("/users/wintec/linked", NEW_RELEASE / "linked");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left_texts(*left), std::vector<std::string>{"/users/wintec/linked is a link"});
    // A link at the top is a success with one entry left out, and not even an empty "linked"
    // folder is made at the target.
    EXPECT_TRUE(copied_tree(mem, NEW_RELEASE).empty());
  }
  {
    SCOPED_TRACE("nothing at the top: no listing named it, so it is a failure");
    MemFileOps mem;
    furnish_release(mem);
    auto left = mem.copy_tree(RUNNING_RELEASE / "nothing", NEW_RELEASE / "nothing");
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().not_found) << left.error().message();
    // The error carries the source path, not the target's. In the race tests a listed entry that
    // vanishes is only left out; here the caller named the path, so its absence is an error.
    EXPECT_EQ(left.error().path, RUNNING_RELEASE / "nothing");
    EXPECT_FALSE(mem.exists(NEW_RELEASE / "nothing").value());
  }
  {
    SCOPED_TRACE("a target that cannot be made ends the copy, naming it");
    MemFileOps mem;
    furnish_release(mem);
    // A file stands where the target's parent folder would have to be, so the target cannot be
    // created below it.
    mem.put("/deploy/staging/file", "not a folder");
    auto left = mem.copy_tree(RUNNING_RELEASE, "/deploy/staging/file/startup");
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message(), "/deploy/staging/file/startup: not a folder");
  }
}

// The till user changes the running release at one moment of the copy. Whatever they do, no
// byte of the administrators' folder reaches the copy, the rest is copied, and what changed is
// left out with the reason it was found to be.
TEST(CopyTree, AnEntryChangedAfterItsFolderWasListedIsLeftOutWithWhy) {
  struct Case {
    const char* what;
    // The change runs just before this operation is called on the path `at`, which fixes the
    // moment of the race.
    Change op;
    fs::path at;
    // Takes the MemFileOps beneath the wrapper, so the change's own calls do not pass through the
    // wrapper again.
    std::function<void(MemFileOps&)> change;
    std::vector<std::string> left_out;  // "{path} {why}"
    // In the sorted form that copied_tree returns.
    std::vector<std::string> copied;
  };
  const std::vector<std::string> logs_gone{"pos.db=sales"};
  const auto link_over = [](const fs::path& path) {
    // The path is captured by value because the returned function outlives the parameter. The old
    // entry is moved away rather than removed, so this works for files and folders alike, and the
    // link then takes the freed name.
    return [path](MemFileOps& m) {
      ASSERT_TRUE(m.rename(path, "/users/wintec/moved"));
      m.link(path, ADMINS_ONLY);
    };
  };
  // The expected trees show how far the copy had come. A change before Status on "logs" leaves no
  // "logs/" at the target, while one before List leaves an empty "logs/", because the target
  // folder is made between the look and the listing.
  const Case cases[] = {
      {"a listed file removed before it is looked at",
       Change::Status,
       RUNNING_RELEASE / "pos.db",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove(RUNNING_RELEASE / "pos.db")); },
       {display(RUNNING_RELEASE / "pos.db") + " is gone"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a listed file made a link before it is looked at",
       Change::Status,
       RUNNING_RELEASE / "pos.db",
       link_over(RUNNING_RELEASE / "pos.db"),
       {display(RUNNING_RELEASE / "pos.db") + " is a link"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a listed folder renamed away and a link put in its place",
       Change::Status,
       RUNNING_RELEASE / "logs",
       link_over(RUNNING_RELEASE / "logs"),
       {display(RUNNING_RELEASE / "logs") + " is a link"},
       logs_gone},
      {"a listed folder made a file",
       Change::Status,
       RUNNING_RELEASE / "logs",
       [](MemFileOps& m) {
         ASSERT_TRUE(m.rename(RUNNING_RELEASE / "logs", "/users/wintec/moved"));
         m.put(RUNNING_RELEASE / "logs", "a file now");
       },
       {display(RUNNING_RELEASE / "logs") + " is no longer a folder"},
       logs_gone},
      {"a listed file made a folder",
       Change::Status,
       RUNNING_RELEASE / "pos.db",
       [](MemFileOps& m) {
         ASSERT_TRUE(m.remove(RUNNING_RELEASE / "pos.db"));
         // Putting a file below "pos.db" turns that name into a folder, which is why the file of
         // that name has to go first.
         m.put(RUNNING_RELEASE / "pos.db" / "inside", "x");
       },
       {display(RUNNING_RELEASE / "pos.db") + " is no longer a file"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a folder swapped for a link between its look and its listing",
       Change::List,
       RUNNING_RELEASE / "logs",
       link_over(RUNNING_RELEASE / "logs"),
       {display(RUNNING_RELEASE / "logs") + " is a link"},
       {"logs/", "pos.db=sales"}},
      {"a folder removed between its look and its listing",
       Change::List,
       RUNNING_RELEASE / "logs",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove_tree(RUNNING_RELEASE / "logs")); },
       {display(RUNNING_RELEASE / "logs") + " is gone"},
       {"logs/", "pos.db=sales"}},
      {"a file removed between its look and its copy",
       Change::Copy,
       RUNNING_RELEASE / "logs" / "a.log",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove(RUNNING_RELEASE / "logs" / "a.log")); },
       {display(RUNNING_RELEASE / "logs" / "a.log") + " is gone"},
       {"logs/", "logs/b.log=b", "logs/old/", "logs/old/c.log=c", "pos.db=sales"}},
      {"a file made a link between its look and its copy",
       Change::Copy,
       RUNNING_RELEASE / "logs" / "a.log",
       link_over(RUNNING_RELEASE / "logs" / "a.log"),
       {display(RUNNING_RELEASE / "logs" / "a.log") + " is a link"},
       {"logs/", "logs/b.log=b", "logs/old/", "logs/old/c.log=c", "pos.db=sales"}},
      {"the folder above a listed file swapped for a link",
       Change::Status,
       RUNNING_RELEASE / "logs" / "b.log",
       link_over(RUNNING_RELEASE / "logs"),
       // b.log is reached through the link no more; the folder's later entries are refused the
       // same way, and nothing of the secret folder is read.
       {display(RUNNING_RELEASE / "logs" / "b.log") + " is a link",
        display(RUNNING_RELEASE / "logs" / "old") + " is a link"},
       {"logs/", "logs/a.log=a", "pos.db=sales"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFileOps mem;
    furnish_release(mem);
    ChangingFileOps ops(mem);
    // The function holds references to `c` and `mem`; both outlive the copy, which runs within the
    // same turn of the loop.
    ops.before(c.op, c.at, [&] { c.change(mem); });
    // Called on the wrapper, not on `mem`: only calls that pass through the wrapper can set off
    // the change.
    auto left = ops.copy_tree(RUNNING_RELEASE, NEW_RELEASE);
    ASSERT_TRUE(left) << left.error().message();
    // Shows that the chosen call was really reached. Without it, a copy that no longer makes that
    // call would fail below with no hint that the change never ran.
    EXPECT_TRUE(ops.changed());
    EXPECT_EQ(left_texts(*left), c.left_out);
    EXPECT_EQ(copied_tree(mem, NEW_RELEASE), c.copied);
    // The link gives a way into this folder, so this checks that the copy did not write through it
    // either.
    EXPECT_EQ(mem.get(ADMINS_ONLY / "keys.txt"), "the administrators' alone");
  }
}

}  // namespace
}  // namespace kestrun::files
