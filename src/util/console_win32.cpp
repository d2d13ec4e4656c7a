// Console output on Windows: WriteConsoleW on a console, raw bytes into pipes and files.
#include <windows.h>

#include <string>

#include "util/console.h"
#include "util/text.h"

namespace kestrun {

namespace {
// Sends text to a standard handle, as UTF-16 through the console API or as unchanged bytes to
// anything else. Output is best effort: with no usable handle, or after a failed write, the rest
// is dropped without a report.
void write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, so it doubles as the test for one.
  if (GetConsoleMode(h, &mode)) {
    std::u16string wide = utf8_to_utf16(text);
    const auto* p = reinterpret_cast<const wchar_t*>(wide.data());
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD done = 0;
      DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
      // A call may write less than asked, so the loop advances by done; stopping at 0 keeps it
      // from spinning forever.
      if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20));
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }

void say(std::string_view message) {
  write_stderr(std::string("kestrun: ").append(escape_controls(message)).append("\n"));
}

bool stderr_is_console() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace kestrun
