// swap_in and clear_old: every outcome and every failure path, real files in a temp
// folder, with renames made to fail through the FileOps seam.
#include "files/swap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "files/mem_file_ops.h"
#include "testing/changing_file_ops.h"
#include "testing/fake_clock.h"
#include "testing/faulty_file_ops.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using Op = FaultyFileOps::Op;

using testing_files::read;
using testing_files::write;

// Appends to the text of the path instead of adding a component: "app/program.exe" with ".new"
// becomes "app/program.exe.new", where operator/ would give a child of program.exe.
fs::path plus(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += path_from_utf8(suffix);
  return out;
}

// Every file under the folder with its contents ("/" for folders), to compare whole states.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Directory iteration has no fixed order; the map sorts by relative path, so two snapshots of
  // the same state compare equal.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[display(e.path().lexically_relative(root))] =
        e.is_directory() ? std::string("/") : read(e.path());
  }
  return out;
}

// Each scene has its own temp folder. The order of the fields matters: initialisers run in
// declaration order, so dir must come before the paths built on it, and dest before fresh and old.
// The constructor writes only the source and leaves the "app" folder missing.
struct Scene {
  TempDir dir;
  fs::path source = dir.path() / "source.bin";
  fs::path dest = dir.path() / "app" / "program.exe";
  fs::path fresh = plus(dest, ".new");
  fs::path old = plus(dest, ".old");
  std::string sha;

  explicit Scene(const std::string& new_contents = "version 2") {
    write(source, new_contents);
    // Describes the contents given to the constructor and is not refreshed when a test rewrites
    // the source later.
    sha = sha256_file(source).value();
  }
  // Also creates the "app" folder, so call it before writing dest, fresh or old directly.
  void install_previous(const std::string& contents = "version 1") {
    fs::create_directories(dest.parent_path());
    write(dest, contents);
  }
};

TEST(SwapIn, AddsIntoMissingFoldersAndReplacesKeepingTheOld) {
  Scene s;
  auto added = swap_in(s.source, s.dest, s.sha, real_file_ops(), real_clock());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, Swapped::Added);
  EXPECT_EQ(read(s.dest), "version 2");
  EXPECT_FALSE(fs::exists(s.fresh));
  EXPECT_FALSE(fs::exists(s.old));

  write(s.source, "version 3");
  std::string sha3 = sha256_file(s.source).value();
  auto replaced = swap_in(s.source, s.dest, sha3, real_file_ops(), real_clock());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, Swapped::Replaced);
  EXPECT_EQ(read(s.dest), "version 3");
  EXPECT_EQ(read(s.old), "version 2");
  EXPECT_FALSE(fs::exists(s.fresh));

  // The next replacement drops the older .old and keeps the one it replaces.
  write(s.source, "version 4");
  auto again =
      swap_in(s.source, s.dest, sha256_file(s.source).value(), real_file_ops(), real_clock());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Swapped::Replaced);
  EXPECT_EQ(read(s.old), "version 3");
}

TEST(SwapIn, SameDigestTouchesNothingAndIgnoresLetterCase) {
  Scene s;
  s.install_previous("version 2");
  std::string upper = s.sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto before = snapshot(s.dir.path());
  auto got = swap_in(s.source, s.dest, upper, real_file_ops(), real_clock());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Swapped::Same);
  EXPECT_EQ(snapshot(s.dir.path()), before);
}

TEST(SwapIn, SourceWithTheWrongDigestChangesNothing) {
  Scene s;
  s.install_previous();
  write(s.old, "older");
  write(s.fresh, "a leftover");
  std::string wrong(64, 'a');
  auto before = snapshot(s.dir.path());
  auto got = swap_in(s.source, s.dest, wrong, real_file_ops(), real_clock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fmt::format("{}: sha256 is {}, expected {}; nothing installed",
                                     display(s.source), s.sha, wrong));
  EXPECT_EQ(snapshot(s.dir.path()), before);
}

TEST(SwapIn, LeftoverNewFileOfAnInterruptedRunIsReplaced) {
  Scene s;
  s.install_previous();
  write(s.fresh, "half a copy from a run that died");
  auto got = swap_in(s.source, s.dest, s.sha, real_file_ops(), real_clock());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Swapped::Replaced);
  EXPECT_EQ(read(s.dest), "version 2");
  EXPECT_FALSE(fs::exists(s.fresh));
}

