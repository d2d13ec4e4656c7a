// Where the shell keeps a till user's Desktop: that user's own "User Shell Folders" setting,
// taken only where it leads into the user's profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrun::platform {

// The Desktop setting's text (a REG_EXPAND_SZ value, unexpanded) as a folder of the profile:
// "%USERPROFILE%" (any case) stands for `profile`, "." and ".." are resolved. Nothing when the
// text names any other variable, is not an absolute path on a drive, holds a character no
// folder name may, or does not lead to a folder inside the profile: the user can change the
// setting, and an administrator's write must never be sent elsewhere by it.
std::optional<std::filesystem::path> desktop_in_profile(const std::filesystem::path& profile,
                                                        std::string_view value);

// For `fixed`, "{profile}\Desktop" of a profile the system lists (the ProfileList key), that
// user's Desktop as the shell finds it: their Desktop setting, read from their registry hive
// where it is loaded, through desktop_in_profile. Nothing in every other case (the fixed path is
// then the one to use); nothing on a system without a registry.
std::optional<std::filesystem::path> shell_desktop(const std::filesystem::path& fixed);

}  // namespace kestrun::platform
