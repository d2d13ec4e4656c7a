// The run lock with real files: creation, staleness, takeover races, adoption, release and the
// heartbeat thread; a heartbeat stalled in its FileOps over the in-memory files.
#include "lock/lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/files.h"
#include "testing/start_gate.h"
#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/process_id.h"
#include "util/text.h"

namespace kestrun::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 32 lowercase hex digits, the shape make_token gives, so that a rejected or accepted token
// depends on its value and not on its form.
const std::string OTHER_TOKEN = "0123456789abcdef0123456789abcdef";
// A complete holder in the layout to_json writes, so it parses, and a busy message that meets it
// names pid 4242 and 1000.
const std::string OTHER = R"({"pid":4242,"started":1000,"token":")" + OTHER_TOKEN + R"("})";

using testing_files::read;
using testing_files::write;

// The ASSERT needs a function returning void. When it fails it leaves just this helper: the
// calling test is marked failed but runs on.
void set_written(const fs::path& file, system_clock::time_point time) {
  auto set = touch_file(file, time);
  ASSERT_TRUE(set) << set.error().text;
}

// File times come from the file system's own clock. They are converted to system_clock and cast to
// its duration so that tests can compare them with `now` values directly.
system_clock::time_point written(const fs::path& file) {
  return std::chrono::time_point_cast<system_clock::duration>(
      fs::file_time_type::clock::to_sys(fs::last_write_time(file)));
}

// Whole seconds, so that file times and `now` line up exactly.
system_clock::time_point now_s() {
  return std::chrono::floor<std::chrono::seconds>(system_clock::now());
}

// The busy message for a holder described as `who` ("pid unknown" when the file does not parse)
// whose heartbeat was `age` seconds before `now`.
std::string busy_text(const fs::path& file, std::string_view who, long age,
                      system_clock::time_point now) {
  const long long at = std::max<long long>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() - age, 0);
  return fmt::format(
      "another kestrun is running ({}, last heartbeat {} s ago at {}); {} is its lock, taken "
      "over {}",
      who, age, utc_text(static_cast<std::uint64_t>(at)), display(file),
      who == "pid unknown" ? "after 600 s without a heartbeat"
                           : "when its pid has ended or after 600 s without a heartbeat");
}

// Every pid alive, its start unknown: the lock is judged by its heartbeat alone.
ProcessLife all_alive(std::uint32_t) { return {ProcessLife::State::Running, std::nullopt}; }

// A heartbeat too slow to matter, with a signal when its thread ends.
struct Quiet {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_future = ended->get_future();
  Settings settings;
  explicit Quiet(std::chrono::milliseconds beat = 1h) {
    settings.heartbeat = beat;
    settings.on_heartbeat_end = [p = ended] { p->set_value(); };
    settings.life = all_alive;
  }
};

// A run that ended between moving its lock file aside and removing it left the moved file; the
// next run that takes the lock removes it, and leaves other names alone.
TEST(Lock, AcquiringRemovesLockFilesLeftSetAside) {
  TempDir dir;
  const fs::path file = dir.path() / "lock";
  write(dir.path() / "lock.gone-4242-0", OTHER);
  // Lacks the final dash of the prefix "lock.gone-" that remove_set_aside looks for, so it must
  // survive.
  write(dir.path() / "lock.gone", "not ours");
  write(dir.path() / "installed.json", "{}");
  auto lock = Lock::acquire(files::real_file_ops(), file, now_s());
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "lock.gone-4242-0"));
  EXPECT_TRUE(fs::exists(dir.path() / "lock.gone"));
  EXPECT_TRUE(fs::exists(dir.path() / "installed.json"));
}

TEST(Lock, TakesAFreeLockAndRemovesItOnRelease) {
  TempDir dir;
  auto file = dir.path() / "Orvanta" / "deploy" / "lock";  // folders made as needed
  // The extra 250 ms must vanish from the file: `started` is floored to whole seconds.
  auto now = now_s() + 250ms;
  {
    auto lock = Lock::acquire(files::real_file_ops(), file, now);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(lock->owned());
    EXPECT_TRUE(lock->holds());
    const std::string& token = lock->token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    auto started = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Compares the raw text, which pins the key order and the absence of spaces and of a final
    // newline, none of which a parse would notice.
    EXPECT_EQ(read(file), fmt::format(R"({{"pid":{},"started":{},"token":"{}"}})",
                                      current_process_id(), started, token));
    EXPECT_EQ(Holder::parse(read(file)),
              (Holder{current_process_id(), static_cast<std::uint64_t>(started), token}));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 0)
      << "nothing is left beside the lock";
}

