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
using Op = ChangingFileOps::Op;

const fs::path FROM = "/users/wintec/startup";
const fs::path TO = "/deploy/staging/startup";
const fs::path SECRET = "/deploy/secret";

// Every entry below a folder: "rel=bytes" for a file, "rel/" for a folder, "rel@" for a link.
std::vector<std::string> tree_of(const MemFileOps& mem, const fs::path& folder) {
  std::vector<std::string> out;
  for (const fs::path& path : mem.all()) {
    const fs::path rel = path.lexically_relative(folder);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    const std::string name = rel.generic_string();
    if (auto bytes = mem.get(path)) {
      out.push_back(name + "=" + *bytes);
    } else {
      out.push_back(name + (mem.link_target(path) ? "@" : "/"));
    }
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> texts(const std::vector<LeftOut>& left) {
  std::vector<std::string> out;
  for (const LeftOut& l : left) out.push_back(display(l.path) + " " + l.why);
  return out;
}

// A running release with a file, a folder of files and a folder below it.
void furnish(MemFileOps& mem) {
  mem.put(SECRET / "keys.txt", "the administrators' alone");
  mem.put(FROM / "pos.db", "sales");
  mem.put(FROM / "logs" / "a.log", "a");
  mem.put(FROM / "logs" / "b.log", "b");
  mem.put(FROM / "logs" / "old" / "c.log", "c");
  ASSERT_TRUE(mem.create_directories(TO));
}

TEST(CopyTree, CopiesFoldersAndFilesAndLeavesOutEveryLinkUnfollowed) {
  MemFileOps mem;
  furnish(mem);
  mem.link(FROM / "logs" / "deep_link", SECRET);
  mem.link(FROM / "top_link", SECRET / "keys.txt");
  auto left = mem.copy_tree(FROM, TO);
  ASSERT_TRUE(left) << left.error().message();
  // In the order met: the walk goes through "logs" before "top_link".
  EXPECT_EQ(texts(*left),
            (std::vector<std::string>{display(FROM / "logs" / "deep_link") + " is a link",
                                      display(FROM / "top_link") + " is a link"}));
  EXPECT_EQ(tree_of(mem, TO),
            (std::vector<std::string>{"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/",
                                      "logs/old/c.log=c", "pos.db=sales"}));
  EXPECT_EQ(mem.unflushed(TO).size(), 4u);  // copied as copy() copies: not flushed
}

TEST(CopyTree, TheTopItselfIsCopiedLeftOutOrMissed) {
  {
    SCOPED_TRACE("a file at the top, replacing a file at the target");
    MemFileOps mem;
    furnish(mem);
    mem.put(TO / "pos.db", "an older copy, longer than the new one");
    auto left = mem.copy_tree(FROM / "pos.db", TO / "pos.db");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(mem.get(TO / "pos.db"), "sales");
  }
  {
    SCOPED_TRACE("a link at the top");
    MemFileOps mem;
    furnish(mem);
    mem.link("/users/wintec/linked", SECRET);
    auto left = mem.copy_tree("/users/wintec/linked", TO / "linked");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(texts(*left), std::vector<std::string>{"/users/wintec/linked is a link"});
    EXPECT_TRUE(tree_of(mem, TO).empty());
  }
  {
    SCOPED_TRACE("nothing at the top: no listing named it, so it is a failure");
    MemFileOps mem;
    furnish(mem);
    auto left = mem.copy_tree(FROM / "nothing", TO / "nothing");
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().not_found) << left.error().message();
    EXPECT_EQ(left.error().path, FROM / "nothing");
    EXPECT_FALSE(mem.exists(TO / "nothing").value());
  }
  {
    SCOPED_TRACE("a target that cannot be made ends the copy, naming it");
    MemFileOps mem;
    furnish(mem);
    mem.put("/deploy/staging/file", "not a folder");
    auto left = mem.copy_tree(FROM, "/deploy/staging/file/startup");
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
    Op op;
    fs::path at;
    std::function<void(MemFileOps&)> change;
    std::vector<std::string> left_out;  // "{path} {why}"
    std::vector<std::string> copied;
  };
  const std::vector<std::string> logs_gone{"pos.db=sales"};
  const auto link_over = [](const fs::path& path) {
    return [path](MemFileOps& m) {
      ASSERT_TRUE(m.rename(path, "/users/wintec/moved"));
      m.link(path, SECRET);
    };
  };
  const Case cases[] = {
      {"a listed file removed before it is looked at",
       Op::Status,
       FROM / "pos.db",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove(FROM / "pos.db")); },
       {display(FROM / "pos.db") + " is gone"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a listed file made a link before it is looked at",
       Op::Status,
       FROM / "pos.db",
       link_over(FROM / "pos.db"),
       {display(FROM / "pos.db") + " is a link"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a listed folder renamed away and a link put in its place",
       Op::Status,
       FROM / "logs",
       link_over(FROM / "logs"),
       {display(FROM / "logs") + " is a link"},
       logs_gone},
      {"a listed folder made a file",
       Op::Status,
       FROM / "logs",
       [](MemFileOps& m) {
         ASSERT_TRUE(m.rename(FROM / "logs", "/users/wintec/moved"));
         m.put(FROM / "logs", "a file now");
       },
       {display(FROM / "logs") + " is no longer a folder"},
       logs_gone},
      {"a listed file made a folder",
       Op::Status,
       FROM / "pos.db",
       [](MemFileOps& m) {
         ASSERT_TRUE(m.remove(FROM / "pos.db"));
         m.put(FROM / "pos.db" / "inside", "x");
       },
       {display(FROM / "pos.db") + " is no longer a file"},
       {"logs/", "logs/a.log=a", "logs/b.log=b", "logs/old/", "logs/old/c.log=c"}},
      {"a folder swapped for a link between its look and its listing",
       Op::List,
       FROM / "logs",
       link_over(FROM / "logs"),
       {display(FROM / "logs") + " is a link"},
       {"logs/", "pos.db=sales"}},
      {"a folder removed between its look and its listing",
       Op::List,
       FROM / "logs",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove_tree(FROM / "logs")); },
       {display(FROM / "logs") + " is gone"},
       {"logs/", "pos.db=sales"}},
      {"a file removed between its look and its copy",
       Op::Copy,
       FROM / "logs" / "a.log",
       [](MemFileOps& m) { ASSERT_TRUE(m.remove(FROM / "logs" / "a.log")); },
       {display(FROM / "logs" / "a.log") + " is gone"},
       {"logs/", "logs/b.log=b", "logs/old/", "logs/old/c.log=c", "pos.db=sales"}},
      {"a file made a link between its look and its copy",
       Op::Copy,
       FROM / "logs" / "a.log",
       link_over(FROM / "logs" / "a.log"),
       {display(FROM / "logs" / "a.log") + " is a link"},
       {"logs/", "logs/b.log=b", "logs/old/", "logs/old/c.log=c", "pos.db=sales"}},
      {"the folder above a listed file swapped for a link",
       Op::Status,
       FROM / "logs" / "b.log",
       link_over(FROM / "logs"),
       // b.log is reached through the link no more; the folder's later entries are refused the
       // same way, and nothing of the secret folder is read.
       {display(FROM / "logs" / "b.log") + " is a link",
        display(FROM / "logs" / "old") + " is a link"},
       {"logs/", "logs/a.log=a", "pos.db=sales"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFileOps mem;
    furnish(mem);
    ChangingFileOps ops(mem);
    ops.before(c.op, c.at, [&] { c.change(mem); });
    auto left = ops.copy_tree(FROM, TO);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(ops.changed());
    EXPECT_EQ(texts(*left), c.left_out);
    EXPECT_EQ(tree_of(mem, TO), c.copied);
    EXPECT_EQ(mem.get(SECRET / "keys.txt"), "the administrators' alone");
  }
}

}  // namespace
}  // namespace kestrun::files
