// One capture thread of a child's output pipe (used by the process runners only).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrun::platform {

// Reads a pipe to its end on a thread of its own and hands back the text decoded as UTF-8, each
// invalid sequence replaced by U+FFFD. `read_some` returns how many bytes it read, or 0 or less
// at the end or on an error (what was read so far is kept). A thread that cannot be started
// ends the process.
class Capture {
 public:
  using ReadSome = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;
  explicit Capture(ReadSome read_some);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // A capture never joined (a runner that gives up on its child) is left to end by itself.
  ~Capture();
  // Waits for the end of the pipe; a thread that failed contributes the empty text.
  std::string join();

 private:
  std::shared_ptr<std::string> text_;
  std::thread thread_;
};

}  // namespace kestrun::platform
