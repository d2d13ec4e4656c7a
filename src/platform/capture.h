// One capture thread of a child's output pipe (used by the process runners only), and how the
// bytes a child wrote become text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrun::platform {

// Bytes of a console code page to UTF-8.
using FromCodePage = std::function<std::string(std::string_view bytes)>;

// What a child wrote to one pipe, as text, line by line (a line ends after its "\n", the last one
// may lack it): a line that is valid UTF-8 is taken as it is, every other line through
// `from_code_page`. The system's console tools and Windows PowerShell write the console's code
// page (850 on a German till), uv and a script that sets [Console]::OutputEncoding write UTF-8;
// ASCII, what most lines hold, reads the same either way. A line of a code page that holds
// anything but ASCII is almost never valid UTF-8: that takes a byte of C2 to F4 (box drawing,
// symbols and a few capitals in code page 850) followed by exactly the right count of bytes of
// 80 to BF (the accented letters), a sequence text does not hold. Deciding per line keeps a UTF-8
// program's own lines even when a program it started wrote the code page among them. A "\n" byte
// is a line feed in every console code page (the double-byte ones' second bytes start at 0x40).
std::string console_text(std::string_view bytes, const FromCodePage& from_code_page);

// console_text with the code page console programs started by this process write
// (os::console_code_page); the host build has none, so there every line is taken as UTF-8 with
// each invalid sequence replaced by U+FFFD.
std::string child_text(std::string_view bytes);

// Reads a pipe on a thread of its own and hands back its text (child_text). The thread never
// outlives the Capture: join_by and the destructor end it within a bound, whoever still holds
// the pipe's write end (a grandchild that left the child's process group or job).
class Capture {
 public:
  // What ReadSome returns when nothing came within its wait.
  static constexpr std::ptrdiff_t NOTHING_YET = -1;
  // The longest a ReadSome is asked to wait at once, so that the thread sees a new stop time
  // soon after join_by sets it.
  static constexpr std::chrono::milliseconds SLICE{100};
  // Once the stop time has come, the most bytes still taken of what the pipe holds at once
  // (more than its buffer), so that a writer that never pauses cannot keep the thread reading.
  static constexpr std::size_t LAST_READ_BYTES = std::size_t{1} << 20;

  // Reads into `buffer` what the pipe holds, waiting at most `wait` (0: not at all) for it to hold
  // something: how many bytes it read, 0 at the end of the pipe or on an error (what was read so
  // far is kept), or NOTHING_YET. Called on the capture's thread only.
  using ReadSome =
      std::function<std::ptrdiff_t(char* buffer, std::size_t size, std::chrono::milliseconds wait)>;
  // A thread that cannot be started ends the process.
  explicit Capture(ReadSome read_some);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Stops reading at once (join_by the present moment) and ends the thread.
  ~Capture();
  // The text of what the pipe gave until its end or until `until`, whichever came first; at
  // `until` what the pipe holds at that moment is still taken (up to LAST_READ_BYTES) and the
  // rest left. Returns within SLICE of `until` when the pipe stays open. A thread that failed
  // contributes the empty text. Once only.
  std::string join_by(std::chrono::steady_clock::time_point until);

 private:
  void read_all(ReadSome& read_some);

  std::atomic<std::chrono::steady_clock::time_point> until_{
      std::chrono::steady_clock::time_point::max()};
  std::string text_;
  std::thread thread_;
};

}  // namespace kestrun::platform
