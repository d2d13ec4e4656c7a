// MemFileOps against the seam's contract: every operation over one small till (links, read-only
// files, missing parents), the OutFile and InFile rules, times, and replace when a step fails.
#include "files/mem_file_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/faulty_file_ops.h"
#include "testing/start_gate.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Op = FaultyFileOps::Op;

#ifdef _WIN32
// The drive keeps its separator: "C:" alone names that drive's current folder, so paths built on
// it would be relative and rel() would not strip them.
const fs::path R = "C:\\";
#else
// The root of the POSIX build. at() and rel() hide the difference between the two roots, so the
// expected texts below are written once for both builds.
const fs::path R = "/";
#endif

// A path under the root from a generic relative text ("till/app").
fs::path at(std::string_view rel) { return (R / fs::path(rel)).make_preferred(); }

// The inverse of at(): strips the root and turns separators into "/", purely on the text, so no
// disk is asked. at("till/app") comes back as "till/app"; a relative path such as "rel/x" has no
// root to strip and passes through.
std::string rel(const fs::path& p) {
  return (p.is_absolute() ? p.lexically_relative(R) : p).generic_string();
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Kind gains one. The "?" is reached just for a value outside the four cases.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Missing:
      return "missing";
    case Kind::File:
      return "file";
    case Kind::Folder:
      return "folder";
    case Kind::Link:
      return "link";
  }
  return "?";
}

// "{path}: " first when the error names a path (every operation's does; the writes of a file
// already open do not).
std::string describe(const OsError& e) {
  // The flags are part of the text, so a case that compares it checks not_found and already_exists
  // too, both when set and when not. Creating a file under a missing folder gives
  // "till/none/n.txt: no such file or folder [not_found]".
  return (e.path.empty() ? "" : rel(e.path) + ": ") + e.text + (e.not_found ? " [not_found]" : "") +
         (e.already_exists ? " [exists]" : "");
}
// Folds success and failure into one string, so that a table can hold either kind of result in the
// same field.
std::string outcome(const OsResult<void>& r) { return r ? "ok" : describe(r.error()); }

// Everything held, one line each: "a/" a folder, "a=bytes" a file ("!" when read-only),
// "a->b" a link.
std::set<std::string> state(MemFileOps& ops) {
  // A set, so that a test can erase and insert lines to build what it expects without caring about
  // order. Paths are unique in the store, so no two lines collapse into one.
  std::set<std::string> out;
  for (const fs::path& p : ops.all()) {
    auto st = ops.status(p);
    // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and this function
    // returns a set. The check on the next line then keeps a failed status from being
    // dereferenced.
    EXPECT_TRUE(st) << rel(p);
    if (!st) continue;
    if (st->kind == Kind::Folder) out.insert(rel(p) + "/");
    // get is dereferenced unchecked because status has just said this is a file, and get is empty
    // just for other kinds or nothing there. The same holds for link_target below.
    if (st->kind == Kind::File) out.insert(rel(p) + (st->read_only ? "!=" : "=") + *ops.get(p));
    if (st->kind == Kind::Link) out.insert(rel(p) + "->" + rel(*ops.link_target(p)));
  }
  return out;
}

// The till every case starts from.
void furnish(MemFileOps& ops) {
  // The order is free up to the read-only mark, since put and link make missing parents. The link
  // is even made before "precious" exists. It points at a folder with a file in it, so an
  // operation that wrongly followed it would find something to read, remove or overwrite, and the
  // change would show in state().
  ops.put(at("till/app/a.txt"), "A");
  ops.put(at("till/app/sub/b.txt"), "B");
  ops.link(at("till/app/ln"), at("precious"));
  ops.put(at("precious/keep.txt"), "K");
  ops.put(at("till/f.txt"), "F");
  // A failing ASSERT here returns from furnish alone, not from the test that called it; the
  // failure is still recorded.
  ASSERT_TRUE(ops.create_directories(at("till/empty")));
  // The three names sit around the read-only one in name order. remove_tree takes a.txt, stops at
  // ro.txt and does not reach z.txt, so the case on this folder shows both the order and the stop.
  ops.put(at("till/locked/a.txt"), "1");
  ops.put(at("till/locked/ro.txt"), "R");
  ops.put(at("till/locked/z.txt"), "2");
  // Set after the put, since the mark belongs to a file that is already there.
  ops.set_read_only(at("till/locked/ro.txt"), true);
}

// Entries are written in the order list returned them, so the comparison checks the sorting as
// well. An empty folder gives a plain "ok".
std::string listed(MemFileOps& ops, const fs::path& folder) {
  auto entries = ops.list(folder);
  if (!entries) return describe(entries.error());
  std::string out = "ok";
  for (const DirEntry& e : *entries) out += fmt::format(" {}:{}", rel(e.path), kind_name(e.kind));
  return out;
}

// Kind and size in one text: f.txt, which holds "F", gives "file 1". The table expects size 0 for
// folders, links and missing paths.
std::string looked(MemFileOps& ops, const fs::path& path) {
  auto st = ops.status(path);
  if (!st) return describe(st.error());
  return fmt::format("{} {}", kind_name(st->kind), st->size);
}

// The "ok " prefix keeps a file's bytes from being mistaken for an error text.
std::string read_out(MemFileOps& ops, const fs::path& path) {
  auto text = ops.read(path);
  return text ? "ok " + *text : describe(text.error());
}

std::string opened(MemFileOps& ops, const fs::path& path) {
  auto file = ops.open(path);
  return file ? "ok" : describe(file.error());
}

// Writes three bytes after creating, so that success leaves a line in state(): "till/n.txt=new".
// An empty file would not tell a write that went astray from one that arrived. No sync or close is
// needed, as a write is in the file once it returns.
std::string created(MemFileOps& ops, const fs::path& path, bool only_new) {
  auto file = only_new ? ops.create_new(path) : ops.create(path);
  if (!file) return describe(file.error());
  return outcome((*file)->write("new"));
}

