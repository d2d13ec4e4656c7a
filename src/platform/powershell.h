// Windows PowerShell scripts: the encoded launcher, single-quoted literals, and the two scripts
// the tool runs (a shortcut through the shell's COM object, a loopback firewall rule).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "util/expected.h"

namespace kestrun::platform {

// What one .lnk file holds.
struct Shortcut {
  std::filesystem::path link;
  std::filesystem::path target;
  std::string arguments;
  std::filesystem::path working_dir;
  std::string description;
  // Absent leaves the target's own icon.
  std::optional<std::filesystem::path> icon;
  // The shell's window style for the target (1 normal, 7 minimised).
  uint8_t window_style = 1;
};

// PowerShell from the system folder with "-NoProfile", "-NonInteractive", "-EncodedCommand" and
// the script as Base64 of its UTF-16LE code units, so it arrives as one argument needing no
// quoting.
Cmd powershell(std::string_view script);

// The text as a PowerShell single-quoted literal: every character PowerShell reads as a single
// quote (U+0027, U+2018 to U+201B) is doubled; nothing else needs escaping there.
std::string ps_quote(std::string_view text);

// The scripts, every spliced value quoted with ps_quote.
std::string shortcut_script(const Shortcut& shortcut);
std::string firewall_script(std::string_view rule, std::span<const std::string> older,
                            const std::filesystem::path& program, uint16_t port);

class Platform;

// Runs the firewall script through the platform; errors are "firewall: {}" around the error of
// `checked`. (The shortcut script is run by Windows::shortcut, which never lets it write where
// a user could have put a link.)
Result<void> make_firewall_rule(Platform& platform, std::string_view rule,
                                std::span<const std::string> older,
                                const std::filesystem::path& program, uint16_t port);

}  // namespace kestrun::platform
