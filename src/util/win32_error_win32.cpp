// Windows error texts through FormatMessageW.
#include <windows.h>

#include <fmt/format.h>

#include "util/text.h"
#include "util/win32_error.h"

namespace kestrun {

// Asks Windows for the text of an error code and turns it into UTF-8; windows_error then adds the
// code itself.
std::string windows_message(std::uint32_t code, void* module) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of memory it allocated in buf,
  // hence the cast; LocalFree releases that memory below.
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  return text;
}

std::string windows_error(std::uint32_t code) {
  std::string text = windows_message(code);
  return fmt::format("{} (os error {})", text.empty() ? "unknown error" : text, code);
}

}  // namespace kestrun
