// The run history: appending within both bounds, damaged lines skipped, a failed write.
#include "state/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "files/mem_file_ops.h"
#include "lock/lock.h"
#include "testing/fake_clock.h"
#include "testing/faulty_file_ops.h"
#include "testing/temp_dir.h"
#include "util/process_id.h"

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

std::vector<int> numbers_in(const std::filesystem::path& file) {
  std::vector<int> out;
  const auto runs = read_history(files::real_file_ops(), file).value();
  for (const auto& run : runs) {
    out.push_back(run["n"].get<int>());
  }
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

// A run whose texts from outside are huge (a hostile listener's 1 MiB payment text) is cut to
// the line bound and pushes no other run out: two such runs among four leave all four.
TEST(History, ALineAboveTheLineBoundIsCutAndPushesNoOtherOut) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(1)));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(2, HISTORY_BYTES)));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(3, HISTORY_BYTES)));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(4)));
  EXPECT_EQ(numbers(ops), (std::vector<int>{1, 2, 3, 4}));
  const auto runs = read_history(ops, FILE_PATH).value();
  const std::string pad = runs[1]["pad"].get<std::string>();
  EXPECT_EQ(pad, std::string(4096, 'x') + "... [1044480 bytes cut]");
  const std::string text = *ops.get(FILE_PATH);
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    EXPECT_LE(end - from, HISTORY_LINE_BYTES);
  }
  EXPECT_EQ(from, text.size());
}

