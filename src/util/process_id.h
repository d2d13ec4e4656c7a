// The id of the running process, and what the system knows of another process by its id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrun {

std::uint32_t current_process_id();

// What the system says of a process id at this moment.
struct ProcessLife {
  enum class State {
    Running,  // a process with this id runs now
    Gone,     // no process has this id (or the one that had it has ended)
    Unknown,  // the system would not say: treat it as running
  } state = State::Unknown;
  // When the process with this id was started, where the system tells it; a time later than a
  // record that names the id proves the id was given again to another process.
  std::optional<std::chrono::system_clock::time_point> started;

  bool operator==(const ProcessLife&) const = default;
};

ProcessLife process_life(std::uint32_t pid);

}  // namespace kestrun