// Copies, then spoils the copy: what a failing disk or a meddling scanner would leave.
class SpoilingCopy : public FileOpsWrapper {
 public:
  SpoilingCopy() : FileOpsWrapper(real_file_ops()) {}
  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    auto done = inner_.copy_synced(from, to);
    std::ofstream(to, std::ios::binary | std::ios::app) << "!";
    return done;
  }
};

TEST(SwapIn, CopyThatHashesWrongIsDeletedAndNothingInstalled) {
  Scene s;
  s.install_previous();
  auto before = snapshot(s.dir.path());
  SpoilingCopy ops;
  auto got = swap_in(s.source, s.dest, s.sha, ops, real_clock());
  ASSERT_FALSE(got);
  // Hashed from the literal bytes, because the spoiled copy is gone by the time the message can be
  // checked.
  std::string spoiled = hex([] {
    Sha256 h;
    h.update("version 2!");
    return h.finish();
  }());
  EXPECT_EQ(got.error(), fmt::format("{}: the copy hashes to {}, expected {}; nothing installed",
                                     display(s.fresh), spoiled, s.sha));
  // Equal snapshots also show that the rejected .new was deleted.
  EXPECT_EQ(snapshot(s.dir.path()), before);
}

// A source the caller digested is not opened to be digested again: it is copied through one
// pinned handle and what is copied is digested, so a digest that does not match the bytes (the
// source changed after it was digested) installs nothing.
TEST(SwapIn, ADigestedSourceIsNotReadAgainButItsCopyIs) {
  Scene s;
  s.install_previous();
  FaultyFileOps ops;
  // Hashing the source would have to open it and hit this fault; the copy is a separate operation
  // and still goes through.
  ops.fail(Op::Open, s.source, "the source was opened");
  auto got = swap_in(Digested{s.source, s.sha}, s.dest, ops, real_clock());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Swapped::Replaced);
  EXPECT_EQ(read(s.dest), "version 2");
  EXPECT_EQ(read(s.old), "version 1");

  Scene t;
  t.install_previous();
  // t.sha remains the digest of "version 2", so the copy's real digest differs from the one handed
  // over.
  write(t.source, "changed since it was digested");
  const std::string changed = sha256_file(t.source).value();
  auto before = snapshot(t.dir.path());
  // Reusing ops is harmless here: its one fault is tied to s.source, which lies in the other
  // scene's folder.
  auto refused = swap_in(Digested{t.source, t.sha}, t.dest, ops, real_clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("{}: the copy hashes to {}, expected {}; nothing installed",
                        display(t.fresh), changed, t.sha));
  EXPECT_EQ(snapshot(t.dir.path()), before);
}

// The copy of a digested source is made through the one pinned handle it digests: bytes that
// change under the source once it is open never reach the destination.
TEST(SwapIn, ADigestedSourceIsCopiedThroughTheHandleItIsDigestedThrough) {
  MemFileOps mem;
  const fs::path source = "/deploy/staging/uv/uv.exe";
  const fs::path dest = "/pf/uv/uv.exe";
  mem.put(source, "version 2");
  mem.put(dest, "version 1");
  ChangingFileOps ops(mem);
  ops.before(ChangingFileOps::Op::Create, plus(dest, ".new"),
             [&] { mem.put(source, "changed once it was open"); });
  FakeClock clock;
  auto got = swap_in(Digested{source, sha256_hex("version 2")}, dest, ops, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(ops.changed());
  EXPECT_EQ(*got, Swapped::Replaced);
  EXPECT_EQ(mem.get(dest), "version 2");
  EXPECT_EQ(mem.get(plus(dest, ".old")), "version 1");
  EXPECT_TRUE(mem.unflushed("/pf").empty());  // the copy was flushed before the rename
}

TEST(SwapIn, UndeletableOldIsRenamedAsideWithDigits) {
  Scene s;
  s.install_previous();
  // Something in the ".old" folder cannot be deleted (held open by a program, say).
  fs::create_directories(s.old / "busy");
  FaultyFileOps ops;
  ops.fail(Op::RemoveTree, s.old, "held open");
  auto got = swap_in(s.source, s.dest, s.sha, ops, real_clock());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Swapped::Replaced);
  EXPECT_EQ(read(s.dest), "version 2");
  EXPECT_EQ(read(s.old), "version 1");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(s.dest.parent_path())) {
    std::string name = display(e.path().filename());
    // "program.exe.old" is 15 characters long, so a longer name has a suffix starting at index 15.
    // The plain .old, which now holds "version 1", is left out.
    if (name.starts_with("program.exe.old") && name.size() > 15) {
      EXPECT_EQ(name.find_first_not_of("0123456789", 15), std::string::npos) << name;
      // The folder was moved with its contents, not emptied or recreated.
      EXPECT_TRUE(fs::exists(e.path() / "busy"));
      ++aside;
    }
  }
  // Without this count the loop would also pass if no renamed folder were found.
  EXPECT_EQ(aside, 1);
}