// Texts are stored with their control characters escaped, C1 and DEL too, which the JSON writer
// would leave raw; a line an older kestrun wrote too long or with such characters is put right
// when the history is next written, and the others are left as they were.
TEST(History, ControlCharactersAreEscapedAndOldLinesPutRight) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  nlohmann::ordered_json old_c1 = run_number(1);
  old_c1["error"] =
      "\xc2\x9b"
      "2J\x7f";
  const std::string plain = R"({"n":2,"note":"caf\u00e9 \\u{1b}"})";
  ops.put(FILE_PATH,
          old_c1.dump() + "\n" + run_number(3, HISTORY_BYTES).dump() + "\n" + plain + "\n");
  nlohmann::ordered_json hostile = run_number(4);
  hostile["error"] = "\x1b[2J\x1b]0;owned\x07";
  hostile["args"] = {"--site", "a\tb"};
  hostile["refusal"] = {
      {"\x1b"
       "key",
       "\xc2\x85"}};
  ASSERT_TRUE(append_history(ops, FILE_PATH, hostile));
  const std::string text = *ops.get(FILE_PATH);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u001b"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"n":1,"error":"\\u{9b}2J\\u{7f}"})"), std::string::npos) << text;
  // A line that keeps the rules stays byte for byte, its JSON escapes included.
  EXPECT_NE(text.find(plain + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("error":"\\u{1b}[2J\\u{1b}]0;owned\\u{7}","args":["--site","a\\tb"],)"
                      R"("refusal":{"\\u{1b}key":"\\u{85}"}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(numbers(ops), (std::vector<int>{1, 3, 2, 4}));
}

// Shortening goes step by step: the longest texts and lists first, and a run that fits no step
// keeps its start, end, deployer and exit with a note of its size.
TEST(History, ALineTooLongForEveryStepKeepsTheRunsTimesAndExit) {
  nlohmann::ordered_json many = run_number(1);
  many["args"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 5000; ++i) many["args"].push_back(fmt::format("--site-{}", i));
  const std::string cut_list = history_line_text(many);
  EXPECT_LE(cut_list.size(), HISTORY_LINE_BYTES);
  const auto read = nlohmann::ordered_json::parse(cut_list);
  ASSERT_EQ(read["args"].size(), 64u);
  EXPECT_EQ(read["args"][62], "--site-62");
  EXPECT_EQ(read["args"][63], "... [4937 more entries cut]");

  nlohmann::ordered_json wide = nlohmann::ordered_json::object();
  wide["start"] = "2026-12-16T14:05:09Z";
  wide["end"] = "2026-12-16T14:06:00Z";
  wide["deployer"] = "0.2.1";
  wide["exit"] = 3;
  for (int i = 0; i < 2000; ++i) wide[fmt::format("member{}", i)] = std::string(100, 'y');
  const auto kept = nlohmann::ordered_json::parse(history_line_text(wide));
  const std::string whole = wide.dump();
  EXPECT_EQ(kept, (nlohmann::ordered_json{
                      {"start", "2026-12-16T14:05:09Z"},
                      {"end", "2026-12-16T14:06:00Z"},
                      {"deployer", "0.2.1"},
                      {"exit", 3},
                      {"cut", fmt::format("the run's line held {} bytes, more than the 16384 a "
                                          "history line holds",
                                          whole.size())}}));
}

TEST(History, DamagedLinesAreSkippedWhenReadAndDroppedOnTheNextAppend) {
  files::MemFileOps ops;
  const std::string damaged[] = {
      "{\"n\":",                                      // cut short
      "[1,2]",                                        // not an object
      "\"text\"",                                     // not an object
      "{\"n\":\"\xff\"}",                             // not UTF-8
      std::string(100, '[') + std::string(100, ']'),  // too deep
      "garbage",
  };
  std::string text = "{\"n\":1}\n";
  for (const std::string& line : damaged) text += line + "\n";
  text += "\n{\"n\":2}\r\n{\"n\":3}";  // a blank line, a CRLF, no final newline
  ops.put(FILE_PATH, text);
  EXPECT_EQ(numbers(ops), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(4)));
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

namespace kestrun::state {
namespace {

// Runs refused without the run lock append beside the run that holds it: appends from many
// writers at once each keep their line, in the order they took the history's lock.
TEST(HistoryAppends, WritersAtOnceLoseNoLine) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "history.jsonl";
  constexpr int WRITERS = 4;
  constexpr int EACH = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < EACH; ++i) {
        if (!append_history(files::real_file_ops(), file, run_number(w * 100 + i))) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<int> seen = numbers_in(file);
  ASSERT_EQ(seen.size(), std::size_t{WRITERS * EACH});
  std::sort(seen.begin(), seen.end());
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < EACH; ++i) EXPECT_EQ(seen[w * EACH + i], w * 100 + i);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.jsonl.lock"));
}

// The history's lock of a process that has ended keeps no line out; a live holder is waited
// for HISTORY_WAIT, and then the append fails saying who holds it, the history unchanged.
TEST(HistoryAppends, TheHistoryLockIsTakenFromARunThatEndedAndWaitedForFromALiveOne) {
  const std::filesystem::path lock_file = "/deploy/history.jsonl.lock";
  const auto now = std::chrono::system_clock::now();
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  const std::string token(32, 'a');

  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  FakeClock clock{now};
  ops.put(lock_file, lock::Holder{4294967290u, seconds, token}.to_json());
  ops.touch(lock_file, now).value();
  ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(1), clock));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(ops.get(lock_file));

  ops.put(lock_file, lock::Holder{current_process_id(), seconds, token}.to_json());
  ops.touch(lock_file, now).value();
  auto kept = append_history(ops, FILE_PATH, run_number(2), clock);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().starts_with("/deploy/history.jsonl: another kestrun is running (pid "))
      << kept.error();
  EXPECT_GE(clock.monotonic_time - std::chrono::steady_clock::time_point{}, HISTORY_WAIT);
  EXPECT_LE(clock.monotonic_time - std::chrono::steady_clock::time_point{},
            HISTORY_WAIT + std::chrono::seconds(1));
  EXPECT_EQ(numbers(ops), std::vector<int>{1});
  EXPECT_TRUE(ops.get(lock_file)) << "a live holder's lock is left alone";
}

}  // namespace
}  // namespace kestrun::state
