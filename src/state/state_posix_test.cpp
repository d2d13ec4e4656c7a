// Crash safety of the installed-state file: a process killed at any moment of a save leaves the
// old or the new state, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "files/file_ops.h"
#include "state/state.h"
#include "testing/temp_dir.h"

namespace kestrun::state {
namespace {

// Saves two known states in turn from a forked child, kills it with SIGKILL after a random delay
// and loads what is left, 25 times over. The child's loop has no end, so the kill may land
// anywhere in a save, and the parent accepts just the two whole states. The rounds share one
// folder, so a temporary file cut short in one may still lie there in the next.
TEST(StateCrash, AKilledSaveLeavesTheOldOrTheNewState) {
  TempDir dir;
  auto file = dir.path() / "deploy" / "installed.json";
  auto at = [](long long s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  };
  State small;
  small.record("uv", "0.4.1", std::string(64, 'a'), at(1));
  State large;
  large.site = "site with a long name";
  for (int i = 0; i < 400; ++i) {
    large.record("component-" + std::to_string(i), "1.0." + std::to_string(i), std::string(64, 'b'),
                 at(i));
  }
  // Without this save, a kill before the child's first rename would leave no file, which loads as
  // a fresh state and equals neither.
  ASSERT_TRUE(small.save(files::real_file_ops(), file));

  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) (void)(i % 2 ? large : small).save(files::real_file_ops(), file);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = State::load(files::real_file_ops(), file);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrun::state
