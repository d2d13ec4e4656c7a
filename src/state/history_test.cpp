// The run history: appending within both bounds, damaged lines skipped, a failed write.
#include "state/history.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/mem_file_ops.h"
#include "testing/faulty_file_ops.h"

namespace kestrun::state {
namespace {

const std::filesystem::path FILE_PATH = "/deploy/history.jsonl";

// Builds {"n":n}, with an optional run of x characters that lets a test choose the size of the
// line.
nlohmann::ordered_json run_number(int n, std::size_t padding = 0) {
  nlohmann::ordered_json run = nlohmann::ordered_json::object();
  run["n"] = n;
  if (padding > 0) run["pad"] = std::string(padding, 'x');
  return run;
}

// Goes through read_history, so the numbers come back in file order and damaged lines are already
// left out.
std::vector<int> numbers(files::FileOps& ops) {
  std::vector<int> out;
  const auto runs = read_history(ops, FILE_PATH).value();
  for (const auto& run : runs) out.push_back(run["n"].get<int>());
  return out;
}

// Checks the exact bytes: compact JSON, one newline after each run, the newest last, and no
// temporary left over.
TEST(History, MissingFileIsNoRunsAndAppendsKeepOrder) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  EXPECT_TRUE(read_history(ops, FILE_PATH).value().empty());
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(n)));
  EXPECT_EQ(ops.get(FILE_PATH), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  EXPECT_FALSE(ops.get("/deploy/history.jsonl.tmp"));
}

// These lines are at most 10 bytes with their newline, so 500 of them take about 5 KB and the
// count bound alone decides. 600 - 500 = 100 runs go, which leaves 101 to 600.
TEST(History, SixHundredRunsKeepTheNewestFiveHundred) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  for (int n = 1; n <= 600; ++n) ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(n)));
  std::vector<int> kept = numbers(ops);
  ASSERT_EQ(kept.size(), HISTORY_RUNS);
  EXPECT_EQ(kept.front(), 101);
  EXPECT_EQ(kept.back(), 600);
}

// Starts from about 1.5 MiB written directly with put, so a single append has to drop many lines
// at once, not just one.
TEST(History, TheByteBoundDropsTheOldestFirst) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  // Each line is a little over 10 KiB: about a hundred fit in 1 MiB, far fewer than 500 runs.
  // A history already past the bound (as a larger bound of an older kestrun could leave it).
  std::string text;
  for (int n = 1; n <= 149; ++n) text += run_number(n, 10 * 1024).dump() + "\n";
  ops.put(FILE_PATH, text);
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(150, 10 * 1024)));
  const std::size_t size = ops.get(FILE_PATH)->size();
  EXPECT_LE(size, HISTORY_BYTES);
  // Nothing more was dropped than needed: one more line would not have fitted.
  EXPECT_GT(size + 10 * 1024 + 30, HISTORY_BYTES);
  std::vector<int> kept = numbers(ops);
  EXPECT_EQ(kept.back(), 150);
  // Consecutive numbers show that nothing was lost from the middle.
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1);
}

// The padding alone equals the byte bound, so the second line exceeds it by its own JSON. Run 1 is
// dropped and the loop then stops at one remaining line.
TEST(History, ALineAboveTheByteBoundIsStillKeptAlone) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(1)));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(2, HISTORY_BYTES)));
  EXPECT_EQ(numbers(ops), std::vector<int>{2});
}

// Reading steps over the damage and leaves the file alone; the next append rewrites it without
// those lines.
TEST(History, DamagedLinesAreSkippedWhenReadAndDroppedOnTheNextAppend) {
  files::MemFileOps ops;
  const std::string damaged[] = {
      "{\"n\":",                                          // cut short
      "[1,2]",                                            // not an object
      "\"text\"",                                         // not an object
      "{\"n\":\"\xff\"}",                                 // not UTF-8
      std::string(100, '[') + std::string(100, ']'),      // too deep
      "garbage",
  };
  std::string text = "{\"n\":1}\n";
  for (const std::string& line : damaged) text += line + "\n";
  text += "\n{\"n\":2}\r\n{\"n\":3}";  // a blank line, a CRLF, no final newline
  ops.put(FILE_PATH, text);
  EXPECT_EQ(numbers(ops), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(4)));
  // The CRLF has become a plain newline and the unterminated third line has gained one, since
  // lines are held without their endings and each is written with '\n'.
  EXPECT_EQ(ops.get(FILE_PATH), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
}

// The read succeeds and the replace fails, so the error has to come from the last step of the
// append. The old bytes are checked in `mem`, beneath the faulty wrapper.
TEST(History, AFailedWriteKeepsTheOldHistoryAndSaysWhere) {
  files::MemFileOps mem;
  mem.put(FILE_PATH, "{\"n\":1}\n");
  files::FaultyFileOps ops(mem);
  ops.fail(files::FaultyFileOps::Op::Replace, FILE_PATH, "disk full");
  auto appended = append_history(ops, FILE_PATH, run_number(2));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().find("disk full"), std::string::npos) << appended.error();
  EXPECT_EQ(mem.get(FILE_PATH), "{\"n\":1}\n");
}

// If the read error counted as an empty history, the append would replace all older runs with run
// 2. Both functions must therefore fail, and the stored line must survive.
TEST(History, AnUnreadableFileIsAnErrorNotAnEmptyHistory) {
  files::MemFileOps mem;
  mem.put(FILE_PATH, "{\"n\":1}\n");
  files::FaultyFileOps ops(mem);
  ops.fail(files::FaultyFileOps::Op::Read, FILE_PATH, "access denied");
  auto read = read_history(ops, FILE_PATH);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("access denied"), std::string::npos) << read.error();
  EXPECT_FALSE(append_history(ops, FILE_PATH, run_number(2)));
  EXPECT_EQ(mem.get(FILE_PATH), "{\"n\":1}\n");
}

// 61,500 ms is one minute and 1.5 s; the half second is dropped, not rounded up.
TEST(History, TimesAreUtcWholeSeconds) {
  EXPECT_EQ(history_time(files::MemFileOps::FIXED_TIME + std::chrono::milliseconds(61'500)),
            "2026-12-01T00:01:01Z");
}

}  // namespace
}  // namespace kestrun::state
