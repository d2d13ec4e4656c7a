// Fuzzes the readers of what the system's tools print: a child's bytes as text (UTF-8 lines
// kept, others through a code page), Windows PowerShell's CLIXML error output, and tasklist's
// CSV. Nothing may crash, every text made must be valid UTF-8, and a process is found only in a
// text that names it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/capture.h"
#include "platform/os.h"
#include "platform/powershell.h"
#include "platform/windows_platform.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrun;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = platform::console_text(
      bytes, [](std::string_view line) { return platform::os::from_code_page(line, 850); });
  if (!valid_utf8(text)) std::abort();
  if (auto errors = platform::clixml_errors(text); errors && !valid_utf8(*errors)) std::abort();
  // A process line found names the image: the text holds it.
  if (platform::tasklist_lists(text, "pos.exe") &&
      ascii_lower(text).find("pos.exe") == std::string::npos) {
    std::abort();
  }
  return 0;
}
