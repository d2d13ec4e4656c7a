// Windows: the one real Platform. Each operation runs a system tool from the system folder (or a
// PowerShell script) through run_process, or works through handles: access rules are set and read
// through an Acl, one object at a time; the local hour is read from the clock. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/acl.h"
#include "platform/platform.h"

namespace kestrun::platform {

class Windows : public Platform {
 public:
  // Where the shell keeps the Desktop a fixed Desktop path stands for, or nothing to keep it.
  using DesktopLookup =
      std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

  // The system's Acl, shortcuts saved first in the deploy folder's "shortcuts" folder, the
  // Desktop found as the shell finds it (shell_desktop).
  Windows();
  explicit Windows(Acl& acl);
  Windows(Acl& acl, std::filesystem::path shortcut_scratch, DesktopLookup desktop);

  bool is_admin() override;
  bool is_running(std::string_view image) override;
  void kill(std::string_view image) override;
  Result<Output> run(const Cmd& cmd) override;
  Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) override;
  // PowerShell (running as administrator, and writing by path, so following links) saves the
  // .lnk in the scratch folder, which is locked down first; it then gets Administrators as owner
  // and the rules a file inherits in the link's folder, and is moved there through the folder's
  // handle, replacing a file or link of its name. A Desktop the shell keeps elsewhere in the
  // profile is used in place of the fixed one; the folder is refused if it, or a folder on the
  // way to it, is a link. Errors: "shortcut {link}: {reason}".
  Result<void> shortcut(const Shortcut& shortcut) override;
  // grant_walk; errors "granting {account} Modify on {folder}: {reason}".
  Result<void> grant_modify(const std::filesystem::path& folder, std::string_view account) override;
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const std::filesystem::path& program, uint16_t port) override;
  // shutdown.exe /r; when it finds a shutdown already scheduled (SHUTDOWN_IS_SCHEDULED), that one
  // is aborted (shutdown.exe /a) and the restart scheduled once more in its place. Errors name
  // each command that failed, and say when the one before was aborted.
  Result<void> schedule_reboot(uint32_t delay_seconds) override;
  // lock_down_walk; errors "locking down {folder}: {reason}".
  Result<void> lock_down(const std::filesystem::path& folder, bool users_read,
                         Below below) override;
  Result<int> local_hour() override;
  // inherit_walk; errors "resetting the access rules of {path}: {reason}".
  Result<void> inherit(const std::filesystem::path& path) override;

 private:
  Acl& acl_;
  std::filesystem::path scratch_;
  DesktopLookup desktop_;
};

// shutdown.exe's exit codes, the system's error codes: ERROR_SHUTDOWN_IS_SCHEDULED (a shutdown
// is already scheduled) and ERROR_NO_SHUTDOWN_IN_PROGRESS (none to abort).
inline constexpr int32_t SHUTDOWN_IS_SCHEDULED = 1190;
inline constexpr int32_t NO_SHUTDOWN_IN_PROGRESS = 1116;

// The system tool command lines, argument by argument (paths displayed as text).
namespace commands {
Cmd whoami_groups();
// The processes of exactly this image name, as CSV without the header line.
Cmd tasklist(std::string_view image);
Cmd taskkill(std::string_view image);
Cmd schedule_reboot(uint32_t delay_seconds);
Cmd abort_shutdown();
}  // namespace commands

// Whether tasklist's CSV output (/FO CSV /NH) lists a process whose image name is `image`
// (ASCII letters compared without case): the first field of a line, quoted, its doubled quotes
// read as one, equal to it as a whole; a longer name that holds it does not count, nor does a
// line that is not CSV (tasklist's "INFO: ..." when none runs).
bool tasklist_lists(std::string_view csv, std::string_view image);

}  // namespace kestrun::platform
