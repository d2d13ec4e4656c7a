// Process ids on POSIX: this process's, and whether another id still runs and since when.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "util/process_id.h"

namespace kestrun {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// The boot time (btime in /proc/stat), in seconds since the epoch; 0 when it cannot be read.
long long boot_time() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      long long value = 0;
      stat >> value;
      return value;
    }
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

ProcessLife process_life(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return {ProcessLife::State::Gone, std::nullopt};
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return {ProcessLife::State::Gone, std::nullopt};
    if (errno != EPERM) return {};
  }
  ProcessLife life{ProcessLife::State::Running, std::nullopt};
  // /proc/{pid}/stat: "pid (comm) state ... starttime" with the start time the 22nd field, in
  // clock ticks after boot; comm may hold spaces and parentheses, so fields count from the last
  // ')'.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return life;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return {ProcessLife::State::Gone, std::nullopt};
  std::string field;
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const long long boot = boot_time();
  if (fields >> ticks && per_second > 0 && boot > 0) {
    life.started =
        std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
        std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(per_second));
  }
  return life;
}

}  // namespace kestrun
