// Platform: everything the tool does to the operating system besides its own files, behind one
// interface, so that the deployment engine can be tested with a recording fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/acl.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "util/expected.h"

namespace kestrun::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether the tool runs elevated (high or system integrity level); every failure reads as no.
  virtual bool is_admin() = 0;
  // Whether a process of this image name runs (ASCII letters compared without case); every
  // failure reads as no.
  virtual bool is_running(std::string_view image) = 0;
  // Force-ends every process of this image name with its process tree; failures are ignored.
  virtual void kill(std::string_view image) = 0;
  // Runs a child process (see run_process).
  virtual Result<Output> run(const Cmd& cmd) = 0;
  // Runs a child process on the tool's own standard streams and waits for it: its exit code, or
  // absent when it outlived its time-out and was ended with its tree (see run_inheriting).
  virtual Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) = 0;
  // Creates or overwrites a .lnk file, never through a link: the folder it goes in and the
  // folders on the way are refused if they are links, a link of its name is replaced as a name.
  virtual Result<void> shortcut(const Shortcut& shortcut) = 0;
  // Grants the account Modify on the folder, inherited by everything below it, which takes its
  // inherited rules from the folder again (entries of its own dropped, owners kept); a link
  // below is neither entered nor changed.
  virtual Result<void> grant_modify(const std::filesystem::path& folder,
                                    std::string_view account) = 0;
  // Replaces the rules of these names (older names first) by one inbound rule that lets the
  // program accept TCP connections from the machine itself on the port.
  virtual Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                         const std::filesystem::path& program, uint16_t port) = 0;
  // Restarts the machine after the delay, forcing applications closed.
  virtual Result<void> schedule_reboot(uint32_t delay_seconds) = 0;
  // Creates the folder with its parents, none through a link, makes Administrators its owner and
  // gives it a protected access list of its own: Administrators and the system with full control
  // (and local users reading if `users_read`), passed to everything below, nothing inherited, no
  // other entry. The rules are read back, and a folder that does not hold them is refused
  // ("locking down {folder}: its access rules did not take: ..."). With Below::Inherit every
  // entry below then gets Administrators as owner and inherits the folder's rules, and a link
  // below is removed as a link; one the system cannot remove so stops it ("{entry} is a link that
  // cannot be removed as a link"), nothing done through it. Every error begins "locking down
  // {folder}: ".
  virtual Result<void> lock_down(const std::filesystem::path& folder, bool users_read,
                                 Below below) = 0;
  // The local wall-clock hour, 0 to 23.
  virtual Result<int> local_hour() = 0;
  // Resets the access rules of the folder and everything below it to those inherited from the
  // folder's parent (entries of their own dropped, nothing protected, owners kept); a link below
  // is neither entered nor changed, one at the path refused.
  virtual Result<void> inherit(const std::filesystem::path& path) = 0;
};

// The full path of a program in the Windows system folder: "{}\System32\{}" with the value of
// SystemRoot when it is set, non-empty and valid Unicode, else C:\Windows.
std::filesystem::path system_tool(std::string_view file);

}  // namespace kestrun::platform
