// Windows: system tool command lines and the operations built on them.
#include "platform/windows_platform.h"

#include <fmt/format.h>

#include <utility>

#include "files/roots.h"
#include "platform/os.h"
#include "platform/shell_folder.h"
#include "util/text.h"

namespace kestrun::platform {

// Gives the full path, so a program of the same name elsewhere on PATH is not started instead.
// With no system root reported, "whoami.exe" becomes C:\Windows\System32\whoami.exe.
std::filesystem::path system_tool(std::string_view file) {
  std::string root = "C:\\Windows";
  if (auto value = os::system_root()) root = display(*value);
  return path_from_utf8(fmt::format("{}\\System32\\{}", root, file));
}

namespace commands {

Cmd whoami_groups() { return Cmd::make(system_tool("whoami.exe"), {"/groups"}); }

// The filter is one argument, spaces included: for pos.exe it is "IMAGENAME eq pos.exe".
// tasklist_lists reads the form that CSV and /NH ask for, so the two must change together.
Cmd tasklist(std::string_view image) {
  return Cmd::make(system_tool("tasklist.exe"),
                   {"/FI", fmt::format("IMAGENAME eq {}", image), "/FO", "CSV", "/NH"});
}

// /IM ends every process of that image name, /T their child processes too, and /F does so without
// asking them to close.
Cmd taskkill(std::string_view image) {
  return Cmd::make(system_tool("taskkill.exe"), {"/F", "/T", "/IM", image});
}

Cmd schedule_reboot(uint32_t delay_seconds) {
  return Cmd::make(system_tool("shutdown.exe"),
                   {"/r", "/f", "/t", std::to_string(delay_seconds), "/c", "kestrun"});
}

Cmd abort_shutdown() { return Cmd::make(system_tool("shutdown.exe"), {"/a"}); }

}  // namespace commands

// Cuts one line at a time off the front of csv and stops at the first match. An empty text skips
// the loop and lists nothing.
bool tasklist_lists(std::string_view csv, std::string_view image) {
  const std::string wanted = ascii_lower(image);
  while (!csv.empty()) {
    // Without a final newline eol is npos: substr then takes the whole rest, and csv becomes
    // empty, which ends the loop.
    const std::size_t eol = csv.find('\n');
    std::string_view line = csv.substr(0, eol);
    csv = eol == std::string_view::npos ? std::string_view() : csv.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first field, quoted, its quotes doubled inside; anything else is no process line
    // ("INFO: No tasks are running ...", in the system's language).
    if (line.empty() || line.front() != '"') continue;
    std::string name;
    std::size_t i = 1;
    bool closed = false;
    // Copies the field up to its closing quote. From "a""b.exe","1" it makes a"b.exe and leaves i
    // on the comma.
    while (i < line.size()) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          name += '"';
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      name += line[i++];
    }
    // The closing quote must be followed by a comma or the line's end; "pos.exe"x and a field
    // never closed are skipped.
    if (!closed || (i < line.size() && line[i] != ',')) continue;
    if (ascii_lower(name) == wanted) return true;
  }
  return false;
}

Windows::Windows() : Windows(native_acl()) {}

Windows::Windows(Acl& acl)
    : Windows(acl, Roots::windows().deploy_dir() / "shortcuts", shell_desktop) {}

// Only a reference to acl is kept, so the Acl must outlive this object.
Windows::Windows(Acl& acl, std::filesystem::path shortcut_scratch, DesktopLookup desktop)
    : acl_(acl), scratch_(std::move(shortcut_scratch)), desktop_(std::move(desktop)) {}

// Looks for the SIDs of the high (12288) and system (16384) integrity levels, which are the same
// in every system language. A failed run or a non-zero exit code counts as not administrator.
bool Windows::is_admin() {
  auto out = run(commands::whoami_groups());
  if (!out || out->code != 0) return false;
  return out->stdout_text.find("S-1-16-12288") != std::string::npos ||
         out->stdout_text.find("S-1-16-16384") != std::string::npos;
}

// The exit code is not looked at; only the listing decides. A tasklist that cannot be run reads as
// not running.
bool Windows::is_running(std::string_view image) {
  auto out = run(commands::tasklist(image));
  if (!out) return false;
  return tasklist_lists(out->stdout_text, image);
}

void Windows::kill(std::string_view image) { (void)run(commands::taskkill(image)); }

Result<Output> Windows::run(const Cmd& cmd) { return run_process(cmd); }

Result<std::optional<int32_t>> Windows::run_inheriting(const Cmd& cmd) {
  return platform::run_inheriting(cmd);
}

