// The run history: appending within both bounds, damaged lines skipped, a failed write.
#include "state/history.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/mem_file_ops.h"
#include "testing/faulty_file_ops.h"

namespace kestrun::state {
namespace {

const std::filesystem::path FILE_PATH = "/deploy/history.jsonl";

nlohmann::ordered_json run_number(int n, std::size_t padding = 0) {
  nlohmann::ordered_json run = nlohmann::ordered_json::object();
  run["n"] = n;
  if (padding > 0) run["pad"] = std::string(padding, 'x');
  return run;
}

std::vector<int> numbers(files::FileOps& ops) {
  std::vector<int> out;
  const auto runs = read_history(ops, FILE_PATH).value();
  for (const auto& run : runs) out.push_back(run["n"].get<int>());
  return out;
}

TEST(History, MissingFileIsNoRunsAndAppendsKeepOrder) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  EXPECT_TRUE(read_history(ops, FILE_PATH).value().empty());
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(n)));
  EXPECT_EQ(ops.get(FILE_PATH), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  EXPECT_FALSE(ops.get("/deploy/history.jsonl.tmp"));
}

TEST(History, SixHundredRunsKeepTheNewestFiveHundred) {
  files::MemFileOps ops;
  ops.create_directories("/deploy").value();
  for (int n = 1; n <= 600; ++n) ASSERT_TRUE(append_history(ops, FILE_PATH, run_number(n)));
  std::vector<int> kept = numbers(ops);
  ASSERT_EQ(kept.size(), HISTORY_RUNS);
  EXPECT_EQ(kept.front(), 101);
  EXPECT_EQ(kept.back(), 600);
}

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
  EXPECT_EQ(ops.get(FILE_PATH), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
}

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

TEST(History, TimesAreUtcWholeSeconds) {
  EXPECT_EQ(history_time(files::MemFileOps::FIXED_TIME + std::chrono::milliseconds(61'500)),
            "2026-12-01T00:01:01Z");
}

}  // namespace
}  // namespace kestrun::state