TEST(Lock, StaleOnlyAfterSixHundredSeconds) {
  TempDir dir;
  auto file = dir.path() / "lock";
  auto now = now_s();
  struct Case {
    const char* content;
    std::chrono::seconds written_before_now;
    const char* busy_as;  // nullptr: the lock is taken
    long age;
  };
  const Case cases[] = {
      {OTHER.c_str(), 0s, "pid 4242 still running, since 1970-01-01T00:16:40Z", 0},
      {OTHER.c_str(), 600s, "pid 4242 still running, since 1970-01-01T00:16:40Z", 600},
      {OTHER.c_str(), 601s, nullptr, 0},
      {OTHER.c_str(), -3600s, "pid 4242 still running, since 1970-01-01T00:16:40Z",
       0},  // in the future
      {"garbage", 5s, "pid unknown", 5},
      {"", 600s, "pid unknown", 600},
      {R"({"pid":-1,"started":1,"token":"x"})", 30s, "pid unknown", 30},
      {R"({"pid":4294967296,"started":1,"token":"x"})", 30s, "pid unknown", 30},
      {R"({"pid":1,"token":"x"})", 30s, "pid unknown", 30},
      {R"({"pid":1,"started":1,"token":"x","extra":[1]})", 30s,
       "pid 1 still running, since 1970-01-01T00:00:01Z", 30},
      {"garbage", 601s, nullptr, 0},
      {"garbage", 100000s, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} written {} s ago", c.content, c.written_before_now.count()));
    write(file, c.content);
    set_written(file, now - c.written_before_now);
    auto lock = Lock::acquire(files::real_file_ops(), file, now, Quiet().settings);
    if (c.busy_as == nullptr) {
      ASSERT_TRUE(lock) << lock.error().message;
      EXPECT_TRUE(lock->holds());
      EXPECT_NE(read(file), c.content);
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().kind, LockError::Kind::Busy);
      EXPECT_EQ(lock.error().message, busy_text(file, c.busy_as, c.age, now));
      EXPECT_EQ(read(file), c.content) << "a busy lock is left alone";
    }
  }
}

TEST(Lock, AClockBefore1970SeesNothingStale) {
  TempDir dir;
  auto file = dir.path() / "lock";
  write(file, OTHER);
  set_written(file, now_s() - 100000s);
  auto lock =
      Lock::acquire(files::real_file_ops(), file, system_clock::time_point(-5s), Quiet().settings);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            busy_text(file, "pid 4242 still running, since 1970-01-01T00:16:40Z", 0,
                      system_clock::time_point(-5s)));
}

TEST(Lock, ALeftOverTakeoverIsClearedOnlyWhenStale) {
  TempDir dir;
  auto file = dir.path() / "lock";
  auto guard = dir.path() / "lock.takeover";
  auto now = now_s();
  for (auto [guard_age, taken] : {std::pair{10s, false}, std::pair{601s, true}}) {
    write(file, OTHER);
    set_written(file, now - 700s);
    write(guard, "");
    set_written(guard, now - guard_age);
    auto lock = Lock::acquire(files::real_file_ops(), file, now, Quiet().settings);
    EXPECT_EQ(lock.has_value(), taken) << guard_age.count();
    if (!lock) {
      EXPECT_EQ(lock.error().kind, LockError::Kind::Busy);
      // The lock's own age is not shown: it is past the stale age, and that is not why.
      EXPECT_EQ(lock.error().message,
                fmt::format("another kestrun (pid unknown) is taking over the lock {} of a run "
                            "that ended; {} marks that, 10 s old, cleared after 600 s; try again "
                            "in a minute",
                            display(file), display(guard)));
      EXPECT_TRUE(fs::exists(guard)) << "a fresh takeover belongs to a run at work";
    } else {
      EXPECT_FALSE(fs::exists(guard));
    }
  }
}