// One row of the table: an operation run on a freshly furnished store, the exact text it must
// give, and how state() must differ afterwards. Leaving out both sets is itself a claim, that the
// store is unchanged, which is how the failing rows check that nothing was half done.
struct OpCase {
  const char* name;
  std::function<std::string(MemFileOps&)> run;
  std::string outcome;
  std::set<std::string> gone = {};   // lines of state() that vanish
  std::set<std::string> added = {};  // lines that appear
};

// The path an error names depends on the operation. rename names `from` even when `to` is what
// stops it ("till/f.txt: is a folder"), the copies name whichever side is at fault ("none/c.txt:
// ..."), and remove_tree names the entry it stopped at, not the folder it was given. A new row has
// to follow the same pattern.
TEST(MemFileOps, EveryOperationOnOneTill) {
  const OpCase cases[] = {
      // status: nothing there is no error, also under a missing folder or a file; a link is
      // never looked through.
      {"status of a file", [](auto& o) { return looked(o, at("till/f.txt")); }, "file 1"},
      {"status of a link", [](auto& o) { return looked(o, at("till/app/ln")); }, "link 0"},
      {"status of the root", [](auto& o) { return looked(o, R); }, "folder 0"},
      {"status of nothing", [](auto& o) { return looked(o, at("none/x")); }, "missing 0"},
      {"status under a file", [](auto& o) { return looked(o, at("till/f.txt/x")); }, "missing 0"},
      {"status through a link", [](auto& o) { return looked(o, at("till/app/ln/keep.txt")); },
       "till/app/ln/keep.txt: is a link"},

      {"list: sorted, full paths, kinds, children only",
       [](auto& o) { return listed(o, at("till/app")); },
       "ok till/app/a.txt:file till/app/ln:link till/app/sub:folder"},
      {"list of the root", [](auto& o) { return listed(o, R); }, "ok precious:folder till:folder"},
      {"list of a file", [](auto& o) { return listed(o, at("till/f.txt")); },
       "till/f.txt: not a folder"},
      {"list of a link", [](auto& o) { return listed(o, at("till/app/ln")); },
       "till/app/ln: is a link"},
      {"list of nothing", [](auto& o) { return listed(o, at("till/none")); },
       "till/none: no such file or folder [not_found]"},

      {"read", [](auto& o) { return read_out(o, at("till/app/sub/b.txt")); }, "ok B"},
      {"read of a link", [](auto& o) { return read_out(o, at("till/app/ln")); },
       "till/app/ln: is a link"},
      {"read through a link", [](auto& o) { return read_out(o, at("till/app/ln/keep.txt")); },
       "till/app/ln/keep.txt: is a link"},
      {"read of a folder", [](auto& o) { return read_out(o, at("till/app")); },
       "till/app: is a folder"},
      {"read of nothing", [](auto& o) { return read_out(o, at("till/none")); },
       "till/none: no such file or folder [not_found]"},
      {"open of a link", [](auto& o) { return opened(o, at("till/app/ln")); },
       "till/app/ln: is a link"},
      {"open of nothing", [](auto& o) { return opened(o, at("none/x")); },
       "none/x: no such file or folder [not_found]"},

      {"create makes a file",
       [](auto& o) { return created(o, at("till/n.txt"), false); },
       "ok",
       {},
       {"till/n.txt=new"}},
      {"create empties a file",
       [](auto& o) { return created(o, at("till/f.txt"), false); },
       "ok",
       {"till/f.txt=F"},
       {"till/f.txt=new"}},
      {"create under a missing folder",
       [](auto& o) { return created(o, at("till/none/n.txt"), false); },
       "till/none/n.txt: no such file or folder [not_found]"},
      {"create under a file", [](auto& o) { return created(o, at("till/f.txt/n"), false); },
       "till/f.txt/n: not a folder"},
      {"create on a link", [](auto& o) { return created(o, at("till/app/ln"), false); },
       "till/app/ln: is a link"},
      {"create through a link",
       [](auto& o) { return created(o, at("till/app/ln/keep.txt"), false); },
       "till/app/ln/keep.txt: is a link"},
      {"create on a folder", [](auto& o) { return created(o, at("till/empty"), false); },
       "till/empty: is a folder"},
      {"create on a read-only file",
       [](auto& o) { return created(o, at("till/locked/ro.txt"), false); },
       "till/locked/ro.txt: access denied"},
      {"create_new makes a file",
       [](auto& o) { return created(o, at("till/n.txt"), true); },
       "ok",
       {},
       {"till/n.txt=new"}},
      {"create_new on a file", [](auto& o) { return created(o, at("till/f.txt"), true); },
       "till/f.txt: file exists [exists]"},
      {"create_new on a folder", [](auto& o) { return created(o, at("till/empty"), true); },
       "till/empty: file exists [exists]"},
      {"create_new on a link", [](auto& o) { return created(o, at("till/app/ln"), true); },
       "till/app/ln: file exists [exists]"},

      {"create_directories",
       [](auto& o) { return outcome(o.create_directories(at("till/x/y"))); },
       "ok",
       {},
       {"till/x/", "till/x/y/"}},
      {"create_directories of a folder there",
       [](auto& o) { return outcome(o.create_directories(at("till/app"))); }, "ok"},
      {"create_directories over a file",
       [](auto& o) { return outcome(o.create_directories(at("till/f.txt"))); },
       "till/f.txt: not a folder"},
      {"create_directories under a file",
       [](auto& o) { return outcome(o.create_directories(at("till/f.txt/y"))); },
       "till/f.txt/y: not a folder"},
      {"create_directories through a link",
       [](auto& o) { return outcome(o.create_directories(at("till/app/ln/y"))); },
       "till/app/ln/y: is a link"},

      {"remove a file",
       [](auto& o) { return outcome(o.remove(at("till/f.txt"))); },
       "ok",
       {"till/f.txt=F"}},
      {"remove an empty folder",
       [](auto& o) { return outcome(o.remove(at("till/empty"))); },
       "ok",
       {"till/empty/"}},
      {"remove a link removes only the link",
       [](auto& o) { return outcome(o.remove(at("till/app/ln"))); },
       "ok",
       {"till/app/ln->precious"}},
      {"remove a folder with entries", [](auto& o) { return outcome(o.remove(at("till/app"))); },
       "till/app: folder not empty"},
      {"remove nothing", [](auto& o) { return outcome(o.remove(at("none/x"))); }, "ok"},
      {"remove through a link",
       [](auto& o) { return outcome(o.remove(at("till/app/ln/keep.txt"))); },
       "till/app/ln/keep.txt: is a link"},
      {"remove a read-only file",
       [](auto& o) { return outcome(o.remove(at("till/locked/ro.txt"))); },
       "till/locked/ro.txt: access denied"},

      {"remove_tree leaves a link's target alone",
       [](auto& o) { return outcome(o.remove_tree(at("till/app"))); },
       "ok",
       {"till/app/", "till/app/a.txt=A", "till/app/ln->precious", "till/app/sub/",
        "till/app/sub/b.txt=B"}},
      {"remove_tree of a link",
       [](auto& o) { return outcome(o.remove_tree(at("till/app/ln"))); },
       "ok",
       {"till/app/ln->precious"}},
      {"remove_tree of a file",
       [](auto& o) { return outcome(o.remove_tree(at("till/f.txt"))); },
       "ok",
       {"till/f.txt=F"}},
      {"remove_tree of nothing", [](auto& o) { return outcome(o.remove_tree(at("till/none"))); },
       "ok"},
      {"remove_tree through a link",
       [](auto& o) { return outcome(o.remove_tree(at("till/app/ln/keep.txt"))); },
       "till/app/ln/keep.txt: is a link"},
      {"remove_tree stops at a read-only file, naming it",
       [](auto& o) { return outcome(o.remove_tree(at("till/locked"))); },
       "till/locked/ro.txt: access denied",
       {"till/locked/a.txt=1"}},

      {"rename a file over a file",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/app/a.txt"))); },
       "ok",
       {"till/f.txt=F", "till/app/a.txt=A"},
       {"till/app/a.txt=F"}},
      {"rename a file over a link replaces the link",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/app/ln"))); },
       "ok",
       {"till/f.txt=F", "till/app/ln->precious"},
       {"till/app/ln=F"}},
      {"rename a link moves the link",
       [](auto& o) { return outcome(o.rename(at("till/app/ln"), at("till/ln2"))); },
       "ok",
       {"till/app/ln->precious"},
       {"till/ln2->precious"}},
      {"rename a folder moves all under it",
       [](auto& o) { return outcome(o.rename(at("till/app"), at("till/moved"))); },
       "ok",
       {"till/app/", "till/app/a.txt=A", "till/app/ln->precious", "till/app/sub/",
        "till/app/sub/b.txt=B"},
       {"till/moved/", "till/moved/a.txt=A", "till/moved/ln->precious", "till/moved/sub/",
        "till/moved/sub/b.txt=B"}},
      {"rename a folder over an empty folder",
       [](auto& o) { return outcome(o.rename(at("till/app/sub"), at("till/empty"))); },
       "ok",
       {"till/app/sub/", "till/app/sub/b.txt=B", "till/empty/"},
       {"till/empty/", "till/empty/b.txt=B"}},
      {"rename a folder over a folder with entries",
       [](auto& o) { return outcome(o.rename(at("till/empty"), at("till/app"))); },
       "till/empty: folder not empty"},
      {"rename a file over a folder",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/empty"))); },
       "till/f.txt: is a folder"},
      {"rename a folder over a file",
       [](auto& o) { return outcome(o.rename(at("till/empty"), at("till/f.txt"))); },
       "till/empty: not a folder"},
      {"rename a folder into itself",
       [](auto& o) { return outcome(o.rename(at("till/app"), at("till/app/sub/x"))); },
       "till/app: invalid argument"},
      {"rename onto itself",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/f.txt"))); }, "ok"},
      {"rename nothing", [](auto& o) { return outcome(o.rename(at("till/none"), at("till/x"))); },
       "till/none: no such file or folder [not_found]"},
      {"rename into a missing folder",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("none/x"))); },
       "till/f.txt: no such file or folder [not_found]"},
      {"rename into a link",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/app/ln/f.txt"))); },
       "till/f.txt: is a link"},
      {"rename a read-only file",
       [](auto& o) { return outcome(o.rename(at("till/locked/ro.txt"), at("till/ro.txt"))); },
       "ok",
       {"till/locked/ro.txt!=R"},
       {"till/ro.txt!=R"}},
      {"rename over a read-only file",
       [](auto& o) { return outcome(o.rename(at("till/f.txt"), at("till/locked/ro.txt"))); },
       "till/f.txt: access denied"},

      {"copy_synced",
       [](auto& o) { return outcome(o.copy_synced(at("till/f.txt"), at("till/app/a.txt"))); },
       "ok",
       {"till/app/a.txt=A"},
       {"till/app/a.txt=F"}},
      {"copy_synced from a link",
       [](auto& o) { return outcome(o.copy_synced(at("till/app/ln"), at("till/c.txt"))); },
       "till/app/ln: is a link"},
      {"copy_synced from nothing",
       [](auto& o) { return outcome(o.copy_synced(at("till/none"), at("till/c.txt"))); },
       "till/none: no such file or folder [not_found]"},
      {"copy_synced into a missing folder",
       [](auto& o) { return outcome(o.copy_synced(at("till/f.txt"), at("none/c.txt"))); },
       "none/c.txt: no such file or folder [not_found]"},
      {"copy_synced onto a link",
       [](auto& o) { return outcome(o.copy_synced(at("till/f.txt"), at("till/app/ln"))); },
       "till/app/ln: is a link"},

      {"copy",
       [](auto& o) { return outcome(o.copy(at("till/f.txt"), at("till/c.txt"))); },
       "ok",
       {},
       {"till/c.txt=F"}},
      {"copy from a link",
       [](auto& o) { return outcome(o.copy(at("till/app/ln"), at("till/c.txt"))); },
       "till/app/ln: is a link"},
      {"copy onto a link",
       [](auto& o) { return outcome(o.copy(at("till/f.txt"), at("till/app/ln"))); },
       "till/app/ln: is a link"},
      {"flush a link", [](auto& o) { return outcome(o.flush_tree(at("till/app/ln"))); },
       "till/app/ln: is a link"},
      {"flush through a link",
       [](auto& o) { return outcome(o.flush_tree(at("till/app/ln/deeper"))); },
       "till/app/ln/deeper: is a link"},

      {"touch a link",
       [](auto& o) { return outcome(o.touch(at("till/app/ln"), MemFileOps::FIXED_TIME)); },
       "till/app/ln: is a link"},
      {"touch a folder",
       [](auto& o) { return outcome(o.touch(at("till/app"), MemFileOps::FIXED_TIME)); },
       "till/app: is a folder"},
      {"touch nothing",
       [](auto& o) { return outcome(o.touch(at("till/none"), MemFileOps::FIXED_TIME)); },
       "till/none: no such file or folder [not_found]"},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, so that rows can be added, dropped or reordered without one seeing
    // what another changed.
    MemFileOps ops;
    furnish(ops);
    // Taken from the store before the operation runs, so a row lists differences alone and a
    // change to furnish does not touch rows it has no bearing on.
    std::set<std::string> want = state(ops);
    // The count catches a row that names a line the store never had, which would otherwise pass
    // unnoticed. Lines are erased before others are added, as a row may list one in both: renaming
    // a folder over "till/empty" removes "till/empty/" and puts it back.
    for (const auto& line : c.gone) ASSERT_EQ(want.erase(line), 1u) << line;
    for (const auto& line : c.added) want.insert(line);
    // Must come before the next check, since this call is what changes the store.
    EXPECT_EQ(c.run(ops), c.outcome);
    // Checked for failures as well as successes. For the stopped remove_tree, a.txt alone is gone,
    // while ro.txt, z.txt and their folder are still there.
    EXPECT_EQ(state(ops), want);
  }
}

