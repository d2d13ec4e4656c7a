// What run_process adds to a child that exits at once: the median time of run_process against
// starting the same child directly with posix_spawn and waitpid, in the same process.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/process.h"

// Each round times one direct start and then one run_process start, so a drift in machine load
// falls on both sets of samples alike. The two medians are then printed with their difference and
// their ratio. The child does no work of its own, so the times show the cost of starting it,
// waiting for it and reaping it.
extern char** environ;

namespace {

using std::chrono::steady_clock;

constexpr const char* CHILD = "/bin/true";
constexpr int ROUNDS = 200;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle samples: 200 rounds give index 100. The
  // vector must hold at least one sample.
  return samples[samples.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  auto start = steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<double> direct, runner;
  auto cmd = kestrun::platform::Cmd::make(CHILD);
  for (int i = 0; i < ROUNDS; ++i) {
    direct.push_back(time_ms([] {
      pid_t pid = 0;
      char* argv[] = {const_cast<char*>(CHILD), nullptr};
      if (posix_spawn(&pid, CHILD, nullptr, nullptr, argv, environ) != 0) return;
      int status = 0;
      waitpid(pid, &status, 0);
    }));
    runner.push_back(time_ms([&] {
      auto out = kestrun::platform::run_process(cmd);
      if (!out || out->code != 0) std::fprintf(stderr, "run_process failed\n");
    }));
  }
  double d = median_ms(direct), r = median_ms(runner);
  std::printf("child %s, %d rounds, medians\n", CHILD, ROUNDS);
  std::printf("  posix_spawn + waitpid  %8.3f ms\n", d);
  std::printf("  run_process            %8.3f ms\n", r);
  std::printf("  extra per run          %8.3f ms (ratio %.2fx)\n", r - d, r / d);
  return 0;
}
