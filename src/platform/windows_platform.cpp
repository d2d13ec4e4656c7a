// Windows: system tool command lines and the operations built on them.
#include "platform/windows_platform.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "platform/os.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::platform {

// Builds the command lines of Windows system tools and turns their outcomes into the answers of
// the Windows class. system_tool() gives a tool's full path, under C:\Windows when
// os::system_root() has no value, and the functions in commands add the arguments. The methods
// send these through the virtual run(), directly or by way of checked(), so a subclass that
// overrides run() receives them. lock_down() also uses acl_: it sets the folder's rules first and
// then resets what lies below.
std::filesystem::path system_tool(std::string_view file) {
  std::string root = "C:\\Windows";
  if (auto value = os::system_root()) root = display(*value);
  return path_from_utf8(fmt::format("{}\\System32\\{}", root, file));
}

namespace commands {

Cmd whoami_groups() { return Cmd::make(system_tool("whoami.exe"), {"/groups"}); }

Cmd tasklist(std::string_view image) {
  return Cmd::make(system_tool("tasklist.exe"),
                   {"/FI", fmt::format("IMAGENAME eq {}", image), "/NH"});
}

Cmd taskkill(std::string_view image) {
  return Cmd::make(system_tool("taskkill.exe"), {"/F", "/T", "/IM", image});
}

// (OI)(CI) lets files and folders created later inherit the modify right, while /T reaches those
// already there.
Cmd grant_modify(const std::filesystem::path& folder, std::string_view account) {
  return Cmd::make(system_tool("icacls.exe"),
                   {display(folder), "/grant", fmt::format("{}:(OI)(CI)M", account), "/T", "/Q"});
}

Cmd schedule_reboot(uint32_t delay_seconds) {
  return Cmd::make(system_tool("shutdown.exe"),
                   {"/r", "/f", "/t", std::to_string(delay_seconds), "/c", "kestrun"});
}

Cmd inherit(const std::filesystem::path& path) {
  return Cmd::make(system_tool("icacls.exe"), {display(path), "/reset", "/T", "/C", "/Q"});
}

}  // namespace commands

// Looks for the high or system integrity SID, which does not vary with the display language as
// group names do. An administrator's unelevated process has medium integrity, S-1-16-8192, and
// gets false, as does a failed run.
bool Windows::is_admin() {
  auto out = run(commands::whoami_groups());
  if (!out || out->code != 0) return false;
  return out->stdout_text.find("S-1-16-12288") != std::string::npos ||
         out->stdout_text.find("S-1-16-16384") != std::string::npos;
}

bool Windows::is_running(std::string_view image) {
  auto out = run(commands::tasklist(image));
  // Only a run that gave no output at all counts as a failure; the exit code is not looked at, and
  // the name in the text decides.
  if (!out) return false;
  return ascii_lower(out->stdout_text).find(ascii_lower(image)) != std::string::npos;
}

void Windows::kill(std::string_view image) { (void)run(commands::taskkill(image)); }

Result<Output> Windows::run(const Cmd& cmd) { return run_process(cmd); }

Result<std::optional<int32_t>> Windows::run_inheriting(const Cmd& cmd) {
  // The qualifier is needed: the plain name would find this method and call itself without end.
  return platform::run_inheriting(cmd);
}

Result<void> Windows::shortcut(const Shortcut& shortcut) { return make_shortcut(*this, shortcut); }

Result<void> Windows::grant_modify(const std::filesystem::path& folder, std::string_view account) {
  return checked(*this, commands::grant_modify(folder, account));
}

Result<void> Windows::firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                        const std::filesystem::path& program, uint16_t port) {
  return make_firewall_rule(*this, rule, older, program, port);
}

Result<void> Windows::schedule_reboot(uint32_t delay_seconds) {
  return checked(*this, commands::schedule_reboot(delay_seconds));
}

Result<void> Windows::lock_down(const std::filesystem::path& folder, bool users_read,
                                Below below) {
  // Wrapped in a lambda so that TRY and the early returns leave only it, and the prefix naming the
  // folder is added in one place.
  auto locked = [&]() -> Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_error(ec).at(folder).message());
    // Must come before the resets below, because the entries then inherit whatever rules the
    // folder has at that moment.
    TRY(apply_checked(acl_, folder, lock_down_rules(users_read)));
    if (below == Below::Keep) return {};
    // The listing is taken whole before any entry changes, so icacls cannot disturb it.
    auto entries = list_folder(folder);
    if (!entries) return fail(entries.error().at(folder).message());
    // Only direct entries are listed, as /T in the command covers deeper levels. The first failure
    // stops the loop and leaves the new rules and earlier resets in place.
    for (const auto& entry : *entries) TRY(checked(*this, commands::inherit(entry)));
    return {};
  }();
  if (!locked) return fail(fmt::format("locking down {}: {}", display(folder), locked.error()));
  return {};
}

Result<int> Windows::local_hour() { return os::local_hour(); }

Result<void> Windows::inherit(const std::filesystem::path& path) {
  return checked(*this, commands::inherit(path));
}

}  // namespace kestrun::platform