// The holder's pid as the system sees it decides before the heartbeat does: a pid no process
// has, or one that a process started after the lock was taken now has, is a run that ended.
TEST(Lock, ALockWhoseRunHasEndedIsTakenOverAtOnceWithANote) {
  TempDir dir;
  auto file = dir.path() / "lock";
  const auto now = now_s();
  const auto at = [](long long s) { return system_clock::time_point(std::chrono::seconds(s)); };
  struct Case {
    ProcessLife life;
    const char* note;  // nullptr: busy
  };
  const Case cases[] = {
      {{ProcessLife::State::Gone, std::nullopt}, "no process has that pid any more"},
      {{ProcessLife::State::Running, at(1001)},
       "that pid now belongs to a process started at 1970-01-01T00:16:41Z"},
      {{ProcessLife::State::Running, at(1000)}, nullptr},  // started in the lock's own second
      {{ProcessLife::State::Running, std::nullopt}, nullptr},
      {{ProcessLife::State::Unknown, std::nullopt}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note ? c.note : "busy");
    write(file, OTHER);
    set_written(file, now - 5s);
    Quiet quiet;
    std::vector<std::uint32_t> asked;
    quiet.settings.life = [&](std::uint32_t pid) {
      asked.push_back(pid);
      return c.life;
    };
    auto lock = Lock::acquire(files::real_file_ops(), file, now, quiet.settings);
    EXPECT_EQ(asked.front(), 4242u);
    if (c.note == nullptr) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().kind, LockError::Kind::Busy);
      const std::string who = c.life.state == ProcessLife::State::Unknown
                                  ? "pid 4242 not known whether it still runs"
                                  : "pid 4242 still running";
      EXPECT_EQ(lock.error().message,
                busy_text(file, who + ", since 1970-01-01T00:16:40Z", 5, now));
      EXPECT_EQ(read(file), OTHER);
      continue;
    }
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(lock->holds());
    EXPECT_EQ(lock->note(),
              fmt::format("took over the lock {} of a run that ended (pid 4242, since "
                          "1970-01-01T00:16:40Z): {}",
                          display(file), c.note));
    EXPECT_FALSE(fs::exists(dir.path() / "lock.takeover"));
  }
}

// A run that died while it held the takeover keeps no one out once its pid is gone; a live one
// at work is waited for, with a message that says so and nothing of the old lock's heartbeat.
TEST(Lock, ATakeoverHeldByARunThatEndedIsClearedAtOnce) {
  TempDir dir;
  auto file = dir.path() / "lock";
  auto guard = dir.path() / "lock.takeover";
  const auto now = now_s();
  for (bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "alive" : "ended");
    write(file, OTHER);
    set_written(file, now - 900s);
    write(guard, R"({"pid":77,"started":1000,"token":"00000000000000000000000000000000"})");
    set_written(guard, now - 3s);
    Quiet quiet;
    quiet.settings.life = [&](std::uint32_t pid) {
      return ProcessLife{
          pid == 77 && !alive ? ProcessLife::State::Gone : ProcessLife::State::Running,
          std::nullopt};
    };
    auto lock = Lock::acquire(files::real_file_ops(), file, now, quiet.settings);
    if (alive) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message,
                fmt::format("another kestrun (pid 77 still running, since 1970-01-01T00:16:40Z) "
                            "is taking over the lock {} of a run that ended; {} marks that, 3 s "
                            "old, cleared when its pid has ended or after 600 s; try again in a "
                            "minute",
                            display(file), display(guard)));
      EXPECT_TRUE(fs::exists(guard));
    } else {
      ASSERT_TRUE(lock) << lock.error().message;
      EXPECT_EQ(lock->note(), "") << "taken for its heartbeat, as a stale lock always was";
      EXPECT_FALSE(fs::exists(guard));
    }
  }
}

// The real system's answers: this process runs and started before now; an id no process has.
TEST(Lock, TheSystemTellsARunningPidFromAnEndedOne) {
  const ProcessLife self = process_life(current_process_id());
  EXPECT_EQ(self.state, ProcessLife::State::Running);
  ASSERT_TRUE(self.started.has_value());
  EXPECT_LE(*self.started, system_clock::now());
  EXPECT_GT(*self.started, system_clock::now() - std::chrono::hours(24));
  EXPECT_EQ(process_life(4294967290u).state, ProcessLife::State::Gone);
}

