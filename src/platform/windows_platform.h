// Windows: the one real Platform. Each operation runs a system tool from the system folder (or a
// PowerShell script) through run_process; the local hour is read from the clock. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/platform.h"

namespace kestrun::platform {

class Windows : public Platform {
 public:
  bool is_admin() override;
  bool is_running(std::string_view image) override;
  void kill(std::string_view image) override;
  Result<Output> run(const Cmd& cmd) override;
  Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) override;
  Result<void> shortcut(const Shortcut& shortcut) override;
  Result<void> grant_modify(const std::filesystem::path& folder, std::string_view account) override;
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const std::filesystem::path& program, uint16_t port) override;
  Result<void> schedule_reboot(uint32_t delay_seconds) override;
  Result<void> lock_down(const std::filesystem::path& folder, bool users_read) override;
  Result<int> local_hour() override;
  Result<void> inherit(const std::filesystem::path& path) override;
};

// The system tool command lines, argument by argument (paths displayed as text).
namespace commands {
Cmd whoami_groups();
Cmd tasklist(std::string_view image);
Cmd taskkill(std::string_view image);
Cmd grant_modify(const std::filesystem::path& folder, std::string_view account);
Cmd schedule_reboot(uint32_t delay_seconds);
Cmd inherit(const std::filesystem::path& path);
// lock_down's first icacls run: only Administrators and Local System (and Users reading).
Cmd lock_down_rules(const std::filesystem::path& folder, bool users_read);
// lock_down's second icacls run: Administrators own everything below the folder.
Cmd lock_down_owner(const std::filesystem::path& folder);
}  // namespace commands

}  // namespace kestrun::platform
