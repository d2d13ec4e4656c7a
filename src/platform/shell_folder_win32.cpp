// The shell's Desktop of a listed profile, from the registry.
#include <windows.h>

#include <string>

#include "platform/shell_folder.h"
#include "util/text.h"

namespace kestrun::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* PROFILE_LIST =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const wchar_t* USER_SHELL_FOLDERS =
    L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// Longer settings are not paths the shell would take either.
constexpr DWORD LONGEST = 32768;

// A string value (REG_SZ or REG_EXPAND_SZ), expanded or not; nothing when it is not there.
std::optional<std::wstring> string_value(HKEY key, const std::wstring& sub, const wchar_t* name,
                                         bool expand) {
  std::wstring buffer(LONGEST, L'\0');
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  // RRF_RT_REG_SZ alone has a REG_EXPAND_SZ value expanded; asking for REG_EXPAND_SZ needs
  // RRF_NOEXPAND.
  const DWORD flags = expand ? RRF_RT_REG_SZ : RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(key, sub.c_str(), name, flags, nullptr, buffer.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  buffer.resize(wcsnlen(buffer.c_str(), bytes / sizeof(wchar_t)));
  return buffer;
}

std::string utf8(const std::wstring& w) {
  return utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

// The SID of the profile whose folder is `profile`, as ProfileList names it.
std::optional<std::wstring> profile_sid(const fs::path& profile) {
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PROFILE_LIST, 0, KEY_READ, &list) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> found;
  const std::string want = ascii_lower(display(profile.lexically_normal()));
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    const auto image = string_value(list, name, L"ProfileImagePath", true);
    if (!image) continue;
    if (ascii_lower(display(fs::path(*image).lexically_normal())) == want) {
      found = std::wstring(name, length);
      break;
    }
  }
  RegCloseKey(list);
  return found;
}

}  // namespace

std::optional<fs::path> shell_desktop(const fs::path& fixed) {
  if (!ascii_iequal(display(fixed.filename()), "Desktop")) return std::nullopt;
  const fs::path profile = fixed.parent_path();
  const auto sid = profile_sid(profile);
  if (!sid) return std::nullopt;
  // HKEY_USERS holds a user's hive only while it is loaded (the user logged on).
  const auto value = string_value(HKEY_USERS, *sid + USER_SHELL_FOLDERS, L"Desktop", false);
  if (!value) return std::nullopt;
  return desktop_in_profile(profile, utf8(*value));
}

}  // namespace kestrun::platform
