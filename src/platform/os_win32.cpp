// SystemRoot and the local hour on Windows.
#include <windows.h>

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

}  // namespace kestrun::platform::os
