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

// What Windows PowerShell said of its errors, as text. With -EncodedCommand and its output
// redirected it writes them as CLIXML: a line "#< CLIXML", then one <Objs> element (on one line)
// in which each line of its error view is an <S S="Error"> string, XML-escaped, with control
// characters and a literal "_x" written as _xHHHH_ (one UTF-16 code unit each; "_x000D__x000A_" is
// a line end). Returns the message of each error record, one line per record (its lines joined by
// a space), leaving out where the record arose (the position line, "At line:4 char:1" in the
// system's language, and the script's lines below it, each beginning "+ ") and its "+ CategoryInfo"
// and "+ FullyQualifiedErrorId" lines; other objects (progress, warnings) are left out too. Text
// before the "#< CLIXML" line or after the element is read the same way, as plain lines. Absent
// for a text that holds no "#< CLIXML" line.
std::optional<std::string> clixml_errors(std::string_view text);

class Platform;

// Runs the script (powershell) through the platform and requires exit code 0. Otherwise the error
// is "{PowerShell's path}: {reason}", the reason being Output::why of the output with CLIXML read
// by clixml_errors: the encoded script, which is ours and says nothing to an operator, is left out
// of the message, also of the one of a start that failed.
Result<void> run_script(Platform& platform, std::string_view script);

// Runs the firewall script through the platform; errors are "firewall: {}" around the error of
// run_script. (The shortcut script is run by Windows::shortcut, which never lets it write where a
// user could have put a link.)
Result<void> make_firewall_rule(Platform& platform, std::string_view rule,
                                std::span<const std::string> older,
                                const std::filesystem::path& program, uint16_t port);

}  // namespace kestrun::platform