TEST(Lock, FailuresToHandleTheFileAreFailed) {
  TempDir dir;
  write(dir.path() / "blocker", "x");
  // "blocker" is a regular file, so creating the folders below it fails before the lock file is
  // tried.
  auto file = dir.path() / "blocker" / "deploy" / "lock";
  auto lock = Lock::acquire(files::real_file_ops(), file, now_s());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockError::Kind::Failed);
  // Checks the start of the message alone: it names the lock file although a folder failed, and
  // the rest is the system's wording.
  EXPECT_EQ(lock.error().message.rfind(display(file) + ": ", 0), 0u) << lock.error().message;

  // A folder where the lock file should be cannot be created exclusively as a file, nor
  // removed as a stale lock.
  fs::create_directories(dir.path() / "lock" / "inside");
  // The kind is not checked here, since it depends on how the system reports a folder in the way.
  // "inside" still being at its path shows that the folder was not renamed aside either.
  lock = Lock::acquire(files::real_file_ops(), dir.path() / "lock", now_s());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(fs::is_directory(dir.path() / "lock" / "inside"));
}

TEST(Lock, AdoptionChecksOnlyTheToken) {
  TempDir dir;
  auto file = dir.path() / "lock";
  write(file, OTHER);
  set_written(file, now_s() - 100000s);
  {
    // An adopted lock has no heartbeat and is not owned, so its release has neither a file to
    // remove nor a thread to wait for.
    auto adopted = Lock::adopt(files::real_file_ops(), file, OTHER_TOKEN);
    ASSERT_TRUE(adopted) << adopted.error().message;
    EXPECT_FALSE(adopted->owned());
    EXPECT_TRUE(adopted->holds());
    EXPECT_EQ(adopted->token(), OTHER_TOKEN);
  }
  EXPECT_EQ(read(file), OTHER) << "dropping an adopted lock leaves the file";

  const std::string not_ours =
      display(file) + ": held by a run that is not the one that started this kestrun";
  // Tokens must match byte for byte: a shorter one, a longer one and one in upper case all fail.
  // The last content carries the right token but no pid or `started`, so it does not parse as a
  // holder and is refused too.
  for (auto [content, token] : {std::pair<std::string, std::string>{OTHER, "0123"},
                                {OTHER, OTHER_TOKEN + "0"},
                                {OTHER, "0123456789ABCDEF0123456789ABCDEF"},
                                {"not json", OTHER_TOKEN},
                                {R"({"token":")" + OTHER_TOKEN + R"("})", OTHER_TOKEN}}) {
    write(file, content);
    auto adopted = Lock::adopt(files::real_file_ops(), file, token);
    ASSERT_FALSE(adopted) << content << " " << token;
    EXPECT_EQ(adopted.error().kind, LockError::Kind::Busy);
    EXPECT_EQ(adopted.error().message, not_ours);
  }

  // A missing file is a failed read, hence Failed and not Busy. The expected reason is taken from
  // read_file on the same path, so the test does not depend on the system's wording.
  fs::remove(file);
  auto adopted = Lock::adopt(files::real_file_ops(), file, OTHER_TOKEN);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind, LockError::Kind::Failed);
  EXPECT_EQ(adopted.error().message, display(file) + ": " + read_file(file).error().text);
}

TEST(Lock, ReleaseLeavesAnotherRunsLockAlone) {
  TempDir dir;
  auto file = dir.path() / "lock";
  {
    auto lock = Lock::acquire(files::real_file_ops(), file, now_s(), Quiet().settings);
    ASSERT_TRUE(lock);
    write(file, OTHER);  // taken over as stale by another run meanwhile
    EXPECT_FALSE(lock->holds());
    // The move hands over ownership and the token, so it is `moved` that has to notice, when it is
    // dropped, that the file now carries another token.
    Lock moved = std::move(*lock);
    EXPECT_FALSE(moved.holds());
  }
  EXPECT_EQ(read(file), OTHER);
}