struct Failure {
  std::string what;
  std::vector<std::pair<Op, int>> faults;  // 0 source, 1 dest, 2 dest.new, 3 dest.old
  bool had_previous;
  std::string error;       // {0} source, {1} dest, {2} dest.new, {3} dest.old, {4} dest's folder
  std::string dest_holds;  // "" when there is nothing at the destination
  std::string old_holds;   // "" when there is no dest.old
};

TEST(SwapIn, FailuresLeaveTheDestinationAsItWas) {
  const Failure cases[] = {
      {"folder", {{Op::CreateDirectories, 4}}, false, "{4}: injected fault", "", ""},
      {"copy", {{Op::CopySynced, 0}}, true, "{2}: injected fault", "version 1", ""},
      {"add rename", {{Op::Rename, 2}}, false, "{1}: injected fault", "", ""},
      {"clearing the old",
       {{Op::RemoveTree, 3}, {Op::Rename, 3}},
       true,
       "{3}: injected fault",
       "version 1",
       "version 0"},
      {"keeping the old", {{Op::Rename, 1}}, true, "{1}: injected fault", "version 1", ""},
      {"put back",
       {{Op::Rename, 2}},
       true,
       "{1}: injected fault; the previous file is back",
       "version 1",
       ""},
      {"double failure",
       {{Op::Rename, 2}, {Op::Rename, 3}},
       true,
       "{1}: injected fault; putting the previous file back failed too (injected fault), it is "
       "at {3}",
       "",
       "version 1"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    if (c.had_previous) s.install_previous();
    if (c.old_holds == "version 0") write(s.old, "version 0");
    const fs::path paths[] = {s.source, s.dest, s.fresh, s.old, s.dest.parent_path()};
    FaultyFileOps ops;
    for (auto [op, which] : c.faults) ops.fail(op, paths[which]);
    auto got = swap_in(s.source, s.dest, s.sha, ops, real_clock());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              fmt::format(fmt::runtime(c.error), display(s.source), display(s.dest),
                          display(s.fresh), display(s.old), display(s.dest.parent_path())));
    EXPECT_FALSE(fs::exists(s.fresh));
    if (c.dest_holds.empty()) {
      EXPECT_FALSE(fs::exists(s.dest));
    } else {
      EXPECT_EQ(read(s.dest), c.dest_holds);
    }
    if (c.old_holds.empty()) {
      EXPECT_FALSE(fs::exists(s.old));
    } else {
      EXPECT_EQ(read(s.old), c.old_holds);
    }
  }
}

