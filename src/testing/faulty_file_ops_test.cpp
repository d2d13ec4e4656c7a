// FaultyFileOps over the in-memory files: each operation fails on its path alone and changes
// nothing, writes fail mid-file, and counted faults pick the calls they fail.
#include "testing/faulty_file_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "files/mem_file_ops.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using Op = FaultyFileOps::Op;

const fs::path ROOT = fs::path("/till").make_preferred();
fs::path at(const char* name) { return ROOT / name; }

// "{file name}: " first when the error names a path (every operation's does; the writes of a file
// already open do not).
std::string outcome(const OsError& e) {
  return (e.path.empty() ? "" : e.path.filename().string() + ": ") + e.text +
         (e.not_found ? " [not_found]" : "") + (e.already_exists ? " [exists]" : "");
}
template <class T>
std::string outcome(const OsResult<T>& r) {
  return r ? "ok" : outcome(r.error());
}

// A file made through `ops`, written, synced and closed; the first failure.
std::string write_file(FileOps& ops, const fs::path& p) {
  auto file = ops.create(p);
  if (!file) return outcome(file.error());
  for (auto step : {std::function([&] { return (*file)->write("new"); }),
                    std::function([&] { return (*file)->sync(); }),
                    std::function([&] { return (*file)->close(); })}) {
    if (auto r = step(); !r) return outcome(r.error());
  }
  return "ok";
}

// Every path with its file's bytes, to show that a failed call changed nothing.
std::set<std::string> state(const MemFileOps& mem) {
  std::set<std::string> out;
  for (const fs::path& p : mem.all()) {
    out.insert(p.filename().string() + "=" + mem.get(p).value_or("/"));
  }
  return out;
}

struct Case {
  Op op;
  const char* path;  // the operation's first path
  std::function<std::string(FileOps&)> call;
  std::string failed;                      // the outcome with the fault
  std::set<std::string> made_anyway = {};  // what the steps before the faulted one made
};