Result<void> Windows::shortcut(const Shortcut& s) {
  // A lambda, so that each TRY inside returns to `made` and the "shortcut {link}" prefix is added
  // in one place.
  auto made = [&]() -> Result<void> {
    const std::filesystem::path name = s.link.filename();
    std::filesystem::path folder = s.link.parent_path();
    Held into;
    // A shell Desktop that does not exist leaves `into` empty and falls through to the fixed
    // folder; an error in opening it, such as a link, ends the operation.
    if (const auto shell = desktop_(folder); shell && *shell != folder) {
      into = TRY(acl_.folder(*shell, false));
      if (into) folder = *shell;
    }
    if (!into) into = TRY(acl_.folder(folder, false));
    if (!into) return fail(fmt::format("{}: no such folder", display(folder)));
    const Descriptor in_folder = TRY(acl_.read(*into));
    // A file moved within a volume keeps its own rules, so those the target folder would pass on
    // are worked out here and set before the move.
    const Descriptor rules = inheriting(in_folder, false, ADMINISTRATORS);

    // Must come before the script: PowerShell writes by path, and only a locked-down folder keeps
    // others from placing a link there.
    TRY(lock_down_walk(acl_, scratch_, false, Below::Inherit));
    Shortcut saved = s;
    saved.link = scratch_ / name;
    TRY(run_script(*this, shortcut_script(saved)));
    Held scratch = TRY(acl_.folder(scratch_, false));
    if (!scratch) return fail(fmt::format("{}: no such folder", display(scratch_)));
    // Exit code 0 alone does not prove that the script left a file under this name.
    Held file = TRY(acl_.entry(*scratch, {name, Kind::File}));
    if (!file || file->kind() != Kind::File) {
      return fail(fmt::format("{}: PowerShell saved no file there", display(saved.link)));
    }
    TRY(apply_checked(acl_, *file, rules));
    return acl_.move(*file, *into, name);
  }();
  if (!made) return fail(fmt::format("shortcut {}: {}", display(s.link), made.error()));
  return {};
}

Result<void> Windows::grant_modify(const std::filesystem::path& folder, std::string_view account) {
  auto granted = grant_walk(acl_, folder, account);
  if (!granted) {
    return fail(
        fmt::format("granting {} Modify on {}: {}", account, display(folder), granted.error()));
  }
  return {};
}

Result<void> Windows::firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                        const std::filesystem::path& program, uint16_t port) {
  return make_firewall_rule(*this, rule, older, program, port);
}

Result<void> Windows::schedule_reboot(uint32_t delay_seconds) {
  // Exit code 0 ends it here, and any code but 1190 is returned as a failure without touching a
  // pending shutdown.
  const Cmd reboot = commands::schedule_reboot(delay_seconds);
  const Output first = TRY(run(reboot));
  if (first.code == 0) return {};
  const std::string refused = fmt::format("{}: {}", reboot.line(), first.why());
  if (first.code != SHUTDOWN_IS_SCHEDULED) return fail(refused);
  // Another shutdown is pending, and nobody can read back when it comes or whether it is a
  // restart at all: it might fall in shop hours, or power the till off. The run's guards have
  // just allowed a restart now, so the pending one is aborted and this one scheduled in its place.
  const Cmd abort = commands::abort_shutdown();
  // Uses run and not checked, because exit code 1116 has to pass as success.
  auto aborted = run(abort);
  if (!aborted) return fail(fmt::format("{}; {}", refused, aborted.error()));
  // ERROR_NO_SHUTDOWN_IN_PROGRESS: it came or was aborted meanwhile; nothing is pending now.
  if (aborted->code != 0 && aborted->code != NO_SHUTDOWN_IN_PROGRESS) {
    return fail(fmt::format("{}; {}: {}", refused, abort.line(), aborted->why()));
  }
  // Tried once only: a second 1190 is reported, not answered with another abort.
  if (auto again = checked(*this, reboot); !again) {
    return fail(fmt::format("{}; the shutdown scheduled before was aborted, then {}", refused,
                            again.error()));
  }
  return {};
}

Result<void> Windows::lock_down(const std::filesystem::path& folder, bool users_read, Below below) {
  auto locked = lock_down_walk(acl_, folder, users_read, below);
  if (!locked) return fail(fmt::format("locking down {}: {}", display(folder), locked.error()));
  return {};
}

Result<int> Windows::local_hour() { return os::local_hour(); }

Result<void> Windows::inherit(const std::filesystem::path& path) {
  auto reset = inherit_walk(acl_, path);
  if (!reset) {
    return fail(fmt::format("resetting the access rules of {}: {}", display(path), reset.error()));
  }
  return {};
}

}  // namespace kestrun::platform