TEST(Lock, MovingKeepsOneOwner) {
  TempDir dir;
  auto file = dir.path() / "lock";
  Quiet quiet;
  auto lock = Lock::acquire(files::real_file_ops(), file, now_s(), quiet.settings);
  ASSERT_TRUE(lock);
  Lock moved = std::move(*lock);
  // Destroys the moved-from Lock, which no longer owns the file and has no stop state left, so it
  // must neither remove the file nor end the heartbeat.
  lock = std::unexpected(LockError{LockError::Kind::Busy, ""});  // drops the moved-from lock
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(moved.holds());
  // A timeout means that the end callback has not run: the thread still serves `moved`.
  EXPECT_EQ(quiet.ended_future.wait_for(0s), std::future_status::timeout);
}

TEST(Lock, HeartbeatTouchesOnlyItsOwnLock) {
  TempDir dir;
  auto file = dir.path() / "lock";
  Quiet fast(20ms);
  auto lock = Lock::acquire(files::real_file_ops(), file, now_s(), fast.settings);
  ASSERT_TRUE(lock);
  std::string content = read(file);
  auto old = now_s() - 1000s;
  set_written(file, old);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s rather than sleeping a fixed time, so a slow machine does not fail the
  // test and a fast one does not wait.
  while (written(file) <= old && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // A touch sets the current time, about 1000 s after `old`; the 900 s leave room for rounding.
  EXPECT_GT(written(file), old + 900s) << "the heartbeat touched the file";
  EXPECT_EQ(read(file), content) << "and never rewrote it";

  // Another run's lock: many intervals pass without a touch.
  write(file, OTHER);
  set_written(file, old);
  // About 15 intervals of 20 ms, in each of which the thread finds the foreign token and skips the
  // touch.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(written(file), old);
  // Losing the file does not end the thread; it goes on checking until the release.
  EXPECT_EQ(fast.ended_future.wait_for(0s), std::future_status::timeout);
}

TEST(Lock, ReleaseEndsTheHeartbeatAtOnce) {
  TempDir dir;
  Quiet quiet;  // an interval of an hour: only the release can end the thread within the test
  {
    auto lock = Lock::acquire(files::real_file_ops(), dir.path() / "lock", now_s(), quiet.settings);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(quiet.ended_future.wait_for(60s), std::future_status::ready);
}

// Many runs find the same lock at the same moment; exactly one gets it.
TEST(Lock, ExactlyOneOfManyRacingRunsWins) {
  TempDir dir;
  auto file = dir.path() / "lock";
  constexpr int RUNS = 12;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    bool stale = round % 3 != 0;  // every third round races for a missing lock instead
    if (stale) {
      write(file, round % 2 ? OTHER : std::string("garbage"));
      set_written(file, now_s() - 601s);
    }
    std::vector<std::optional<std::expected<Lock, LockError>>> slots(RUNS);
    StartGate start(RUNS);
    std::atomic<int> late{0};
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < RUNS; ++i) {
        runs.emplace_back([&, i] {
          if (!start.arrive_and_wait()) ++late;
          slots[i].emplace(
              Lock::acquire(files::real_file_ops(), file, system_clock::now(), Quiet().settings));
        });
      }
    }
    EXPECT_EQ(late, 0) << "every run reached the start";
    int winners = 0;
    for (const auto& slot : slots) {
      ASSERT_TRUE(slot);
      const auto& r = *slot;
      if (r) {
        ++winners;
        EXPECT_TRUE(r->holds());
      } else {
        EXPECT_EQ(r.error().kind, LockError::Kind::Busy) << r.error().message;
      }
    }
    EXPECT_EQ(winners, 1);
    slots.clear();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
  }
}