TEST(FaultyFileOps, EachOperationFailsOnItsPathAloneAndChangesNothing) {
  const Case cases[] = {
      {Op::Status, "f.txt", [](auto& o) { return outcome(o.exists(at("f.txt"))); }, "f.txt: boom"},
      {Op::CreateDirectories, "new",
       [](auto& o) { return outcome(o.create_directories(at("new"))); }, "new: boom"},
      {Op::Remove, "f.txt", [](auto& o) { return outcome(o.remove(at("f.txt"))); }, "f.txt: boom"},
      {Op::RemoveTree, "dir", [](auto& o) { return outcome(o.remove_tree(at("dir"))); },
       "dir: boom"},
      {Op::Rename, "f.txt", [](auto& o) { return outcome(o.rename(at("f.txt"), at("g.txt"))); },
       "f.txt: boom"},
      {Op::CopySynced, "f.txt",
       [](auto& o) { return outcome(o.copy_synced(at("f.txt"), at("c.txt"))); }, "f.txt: boom"},
      {Op::List, "dir", [](auto& o) { return outcome(o.list(at("dir"))); }, "dir: boom"},
      {Op::Read, "f.txt", [](auto& o) { return outcome(o.read(at("f.txt"))); }, "f.txt: boom"},
      {Op::Replace, "f.txt",
       [](auto& o) { return outcome(o.replace(at("f.txt"), at("f.tmp"), "new")); }, "f.txt: boom"},
      {Op::Open, "f.txt", [](auto& o) { return outcome(o.open(at("f.txt"))); }, "f.txt: boom"},
      {Op::Create, "n.txt", [](auto& o) { return outcome(o.create(at("n.txt"))); }, "n.txt: boom"},
      {Op::CreateNew, "n.txt", [](auto& o) { return outcome(o.create_new(at("n.txt"))); },
       "n.txt: boom"},
      {Op::Touch, "f.txt",
       [](auto& o) { return outcome(o.touch(at("f.txt"), MemFileOps::FIXED_TIME)); },
       "f.txt: boom"},
      {Op::FreeSpace, "dir", [](auto& o) { return outcome(o.free_space(at("dir"))); }, "dir: boom"},
      {Op::Write, "n.txt", [](auto& o) { return write_file(o, at("n.txt")); }, "boom", {"n.txt="}},
      {Op::Sync,
       "n.txt",
       [](auto& o) { return write_file(o, at("n.txt")); },
       "boom",
       {"n.txt=new"}},
      {Op::Close,
       "n.txt",
       [](auto& o) { return write_file(o, at("n.txt")); },
       "boom",
       {"n.txt=new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (" op " + std::to_string(static_cast<int>(c.op))));
    MemFileOps mem;
    mem.put(at("f.txt"), "F");
    mem.put(at("dir/x"), "X");
    std::set<std::string> want = state(mem);
    want.insert(c.made_anyway.begin(), c.made_anyway.end());

    FaultyFileOps faulty(mem);
    faulty.fail(c.op, at(c.path), "boom");
    EXPECT_EQ(c.call(faulty), c.failed);
    EXPECT_EQ(state(mem), want);

    FaultyFileOps elsewhere(mem);
    elsewhere.fail(c.op, at("other"), "boom");
    EXPECT_EQ(c.call(elsewhere), "ok");
  }
}

TEST(FaultyFileOps, ExistsIsTheNameOfAStatusFault) {
  MemFileOps mem;
  mem.put(at("f.txt"), "F");
  FaultyFileOps faulty(mem);
  faulty.fail(Op::Exists, at("f.txt"), OsError{"denied", false, false});
  EXPECT_EQ(outcome(faulty.status(at("f.txt"))), "f.txt: denied");
  EXPECT_EQ(outcome(faulty.exists(at("f.txt"))), "f.txt: denied");
  EXPECT_FALSE(faulty.is_file(at("f.txt")));
  EXPECT_TRUE(mem.is_file(at("f.txt")));
}

TEST(FaultyFileOps, CountedFaultsPickTheirCalls) {
  MemFileOps mem;
  FaultyFileOps faulty(mem);
  const fs::path file = at("download.part");
  ASSERT_TRUE(faulty.create_directories(ROOT));

  // The third write to the file fails, counted over both files opened for it; the bytes of the
  // failed write never arrive.
  faulty.fail_nth(Op::Write, file, 3, {"disk full"});
  auto first = faulty.create(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome((*first)->write("a")), "ok");
  EXPECT_EQ(outcome((*first)->write("b")), "ok");
  auto second = faulty.create_new(at("other"));
  ASSERT_TRUE(second);
  EXPECT_EQ(outcome((*second)->write("other")), "ok");
  EXPECT_EQ(outcome((*first)->write("c")), "disk full");
  EXPECT_EQ(outcome((*first)->write("d")), "ok");
  EXPECT_EQ(mem.get(file), "abd");

  // Every create after the first; the flags of the error the test gives.
  faulty.fail_after(Op::Create, at("x"), 1, {"exists", false, true});
  EXPECT_EQ(outcome(faulty.create(at("x"))), "ok");
  EXPECT_EQ(outcome(faulty.create(at("x"))), "x: exists [exists]");
  EXPECT_EQ(outcome(faulty.create(at("x"))), "x: exists [exists]");

  // Two faults on one operation count every call each; the path is matched after normalising.
  faulty.fail_nth(Op::Remove, at("x"), 1, {"first"});
  faulty.fail_nth(Op::Remove, ROOT / "." / "x" / "", 2, {"second"});
  EXPECT_EQ(outcome(faulty.remove(at("x"))), "x: first");
  EXPECT_EQ(outcome(faulty.remove(at("x"))), "x: second");
  EXPECT_EQ(outcome(faulty.remove(at("x"))), "ok");
  EXPECT_EQ(mem.get(at("x")), std::nullopt);
}

}  // namespace
}  // namespace kestrun::files
