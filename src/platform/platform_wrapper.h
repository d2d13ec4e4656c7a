// PlatformWrapper: a Platform that forwards every operation to another one, so that a wrapper
// (a test program's counting platform, a benchmark's marking one, a model of a till) overrides
// only the operations it changes; and Refusing, the one to forward to where a model of a till
// must change nothing on the machine it runs on. A new Platform operation is added here once, not
// in each of them.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "util/text.h"

namespace kestrun::platform {

class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& inner) : inner_(inner) {}

  bool is_admin() override { return inner_.is_admin(); }
  bool is_running(std::string_view image) override { return inner_.is_running(image); }
  void kill(std::string_view image) override { inner_.kill(image); }
  Result<Output> run(const Cmd& cmd) override { return inner_.run(cmd); }
  Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) override {
    return inner_.run_inheriting(cmd);
  }
  Result<void> shortcut(const Shortcut& shortcut) override { return inner_.shortcut(shortcut); }
  Result<void> grant_modify(const std::filesystem::path& folder,
                            std::string_view account) override {
    return inner_.grant_modify(folder, account);
  }
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const std::filesystem::path& program, uint16_t port) override {
    return inner_.firewall_loopback(rule, older, program, port);
  }
  Result<void> schedule_reboot(uint32_t delay_seconds) override {
    return inner_.schedule_reboot(delay_seconds);
  }
  Result<void> lock_down(const std::filesystem::path& folder, bool users_read,
                         Below below) override {
    return inner_.lock_down(folder, users_read, below);
  }
  Result<int> local_hour() override { return inner_.local_hour(); }
  Result<void> inherit(const std::filesystem::path& path) override { return inner_.inherit(path); }

 protected:
  Platform& inner_;
};

// Answers its questions as a till at rest does (elevated, nothing running, nothing to end) and
// refuses every operation "{what}: {why}", `what` the command line, the path, the firewall rule,
// or "shortcut", "reboot", "local hour".
class Refusing : public Platform {
 public:
  explicit Refusing(std::string why) : why_(std::move(why)) {}

  bool is_admin() override { return true; }
  bool is_running(std::string_view) override { return false; }
  void kill(std::string_view) override {}
  Result<Output> run(const Cmd& cmd) override { return refused(cmd.line()); }
  Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) override {
    return refused(cmd.line());
  }
  Result<void> shortcut(const Shortcut&) override { return refused("shortcut"); }
  Result<void> grant_modify(const std::filesystem::path& folder, std::string_view) override {
    return refused(display(folder));
  }
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string>,
                                 const std::filesystem::path&, uint16_t) override {
    return refused(rule);
  }
  Result<void> schedule_reboot(uint32_t) override { return refused("reboot"); }
  Result<void> lock_down(const std::filesystem::path& folder, bool, Below) override {
    return refused(display(folder));
  }
  Result<int> local_hour() override { return refused("local hour"); }
  Result<void> inherit(const std::filesystem::path& path) override {
    return refused(display(path));
  }

 private:
  std::unexpected<std::string> refused(std::string_view what) const {
    return fail(fmt::format("{}: {}", what, why_));
  }

  std::string why_;
};

}  // namespace kestrun::platform