// The way back after a failed exchange: the previous one renamed back from "{live}.old", or,
// when that rename fails too, where it is. Either way a failure that starts with the first.
TEST(PutBack, RenamesThePreviousOneBackOrSaysWhereItIs) {
  const fs::path live = "/till/app";
  EXPECT_EQ(old_of(live), fs::path("/till/app.old"));
  EXPECT_EQ(old_of("/till/gateway.exe"), fs::path("/till/gateway.exe.old"));
  const struct {
    const char* name;
    bool rename_fails;
    std::string message;
    std::optional<std::string> at_live;
    std::optional<std::string> at_old;
  } cases[] = {
      {"back", false, "check failed; the previous /till/app is back", "previous", std::nullopt},
      {"the rename fails too", true,
       "check failed; putting the previous one back failed too (injected fault), it is at "
       "/till/app.old",
       std::nullopt, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFileOps mem;
    mem.put(old_of(live) / "v", "previous");
    FaultyFileOps ops(mem);
    if (c.rename_fails) ops.fail(Op::Rename, old_of(live));
    auto got = put_back(ops, live, "check failed");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
    EXPECT_EQ(mem.get(live / "v"), c.at_live);
    EXPECT_EQ(mem.get(old_of(live) / "v"), c.at_old);
  }
}

TEST(ClearOld, DeletesItAndItsTimestampedLeftoversOnly) {
  TempDir dir;
  fs::path old = dir.path() / "payment_gateway.exe.old";
  for (std::string name :
       {"payment_gateway.exe.old", "payment_gateway.exe.old123",
        "payment_gateway.exe.old1765780000", "payment_gateway.exe.old.bak",
        "payment_gateway.exe.oldx", "payment_gateway.exe.old12x", "payment_gateway.exe"}) {
    write(dir.path() / name, name);
  }
  ASSERT_TRUE(clear_old(old, real_file_ops(), real_clock()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.insert(display(e.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"payment_gateway.exe.old.bak", "payment_gateway.exe.oldx",
                                         "payment_gateway.exe.old12x", "payment_gateway.exe"}));
  // Nothing to clear is no error, and a name without a folder is cleared as it is.
  EXPECT_TRUE(clear_old(old, real_file_ops(), real_clock()));
  EXPECT_TRUE(clear_old(fs::path("no-such-file.old"), real_file_ops(), real_clock()));
}

TEST(ClearOld, UnlistableFolderStillDeletesTheOldFile) {
  TempDir dir;
  fs::path old = dir.path() / "x.old";
  write(old, "old");
  write(dir.path() / "x.old42", "leftover");
  FaultyFileOps ops;
  // Leftovers are found by listing the folder, so with that failing x.old42 stays. The call still
  // succeeds, because the .old itself is deleted by its known path.
  ops.fail(Op::List, dir.path());
  ASSERT_TRUE(clear_old(old, ops, real_clock()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(dir.path() / "x.old42"));
}

// A folder ".old" goes whole, a link in it as a link; one that cannot be deleted (a file held
// open in it, a link the system cannot remove) is renamed aside under the clock's seconds, and
// a later clear deletes that leftover with the rest.
TEST(ClearOld, FoldersGoWholeOrAsideAndLinksAreNeverFollowed) {
  MemFileOps till;
  FakeClock clock;
  const fs::path old = "/users/wintec/startup.old";
  till.put("/journal/z-report.txt", "kept");
  till.put(old / "pos.db", "yesterday");
  // Following this link during the delete would reach /journal and take z-report.txt with it.
  till.link(old / "receipts_link", "/journal");
  ASSERT_TRUE(clear_old(old, till, clock));
  EXPECT_FALSE(till.exists(old).value());
  EXPECT_EQ(till.get("/journal/z-report.txt"), "kept");

  till.put(old / "pos.db", "yesterday");
  // Wraps the same in-memory files, so what is done through stuck can be checked through till.
  FaultyFileOps stuck(till);
  stuck.fail(FaultyFileOps::Op::RemoveTree, old, "held open");
  ASSERT_TRUE(clear_old(old, stuck, clock));
  // The fake clock's seconds are appended straight to the name, giving "startup.old1796083200".
  const fs::path aside = fs::path(display(old) + "1796083200");
  EXPECT_FALSE(till.exists(old).value());
  EXPECT_EQ(till.get(aside / "pos.db"), "yesterday");

  // Now both the folder and its renamed leftover exist, and one call without the fault has to
  // remove the two.
  till.put(old / "pos.db", "today");
  ASSERT_TRUE(clear_old(old, till, clock));
  EXPECT_FALSE(till.exists(old).value());
  EXPECT_FALSE(till.exists(aside).value());
}

}  // namespace
}  // namespace kestrun::files
