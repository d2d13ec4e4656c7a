// A platform whose child processes show that they are alive: while a run() waits for its child
// (a uv run, a release's check), a thread of its own offers the step's line to an Activity, so
// that a console shows it in place and a reader without one (an ssh session without a terminal,
// Ansible) gets a line at most every Activity::LOG_EVERY. Everything else is forwarded as it is.
#pragma once

#include <chrono>
#include <string>

#include "deploy/status_line.h"
#include "platform/platform_wrapper.h"
#include "util/clock.h"

namespace kestrun::deploy {

class ShownPlatform final : public platform::PlatformWrapper {
 public:
  // `what` names the step ("building startup 1.5.0"); each line reads "{what}: {program}
  // {first argument}, {n} s". `clock` is read from the ticking thread alone while a child runs,
  // so it must be one that may be read from another thread (the real clock); `tick` is how
  // often the line is offered.
  ShownPlatform(platform::Platform& inner, StatusLine& line, std::string what,
                Clock& clock = real_clock(),
                std::chrono::milliseconds tick = Activity::REDRAW_EVERY);

  Result<platform::Output> run(const platform::Cmd& cmd) override;

 private:
  StatusLine& line_;
  std::string what_;
  Clock& clock_;
  std::chrono::milliseconds tick_;
};

// The line of a step whose child has run for `took`: "{what}: {program} {first argument}, {n} s"
// (the program's file name without its folder and ".exe").
std::string child_text(std::string_view what, const platform::Cmd& cmd,
                       std::chrono::steady_clock::duration took);

}  // namespace kestrun::deploy
