// A platform whose child processes show that they are alive.
#include "deploy/shown_platform.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "util/text.h"

namespace kestrun::deploy {

ShownPlatform::ShownPlatform(platform::Platform& inner, StatusLine& line, std::string what,
                             Clock& clock, std::chrono::milliseconds tick)
    : PlatformWrapper(inner), line_(line), what_(std::move(what)), clock_(clock), tick_(tick) {}

std::string child_text(std::string_view what, const platform::Cmd& cmd,
                       std::chrono::steady_clock::duration took) {
  // Either separator: a Windows path reads the same in the host build's tests.
  std::string program = display(cmd.program);
  if (const std::size_t cut = program.find_last_of("/\\"); cut != std::string::npos) {
    program.erase(0, cut + 1);
  }
  if (program.size() > 4 &&
      ascii_iequal(std::string_view(program).substr(program.size() - 4), ".exe")) {
    program.resize(program.size() - 4);
  }
  const std::string step = cmd.args.empty() ? program : fmt::format("{} {}", program, cmd.args[0]);
  return fmt::format("{}: {}, {} s", what, step,
                     std::chrono::duration_cast<std::chrono::seconds>(took).count());
}

Result<platform::Output> ShownPlatform::run(const platform::Cmd& cmd) {
  std::mutex m;
  std::condition_variable wake;
  bool done = false;
  // The thread alone touches the Activity and the line while the child runs; the Activity's
  // end (which erases a line it drew) comes on that thread too, before the join returns.
  auto tick = [&] {
    Activity activity(line_, clock_);
    std::unique_lock lock(m);
    while (!wake.wait_for(lock, tick_, [&] { return done; })) {
      lock.unlock();
      activity.update(
          [&](std::chrono::steady_clock::duration took) { return child_text(what_, cmd, took); });
      lock.lock();
    }
  };
  std::optional<std::thread> ticker;
  try {
    ticker.emplace(tick);
  } catch (const std::system_error&) {
    // No thread to spare: the child runs unseen, as it would on a quiet line.
  }
  Result<platform::Output> out = PlatformWrapper::run(cmd);
  if (ticker) {
    {
      std::lock_guard lock(m);
      done = true;
    }
    wake.notify_one();
    ticker->join();
  }
  return out;
}

}  // namespace kestrun::deploy
