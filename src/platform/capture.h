// One capture thread of a child's output pipe (used by the process runners only), and how the
// bytes a child wrote become text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// Reads a pipe to its end on a thread of its own and hands back its text (child_text).
// `read_some` returns how many bytes it read, or 0 or less at the end or on an error (what was
// read so far is kept). A thread that cannot be started ends the process.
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
