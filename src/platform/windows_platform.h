// Windows: the one real Platform. Each operation runs a system tool from the system folder (or a
// PowerShell script) through run_process; access rules are set and read through an Acl; the
// local hour is read from the clock. No state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/acl.h"
#include "platform/platform.h"

namespace kestrun::platform {

class Windows : public Platform {
 public:
  Windows() : acl_(system_acl()) {}
  explicit Windows(Acl& acl) : acl_(acl) {}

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
  Result<void> lock_down(const std::filesystem::path& folder, bool users_read,
                         Below below) override;
  Result<int> local_hour() override;
  Result<void> inherit(const std::filesystem::path& path) override;

 private:
  Acl& acl_;
};

// The system tool command lines, argument by argument (paths displayed as text).
namespace commands {
Cmd whoami_groups();
Cmd tasklist(std::string_view image);
Cmd taskkill(std::string_view image);
Cmd grant_modify(const std::filesystem::path& folder, std::string_view account);
Cmd schedule_reboot(uint32_t delay_seconds);
Cmd inherit(const std::filesystem::path& path);
}  // namespace commands

}  // namespace kestrun::platform