// The heartbeat touches the file while a release renames and removes it: the touch must not keep
// the file, or every later run would find the lock taken.
TEST(Lock, ReleaseWhileTheFileIsTouchedLeavesNoLockFile) {
  TempDir dir;
  auto file = dir.path() / "lock";
  // Another thread touching as fast as it can, beside the heartbeat's own touches without pause.
  std::jthread toucher([&](std::stop_token stop) {
    while (!stop.stop_requested()) (void)touch_file(file, system_clock::now());
  });
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // With an interval of 0 the wait returns at once and the heartbeat touches in a tight loop. A
    // new Quiet is needed each round because its promise can be set once.
    Quiet fast(0ms);
    {
      auto lock = Lock::acquire(files::real_file_ops(), file, now_s(), fast.settings);
      ASSERT_TRUE(lock) << lock.error().message;
      // Shifts the release against the touches, from 0 to 1800 microseconds in steps of 300, to
      // hit different moments of a touch.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 300));
    }
    ASSERT_FALSE(fs::exists(file)) << "the release left the lock file";
    ASSERT_EQ(fast.ended_future.wait_for(60s), std::future_status::ready);
  }
  // Stopped and joined before the folder is counted, so that no touch is in progress during the
  // final check.
  toucher.request_stop();
  toucher.join();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// A disk that stalls the heartbeat's touch until the test lets it go (a minute at most). What it
// notes lives apart from the FileOps, so that a call made once the FileOps was dropped is seen.
struct Stalls {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool go = false;
  bool dropped = false;
  bool used_after_drop = false;
};

class StallingTouch : public files::FileOpsWrapper {
 public:
  StallingTouch(files::FileOps& inner, std::shared_ptr<Stalls> stalls)
      : files::FileOpsWrapper(inner), stalls_(std::move(stalls)) {}
  ~StallingTouch() override {
    std::lock_guard held(stalls_->mutex);
    stalls_->dropped = true;
  }
  OsResult<void> touch(const fs::path& path, system_clock::time_point time) override {
    // After the stall only what was taken before it is used: the wrapper may be gone by then.
    std::shared_ptr<Stalls> stalls = stalls_;
    files::FileOps& inner = inner_;
    std::unique_lock held(stalls->mutex);
    stalls->entered = true;
    stalls->changed.notify_all();
    stalls->changed.wait_for(held, 60s, [&] { return stalls->go; });
    if (stalls->dropped) {
      stalls->used_after_drop = true;
      return {};
    }
    held.unlock();
    return inner.touch(path, time);
  }

 private:
  std::shared_ptr<Stalls> stalls_;
};

// The disk stalls the heartbeat's touch for longer than any wait a release might allow itself
// (11 s: an earlier release gave up after 10 s and left the thread running). The release returns
// only once the touch has, the thread has ended by then, and the FileOps dropped right after
// the release is never used again.
TEST(Lock, AStalledHeartbeatDoesNotOutliveItsFileOps) {
  auto stalls = std::make_shared<Stalls>();
  auto mem = std::make_unique<files::MemFileOps>();
  auto ops = std::make_unique<StallingTouch>(*mem, stalls);
  Quiet fast(1ms);
  auto acquired = Lock::acquire(*ops, "/till/deploy/kestrun.lock", now_s(), fast.settings);
  ASSERT_TRUE(acquired) << acquired.error().message;
  std::optional<Lock> lock(std::move(*acquired));
  {
    std::unique_lock held(stalls->mutex);
    ASSERT_TRUE(stalls->changed.wait_for(held, 60s, [&] { return stalls->entered; }))
        << "the heartbeat touched the file";
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::thread release([&] {
    lock.reset();
    std::lock_guard held(mutex);
    released = true;
    changed.notify_all();
  });
  bool released_during_stall = false;
  {
    std::unique_lock held(mutex);
    released_during_stall = changed.wait_for(held, 11s, [&] { return released; });
  }
  // A release that returned during the stall leaves the caller free to drop its FileOps.
  if (released_during_stall) {
    ops.reset();
    mem.reset();
  }
  {
    std::lock_guard held(stalls->mutex);
    stalls->go = true;
    stalls->changed.notify_all();
  }
  release.join();
  const bool ended_at_release = fast.ended_future.wait_for(0s) == std::future_status::ready;
  ops.reset();
  mem.reset();
  EXPECT_EQ(fast.ended_future.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(released_during_stall) << "the release returned while its heartbeat was stalled";
  EXPECT_TRUE(ended_at_release) << "the heartbeat had ended when the release returned";
  std::lock_guard held(stalls->mutex);
  EXPECT_FALSE(stalls->used_after_drop)
      << "the heartbeat used the FileOps it was lent once it was dropped";
}

}  // namespace
}  // namespace kestrun::lock