TEST(MemFileOps, PathsAreTakenAfterNormalising) {
  MemFileOps ops;
  ops.put(at("till/app/a.txt"), "A");
  // at() joins and sets separators but does not normalise, so these spellings reach the store as
  // written: "." and ".." segments, a doubled separator and a trailing one. All of them come down
  // to till/app/a.txt.
  std::vector<fs::path> same = {at("till/./app/../app/a.txt"), at("till//app/a.txt"),
                                at("till/app/a.txt/")};
#ifdef _WIN32
  // Forward slashes after a drive letter must find the entry that was stored with backslashes.
  same.push_back("C:/till/app/a.txt");
#endif
  for (const fs::path& p : same) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(ops.get(p), "A");
    // value_or keeps a failed read from throwing out of the loop; "<error>" differs from "A", so
    // the failure still shows.
    EXPECT_EQ(ops.read(p).value_or("<error>"), "A");
  }
  // Names are compared exactly, as given.
  EXPECT_EQ(ops.get(at("till/APP/a.txt")), std::nullopt);
  // The folders put had to make are listed too, each ahead of what it holds, and the root is left
  // out. That there are three entries also shows that the other spellings added none.
  EXPECT_EQ(ops.all(), (std::vector<fs::path>{at("till"), at("till/app"), at("till/app/a.txt")}));

  // A relative path starts from a current folder that always exists.
  ops.put("rel/x", "X");
  // The file was put as "rel/x"; the leading "./" goes in normalising, so both name the same
  // entry.
  EXPECT_EQ(ops.get("./rel/x"), "X");
  // list joins the folder as given with the name, so a relative folder gives relative entries, and
  // rel() leaves those alone.
  EXPECT_EQ(listed(ops, "rel"), "ok rel/x:file");
  // Nothing was ever made at "."; it counts as a folder all the same, which is what lets "rel"
  // have a parent.
  EXPECT_EQ(looked(ops, "."), "folder 0");
}

