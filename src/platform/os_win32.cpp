// SystemRoot, the local hour and the console's code page on Windows.
#include <windows.h>

#include <climits>
#include <string>

#include "platform/os.h"
#include "util/text.h"

namespace kestrun::platform::os {

// Reads SystemRoot through the wide environment call and the hour through GetLocalTime, which
// reports no failure.
std::optional<std::filesystem::path> system_root() {
  std::wstring value(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), static_cast<DWORD>(value.size()));
  // 0 means unset or empty; a value too long for the buffer returns the size needed instead of the
  // length copied.
  if (n == 0 || n >= value.size()) return std::nullopt;
  value.resize(n);
  if (!valid_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), n))) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

Result<int> local_hour() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return static_cast<int>(now.wHour);
}

unsigned console_code_page() {
  // GetConsoleOutputCP is 0 without a console.
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0 || code_page == CP_UTF8) code_page = GetOEMCP();
  return code_page == CP_UTF8 ? 0 : code_page;
}

std::string from_code_page(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  if (code_page == 0 || code_page == CP_UTF8 || bytes.size() > INT_MAX) return utf8_lossy(bytes);
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return utf8_lossy(bytes);  // a code page the system does not know
  std::u16string wide(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(wide.data()), n);
  return utf16_to_utf8(wide);
}

}  // namespace kestrun::platform::os
