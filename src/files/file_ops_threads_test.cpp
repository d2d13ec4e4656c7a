// Every FileOps is safe to call from two threads at once: the real operations (on Windows through
// the one cache of held folders), the in-memory files and the wrappers, each driven by two
// threads working side by side below one folder while a third looks at that folder. Under
// ThreadSanitizer (scripts/tsan) a race in any of them is a report; here each call's outcome is
// checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/changing_file_ops.h"
#include "testing/faulty_file_ops.h"
#include "testing/start_gate.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 60;

// One worker's rounds in its own folder below `base`: every kind of call, each outcome checked.
// What went wrong is returned as text (GoogleTest's assertions are for the test's own thread).
std::vector<std::string> work(FileOps& ops, const fs::path& base, int worker) {
  std::vector<std::string> wrong;
  auto expect = [&](bool ok, int round, std::string_view what) {
    if (!ok) wrong.push_back(fmt::format("worker {}, round {}: {}", worker, round, what));
  };
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path dir = base / fmt::format("w{}", worker) / fmt::format("r{}", round);
    const std::string text = fmt::format("worker {} round {}", worker, round);
    expect(ops.create_directories(dir).has_value(), round, "create_directories");
    expect(ops.replace(dir / "f", dir / "f.tmp", text).has_value(), round, "replace");
    expect(ops.read(dir / "f").value_or("") == text, round, "read");
    expect(ops.copy(dir / "f", dir / "g").has_value(), round, "copy");
    auto status = ops.status(dir / "g");
    expect(status && status->kind == Kind::File && status->size == text.size(), round, "status");
    expect(ops.rename(dir / "g", dir / "h").has_value(), round, "rename");
    expect(ops.touch(dir / "h", time).has_value(), round, "touch");
    if (auto made = ops.create_new(dir / "n")) {
      expect((*made)->write(text).has_value() && (*made)->sync().has_value() &&
                 (*made)->close().has_value(),
             round, "write a new file");
    } else {
      expect(false, round, "create_new");
    }
    if (auto opened = ops.open(dir / "n")) {
      std::string bytes(text.size(), '\0');
      auto n = (*opened)->read_at(0, bytes);
      expect(n && *n == text.size() && bytes == text, round, "read an open file");
    } else {
      expect(false, round, "open");
    }
    auto listed = ops.list(dir);
    expect(listed && listed->size() == 3, round, "list");
    expect(ops.copy_synced(dir / "h", dir / "s").has_value(), round, "copy_synced");
    expect(ops.remove(dir / "h").has_value(), round, "remove");
    expect(!ops.exists(dir / "h").value_or(true), round, "exists");
    expect(ops.remove_tree(dir).has_value(), round, "remove_tree");
    expect(ops.status(dir).value_or(Status{Kind::File}).kind == Kind::Missing, round,
           "status of the removed tree");
  }
  return wrong;
}

// Two workers and a third thread that lists `base` and asks the status of both workers' folders
// meanwhile, started together; then one flush of the whole.
std::vector<std::string> race(FileOps& ops, const fs::path& base) {
  std::vector<std::string> wrong;
  if (!ops.create_directories(base / "w0") || !ops.create_directories(base / "w1")) {
    return {"the workers' folders could not be made"};
  }
  StartGate start(3);
  std::vector<std::string> found[3];
  {
    std::vector<std::jthread> threads;
    for (int worker = 0; worker < 2; ++worker) {
      threads.emplace_back([&, worker] {
        if (!start.arrive_and_wait()) found[worker].push_back("late at the start");
        for (std::string& w : work(ops, base, worker)) found[worker].push_back(std::move(w));
      });
    }
    threads.emplace_back([&] {
      if (!start.arrive_and_wait()) found[2].push_back("late at the start");
      for (int i = 0; i < ROUNDS; ++i) {
        auto listed = ops.list(base);
        if (!listed || listed->size() != 2) found[2].push_back("list of the base");
        for (const char* worker : {"w0", "w1"}) {
          if (!ops.is_folder(base / worker)) found[2].push_back("status of a worker's folder");
        }
      }
    });
  }
  for (auto& list : found) wrong.insert(wrong.end(), list.begin(), list.end());
  if (!ops.flush_tree(base)) wrong.push_back("flush_tree");
  return wrong;
}

TEST(FileOpsThreads, EveryImplementationIsSafeToCallFromTwoThreadsAtOnce) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> run;
  } cases[] = {
      {"the real operations",
       [] {
         TempDir dir;
         return race(real_file_ops(), dir.path() / "base");
       }},
      {"the in-memory files",
       [] {
         MemFileOps mem;
         return race(mem, "/till/base");
       }},
      {"a fault-injecting wrapper",
       [] {
         MemFileOps mem;
         FaultyFileOps faulty(mem);
         faulty.fail(FaultyFileOps::Op::Read, "/till/elsewhere");
         return race(faulty, "/till/base");
       }},
      {"a wrapper that changes the files at one call, made on either thread",
       [] {
         MemFileOps mem;
         ChangingFileOps changing(mem);
         changing.before(ChangingFileOps::Op::Status, "/till/base/w1/r7/g",
                         [&] { mem.put("/till/changed", "x"); });
         auto wrong = race(changing, "/till/base");
         if (!changing.changed() || !mem.get("/till/changed")) wrong.push_back("no change made");
         return wrong;
       }},
  };
  for (const auto& c : cases) {
    for (const std::string& wrong : c.run()) ADD_FAILURE() << c.name << ": " << wrong;
  }
}

}  // namespace
}  // namespace kestrun::files