// The order of steps carries the test. The InFile is opened between two writes and before the
// rename, so the same file is seen from three sides: by name, through the writer that follows it,
// and through a reader holding its earlier bytes.
TEST(MemFileOps, OutFileWritesShowAtOnceAndFollowTheFile) {
  MemFileOps ops;
  ops.put(at("till/f.txt"), "old");
  auto out = ops.create(at("till/f.txt"));
  ASSERT_TRUE(out);
  // create has emptied the file before anything is written: "old" is already gone.
  EXPECT_EQ(ops.get(at("till/f.txt")), "");
  ASSERT_TRUE((*out)->write("ab"));
  EXPECT_EQ(ops.get(at("till/f.txt")), "ab");

  // An InFile reads the bytes of the moment it was opened.
  auto in = ops.open(at("till/f.txt"));
  ASSERT_TRUE(in);

  // Renamed while the OutFile is still open. The writer shares the file's data and not its name,
  // so the next write adds to "ab" under the new name and gives "abcd", and nothing reappears
  // under the old one.
  ASSERT_TRUE(ops.rename(at("till/f.txt"), at("till/g.txt")));
  ASSERT_TRUE((*out)->write("cd"));
  ASSERT_TRUE((*out)->sync());
  EXPECT_EQ(ops.get(at("till/g.txt")), "abcd");
  EXPECT_EQ(ops.get(at("till/f.txt")), std::nullopt);

  // The file holds four bytes by now; the reader still sees the two that were there when it was
  // opened.
  EXPECT_EQ((*in)->size(), 2u);
  char buf[4];
  // Asking for four bytes from offset 1 of "ab" gives one: a read that meets the end is short, not
  // an error. read_at leaves the position alone, so the read below still starts at 'a'.
  EXPECT_EQ((*in)->read_at(1, buf).value(), 1u);
  EXPECT_EQ(buf[0], 'b');
  // A span of one byte takes just 'a' and moves the position to 1, so that the next read has 'b'
  // left to find.
  EXPECT_EQ((*in)->read(std::span(buf, 1)).value(), 1u);
  EXPECT_EQ((*in)->read(buf).value(), 1u);
  EXPECT_EQ(buf[0], 'b');
  // At the end a read succeeds with 0 bytes, which is how a caller's loop knows to stop. An offset
  // past the end, 7 in a file of two bytes, is answered the same way.
  EXPECT_EQ((*in)->read(buf).value(), 0u);
  EXPECT_EQ((*in)->read_at(7, buf).value(), 0u);

  ASSERT_TRUE((*out)->close());
  // The error carries no path, so describe gives the bare text. The refused write must also leave
  // the file's bytes as they were.
  EXPECT_EQ(outcome((*out)->write("x")), "file is closed");
  EXPECT_EQ(ops.get(at("till/g.txt")), "abcd");

  // Once the file is removed, its writer writes into nothing.
  auto again = ops.create(at("till/g.txt"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(ops.remove(at("till/g.txt")));
  // The write reports success although no name leads to the data any more; the listing below shows
  // that it does not bring the file back.
  EXPECT_TRUE((*again)->write("lost"));
  EXPECT_EQ(ops.all(), (std::vector<fs::path>{at("till")}));
}

// The flush marks a test reads to check that files reach the disk before a rename exposes them.
TEST(MemFileOps, FlushMarksFollowWritesSyncsCopiesAndFlushes) {
  MemFileOps ops;
  // put counts as already flushed, so files a test sets up do not appear among those the code
  // under test left unflushed.
  ops.put(at("till/set_up.txt"), "put");
  auto out = ops.create(at("till/written.txt"));
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->write("a"));
  // The source is durable but its copy is not: the mark belongs to the new file's own bytes and is
  // not inherited. copy_synced on the next line is the counterpart that flushes.
  ASSERT_TRUE(ops.copy(at("till/set_up.txt"), at("till/copied.txt")));
  ASSERT_TRUE(ops.copy_synced(at("till/set_up.txt"), at("till/synced.txt")));
  ASSERT_TRUE(ops.create_directories(at("till/empty")));
  // In path order and not in the order written. set_up.txt and synced.txt are flushed, and the
  // empty folder has no bytes to lose, so none of them is listed.
  EXPECT_EQ(ops.unflushed(at("till")),
            (std::vector<fs::path>{at("till/copied.txt"), at("till/written.txt")}));
  // Given a file, unflushed answers for that file itself, where flush_tree below refuses one.
  EXPECT_EQ(ops.unflushed(at("till/copied.txt")), (std::vector<fs::path>{at("till/copied.txt")}));
  EXPECT_EQ(ops.unflushed(at("till/empty")), (std::vector<fs::path>{}));

  // A sync flushes what was written so far; a later write is not durable again until the next.
  ASSERT_TRUE((*out)->sync());
  EXPECT_EQ(ops.unflushed(at("till")), (std::vector<fs::path>{at("till/copied.txt")}));
  ASSERT_TRUE((*out)->write("b"));
  EXPECT_EQ(ops.unflushed(at("till")),
            (std::vector<fs::path>{at("till/copied.txt"), at("till/written.txt")}));

  // A rename keeps the mark; flush_tree flushes every file below its folder however deep, and
  // nothing beside it; a folder that is not there, or a file, fails.
  ASSERT_TRUE(ops.create_directories(at("till/sub/deeper")));
  ASSERT_TRUE(ops.rename(at("till/copied.txt"), at("till/sub/deeper/moved.txt")));
  EXPECT_EQ(ops.unflushed(at("till")),
            (std::vector<fs::path>{at("till/sub/deeper/moved.txt"), at("till/written.txt")}));
  // A missing folder is an error here and not an empty success, so a caller that misspells the
  // folder it means to flush finds out.
  auto missing = ops.flush_tree(at("till/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().path, at("till/none"));
  EXPECT_EQ(outcome(ops.flush_tree(at("till/written.txt"))), "till/written.txt: not a folder");
  // written.txt lies beside this folder and not below it, so it must stay unflushed.
  ASSERT_TRUE(ops.flush_tree(at("till/sub")));
  EXPECT_EQ(ops.unflushed(at("till")), (std::vector<fs::path>{at("till/written.txt")}));
  // Reaches written.txt although its OutFile is still open: flushing goes by what lies under the
  // folder, not by who is writing it.
  ASSERT_TRUE(ops.flush_tree(at("till")));
  EXPECT_EQ(ops.unflushed(at("till")), (std::vector<fs::path>{}));
  // Creating a file again empties it and leaves it not durable.
  ASSERT_TRUE(ops.create(at("till/set_up.txt")));
  EXPECT_EQ(ops.unflushed(at("till")), (std::vector<fs::path>{at("till/set_up.txt")}));
}

// The power-cut model: what a cut finds of bytes not flushed, each way, and that the cut is a
// copy of its own (the run's open files write on into the object cut, not into the copy).
TEST(MemFileOps, APowerCutLosesTheBytesThatWereNotFlushedInEachWay) {
  MemFileOps ops;
  // The control: put made these bytes durable, so every kind of loss below must leave them whole.
  ops.put(at("till/kept.txt"), "durable");
  ASSERT_TRUE(ops.copy(at("till/kept.txt"), at("till/copied.txt")));
  auto out = ops.create(at("till/open.txt"));
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->write("abcdef"));
  // Not flushed either, but it has no bytes to lose, so it must not turn up among the dropped
  // paths.
  ASSERT_TRUE(ops.create(at("till/empty.txt")));
  struct Case {
    MemFileOps::Loss loss;
    std::string copied;
    std::string open;
  };
  // Half is rounded down: "durable" has 7 bytes and keeps 3, "abcdef" has 6 and keeps 3. The
  // zeroed texts are built by count because a literal of zero bytes would end at its first one.
  const Case cases[] = {
      {MemFileOps::Loss::Nothing, "durable", "abcdef"},
      {MemFileOps::Loss::DataLost, "", ""},
      {MemFileOps::Loss::DataCutShort, "dur", "abc"},
      {MemFileOps::Loss::DataZeroed, std::string(7, '\0'), std::string(6, '\0')},
      // No rename is pending: the bytes are as written.
      {MemFileOps::Loss::RenamesUndone, "durable", "abcdef"},
  };
  for (const Case& c : cases) {
    // The loss is traced as its number, its place in the enum, since gtest has no text for it.
    SCOPED_TRACE(static_cast<int>(c.loss));
    // Cutting leaves `ops` as it was, so one set-up serves all the cases.
    auto cut = ops.power_cut(c.loss);
    EXPECT_EQ(cut.files->get(at("till/kept.txt")), "durable");
    EXPECT_EQ(cut.files->get(at("till/copied.txt")), c.copied);
    EXPECT_EQ(cut.files->get(at("till/open.txt")), c.open);
    EXPECT_EQ(cut.files->get(at("till/empty.txt")), "");  // nothing to lose, not counted
    // The three ways that touch bytes. Nothing loses nothing, and RenamesUndone finds no rename
    // here that is not yet durable.
    const bool data =
        c.loss != MemFileOps::Loss::RenamesUndone && c.loss != MemFileOps::Loss::Nothing;
    EXPECT_EQ(cut.dropped, data
                               ? (std::vector<fs::path>{at("till/copied.txt"), at("till/open.txt")})
                               : std::vector<fs::path>{});
    // After the cut everything found is on the disk.
    EXPECT_EQ(cut.files->unflushed(at("till")), std::vector<fs::path>{});
  }
  // Cut first, written to afterwards. If the copy shared its data with the original, the "g" from
  // the still open OutFile would show up in it.
  auto cut = ops.power_cut(MemFileOps::Loss::DataLost);
  ASSERT_TRUE((*out)->write("g"));
  EXPECT_EQ(ops.get(at("till/open.txt")), "abcdefg");
  EXPECT_EQ(cut.files->get(at("till/open.txt")), "");
}

// Renames are written through by default; without, a cut undoes them newest first, putting back
// what a rename replaced, until a written-through rename or a flush of the folder makes them
// durable. A rename of bytes not flushed is recorded.
TEST(MemFileOps, ARenameNotWrittenThroughIsUndoneByAPowerCut) {
  MemFileOps ops;
  ops.put(at("till/state.json"), "old");
  ops.put(at("till/app/main.py"), "1.3");
  ops.put(at("till/staging/main.py"), "1.4");
  // Made while renames are still written through, so it is durable on return and never joins the
  // pending ones. It also leaves "old" at state.kept for a later rename to replace.
  ASSERT_TRUE(ops.rename(at("till/state.json"), at("till/state.kept")));
  EXPECT_EQ(ops.pending_renames(), std::vector<std::string>{});

  ops.set_renames_written_through(false);
  // The usual swap of a new version into place: the running folder steps aside, then the staged
  // one takes its name. The second rename depends on the first, which makes the order of undoing
  // matter.
  ASSERT_TRUE(ops.rename(at("till/app"), at("till/app.old")));
  ASSERT_TRUE(ops.rename(at("till/staging"), at("till/app")));
  // The list of unflushed renames is still empty near the end of the test, so these bytes must be
  // flushed by the time the next line renames them.
  ASSERT_TRUE(write_whole(ops, at("till/state.tmp"), "new"));
  ASSERT_TRUE(ops.rename(at("till/state.tmp"), at("till/state.kept")));
  EXPECT_EQ(ops.pending_renames().size(), 3u);
  // Undone from the newest: state.kept goes back to state.tmp and the "old" it replaced returns,
  // then app goes back to staging, then app.old to app. In the other order app.old would find the
  // name app still taken by version 1.4.
  auto cut = ops.power_cut(MemFileOps::Loss::RenamesUndone);
  EXPECT_EQ(cut.files->get(at("till/state.kept")), "old");
  EXPECT_EQ(cut.files->get(at("till/state.tmp")), "new");
  EXPECT_EQ(cut.files->get(at("till/app/main.py")), "1.3");
  EXPECT_EQ(cut.files->get(at("till/staging/main.py")), "1.4");
  EXPECT_FALSE(cut.files->exists(at("till/app.old")).value());
  // In the order of undoing, newest first, and not in path order as for lost bytes. Each path is
  // the name the rename had given.
  EXPECT_EQ(cut.dropped,
            (std::vector<fs::path>{at("till/state.kept"), at("till/app"), at("till/app.old")}));
  // A rename whose entry a later change took away for good is not undone.
  ASSERT_TRUE(ops.remove_tree(at("till/app.old")));
  cut = ops.power_cut(MemFileOps::Loss::RenamesUndone);
  EXPECT_EQ(cut.files->get(at("till/staging/main.py")), "1.4");
  // The staged folder has gone back to staging and the old version was removed for good, so
  // neither is left under this name. This is the state a start after the cut would have to cope
  // with.
  EXPECT_FALSE(cut.files->exists(at("till/app")).value());

  // A flush of the folder makes the renames into it durable; a written-through rename, all.
  ASSERT_TRUE(ops.flush_tree(at("till/app")));
  // Flushing till/app settled the rename that gave the folder that very name. The one to app.old,
  // though its entry is gone, and the one to state.kept are still counted.
  EXPECT_EQ(ops.pending_renames().size(), 2u);
  ops.set_renames_written_through(true);
  // One written-through rename settles the two older ones as well, whatever folder they were in.
  ASSERT_TRUE(ops.rename(at("till/state.kept"), at("till/state.json")));
  EXPECT_EQ(ops.pending_renames(), std::vector<std::string>{});
  EXPECT_EQ(ops.power_cut(MemFileOps::Loss::RenamesUndone).dropped, std::vector<fs::path>{});

  // Only a rename of bytes not flushed is recorded (the staged file above was set up).
  EXPECT_EQ(ops.unflushed_renames(), std::vector<std::string>{});
  // The source is durable and the copy is not, so renaming the copy is what gets recorded.
  ASSERT_TRUE(ops.copy(at("till/state.json"), at("till/torn.tmp")));
  ASSERT_TRUE(ops.create_directories(at("till/tree")));
  ASSERT_TRUE(ops.copy(at("till/state.json"), at("till/tree/x")));
  ASSERT_TRUE(ops.rename(at("till/torn.tmp"), at("till/torn")));
  // The folder has no bytes of its own; it is recorded because of the unflushed file inside it.
  ASSERT_TRUE(ops.rename(at("till/tree"), at("till/tree2")));
  // One line per rename, in the order they were made. The folder's line names the folder and not
  // the file in it.
  EXPECT_EQ(
      ops.unflushed_renames(),
      (std::vector<std::string>{display(at("till/torn.tmp")) + " -> " + display(at("till/torn")),
                                display(at("till/tree")) + " -> " + display(at("till/tree2"))}));
}

TEST(MemFileOps, TimesComeFromTheNowSource) {
  // Starts an hour off FIXED_TIME, so a store that ignored its now-source would fail the first
  // check. The source captures t by reference, which makes adding to t the way time passes here.
  auto t = std::chrono::system_clock::time_point(MemFileOps::FIXED_TIME) + 1h;
  MemFileOps ops([&] { return t; });
  auto modified = [&](const char* p) { return ops.status(at(p)).value().modified; };

  ops.put(at("till/f.txt"), "F");
  EXPECT_EQ(modified("till/f.txt"), t);
  const auto made = t;
  t += 1min;
  auto out = ops.create_new(at("till/g.txt"));
  ASSERT_TRUE(out);
  t += 1min;
  ASSERT_TRUE((*out)->write("G"));
  // The time of the write, one minute after the file was created.
  EXPECT_EQ(modified("till/g.txt"), t);
  // g.txt was added to the folder since then, and that did not move its time.
  EXPECT_EQ(modified("till"), made);  // a folder's time is when it was made

  t += 1min;
  ASSERT_TRUE(ops.rename(at("till/f.txt"), at("till/h.txt")));
  // Three minutes have passed since the put, and the rename kept the original time. The copy made
  // next takes the present one.
  EXPECT_EQ(modified("till/h.txt"), made);
  ASSERT_TRUE(ops.copy_synced(at("till/h.txt"), at("till/c.txt")));
  EXPECT_EQ(modified("till/c.txt"), t);

  // A time before the file was made is accepted as given, so a test can make a file look old.
  ASSERT_TRUE(ops.touch(at("till/h.txt"), made - 24h));
  EXPECT_EQ(modified("till/h.txt"), made - 24h);

  MemFileOps fixed;
  fixed.put(at("f"), "");
  EXPECT_EQ(fixed.status(at("f")).value().modified, MemFileOps::FIXED_TIME);
}

// replace's contract on every step that can fail: the target is its old self, and a temp this
// call wrote is gone; the error names the temp when writing failed and the target when the
// rename failed.
TEST(MemFileOps, ReplaceIsWholeOrNothing) {
  const fs::path target = at("till/state.json");
  const fs::path temp = at("till/state.json.tmp");
  // arrange gets both the plain store and the wrapper that injects faults: some rows fail because
  // of what lies there, others because one step is told to fail.
  struct ReplaceCase {
    const char* name;
    std::function<void(MemFileOps&, FaultyFileOps&)> arrange;
    std::string outcome;
    std::set<std::string> gone = {};
    std::set<std::string> added = {};
  };
  // In the rename row the fault is set on the temp, the path being renamed from, yet the error
  // must name the target.
  const ReplaceCase cases[] = {
      {"replaces", [](auto&, auto&) {}, "ok", {"till/state.json=old"}, {"till/state.json=new"}},
      {"replaces a stale temp",
       [&](auto& m, auto&) { m.put(temp, "stale"); },
       "ok",
       {"till/state.json=old", "till/state.json.tmp=stale"},
       {"till/state.json=new"}},
      {"temp cannot be created", [&](auto&, auto& f) { f.fail(Op::Create, temp, "full"); },
       "till/state.json.tmp: full"},
      {"temp is a folder, left alone",
       [&](auto& m, auto&) { ASSERT_TRUE(m.create_directories(temp / "x")); },
       "till/state.json.tmp: is a folder",
       {},
       {"till/state.json.tmp/", "till/state.json.tmp/x/"}},
      {"temp's write fails", [&](auto&, auto& f) { f.fail_nth(Op::Write, temp, 1, {"disk full"}); },
       "till/state.json.tmp: disk full"},
      {"temp's sync fails", [&](auto&, auto& f) { f.fail(Op::Sync, temp, "io error"); },
       "till/state.json.tmp: io error"},
      {"temp's close fails", [&](auto&, auto& f) { f.fail(Op::Close, temp, "io error"); },
       "till/state.json.tmp: io error"},
      {"rename fails", [&](auto&, auto& f) { f.fail(Op::Rename, temp, "sharing violation"); },
       "till/state.json: sharing violation"},
      {"target is read-only",
       [&](auto& m, auto&) { m.set_read_only(target, true); },
       "till/state.json: access denied",
       {"till/state.json=old"},
       {"till/state.json!=old"}},
      {"replace itself fails", [&](auto&, auto& f) { f.fail(Op::Replace, target); },
       "till/state.json: injected fault"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileOps mem;
    // Wraps the store declared just before it, which therefore outlives it.
    FaultyFileOps faulty(mem);
    mem.put(target, "old");
    c.arrange(mem, faulty);
    std::set<std::string> before = state(mem);
    // Starts from the target alone and not from the store after arrange, so anything a row
    // arranged that must survive has to be in its added lines. The folder in the temp's place is
    // listed there, while a temp left behind by a failed write would be an extra line and fail the
    // row.
    std::set<std::string> want = {"till/", "till/state.json=old"};
    for (const auto& line : c.gone) want.erase(line);
    for (const auto& line : c.added) want.insert(line);
    // Called through the wrapper, so that the faults meet the steps inside replace; the state is
    // then read from the plain store, out of their reach.
    EXPECT_EQ(outcome(faulty.replace(target, temp, "new")), c.outcome);
    EXPECT_EQ(state(mem), want);
  }

  // MemFileOps' own replace keeps the contract where the state is what fails it.
  MemFileOps mem;
  mem.put(target, "old");
  // The temp's own parent is missing, so writing fails before the target is touched, and the error
  // names the temp.
  EXPECT_EQ(outcome(mem.replace(target, at("none/state.tmp"), "new")),
            "none/state.tmp: no such file or folder [not_found]");
  ASSERT_TRUE(mem.create_directories(at("till/folder/x")));
  // Here the temp is written and the rename onto a folder fails, so the error names the target,
  // and the check below finds the temp cleaned up.
  EXPECT_EQ(outcome(mem.replace(at("till/folder"), temp, "new")), "till/folder: is a folder");
  EXPECT_EQ(mem.get(temp), std::nullopt);
  EXPECT_EQ(outcome(mem.replace(target, temp, "new")), "ok");
  EXPECT_EQ(mem.get(target), "new");
}

// The status line and the lock's heartbeat may use the files at the same time as the run.
TEST(MemFileOps, ThreadsShareOneState) {
  MemFileOps ops;
  constexpr int WRITES = 2000;
  ASSERT_TRUE(ops.create_directories(at("till")));
  // Two writers on one file: the second create empties it again but does not detach the first, so
  // both add to the same bytes.
  auto first = ops.create(at("till/log"));
  auto second = ops.create(at("till/log"));
  ASSERT_TRUE(first && second);
  // Holds both threads until the two have arrived, so that their loops overlap instead of one
  // finishing before the other has started.
  StartGate gate(2);
  auto work = [&](OutFile& out) {
    gate.arrive_and_wait();
    for (int i = 0; i < WRITES; ++i) {
      EXPECT_TRUE(out.write("ab"));
      // Reads the whole folder while the other thread may be writing, so the lock is tried with a
      // reader as well as with two writers.
      EXPECT_TRUE(ops.list(at("till")));
    }
  };
  // std::thread copies its arguments, and an OutFile is to be shared and not copied, hence
  // std::ref.
  std::thread other(work, std::ref(**second));
  // This thread is the gate's second arrival; without it the other one would wait forever.
  work(**first);
  // Must come before the size is read, or writes could still be on their way.
  other.join();
  // Two threads, 2000 writes each, 2 bytes a write: 8000. Writers that kept a position of their
  // own would overwrite each other and leave fewer.
  EXPECT_EQ(ops.status(at("till/log")).value().size, 4u * WRITES);
}

// An open file that fails every read from `fails_from` on.
class FailingInFile final : public InFile {
 public:
  FailingInFile(std::string bytes, std::uint64_t fails_from)
      : bytes_(std::move(bytes)), fails_from_(fails_from) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Reading from the start must go through read_at. If read_pieces came here instead, the test
  // would see "unused" where it expects "device error".
  OsResult<std::size_t> read(std::span<char>) override {
    return std::unexpected(OsError{"unused"});
  }
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override {
    // Goes by where a read begins and not where it ends. With 3 as the limit and pieces of 3, the
    // read at 0 delivers "abc" and the one at 3 fails.
    if (offset >= fails_from_) return std::unexpected(OsError{"device error"});
    // The offset is clamped to the size before subtracting, since unsigned numbers would wrap. Of
    // 7 bytes, a read of 3 at offset 6 gets 1.
    const std::size_t n = std::min<std::uint64_t>(
        out.size(), bytes_.size() - std::min<std::uint64_t>(offset, bytes_.size()));
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

 private:
  std::string bytes_;
  std::uint64_t fails_from_;
};

// The one read loop: every piece in order, onward from the position or from the first byte
// whatever the position; the read's failure naming the file, a piece's own failure as it is.
TEST(ReadPieces, HandsOverEveryPieceAndNamesTheFileWhenReadingFails) {
  MemFileOps mem;
  mem.put("/till/f", "abcdefg");
  auto file = mem.open("/till/f");
  ASSERT_TRUE(file);
  std::array<char, 2> skipped{};
  ASSERT_TRUE((*file)->read(skipped));  // the position moves; read_pieces starts at 0 anyway
  std::vector<std::string> pieces;
  // Copies each piece, so the test does not depend on how long the view it is handed stays valid.
  auto take = [&pieces](std::string_view piece) -> Result<void> {
    pieces.emplace_back(piece);
    return {};
  };
  // Seven bytes in pieces of three: two full ones and a last one of a single byte.
  ASSERT_TRUE(read_pieces(**file, Reading::FromTheStart, "/till/f", 3, take));
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "g"}));
  pieces.clear();
  // Carries on at offset 2, where the read of two bytes left the position. That the pass from the
  // start did not move it is checked here too.
  ASSERT_TRUE(read_pieces(**file, Reading::Onward, "/till/f", 3, take));
  EXPECT_EQ(pieces, (std::vector<std::string>{"cde", "fg"}));

  pieces.clear();
  FailingInFile failing("abcdefg", 3);
  // The first piece has been handed over by the time the second read fails, so a receiver must
  // expect to be left with part of a file.
  auto failed = read_pieces(failing, Reading::FromTheStart, "/till/f", 3, take);
  EXPECT_EQ(failed, fail("/till/f: device error"));
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc"}));

  int calls = 0;
  // The callback's failure comes back without the file's name, since it was not the reading that
  // failed. One call shows that the loop stops at the first refusal instead of offering "def".
  auto refused = read_pieces(**file, Reading::FromTheStart, "/till/f", 3,
                             [&calls](std::string_view) -> Result<void> {
                               ++calls;
                               return fail("disk full");
                             });
  EXPECT_EQ(refused, fail("disk full"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrun::files
