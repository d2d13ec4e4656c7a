// Process ids on Windows: this process's, and whether another id still runs and since when.
#include <windows.h>

#include "util/process_id.h"

namespace kestrun {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
std::chrono::system_clock::time_point from_filetime(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  const auto since_1601 = std::chrono::microseconds(ticks / 10);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11644473600LL)));
}

}  // namespace

ProcessLife process_life(std::uint32_t pid) {
  // OpenProcess fails with ERROR_INVALID_PARAMETER for an id no process has; an id held by a
  // process this one may not query (ERROR_ACCESS_DENIED) is one that runs.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return {ProcessLife::State::Gone, std::nullopt};
    if (error == ERROR_ACCESS_DENIED) return {ProcessLife::State::Running, std::nullopt};
    return {};
  }
  ProcessLife life{ProcessLife::State::Running, std::nullopt};
  // A process that has ended stays openable while someone holds a handle to it.
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
    life.state = ProcessLife::State::Gone;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    life.started = from_filetime(created);
  }
  CloseHandle(process);
  return life;
}

}  // namespace kestrun
