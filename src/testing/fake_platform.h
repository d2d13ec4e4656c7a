// FakePlatform: a Platform for engine tests. It records every call, in order, as the operation's
// name and its arguments as text, and answers what the test set:
//
//   FakePlatform fake;
//   fake.admin = false;                                // is_admin answers no
//   fake.running = {"payment_gateway.exe"};            // is_running, ASCII case ignored
//   fake.hour = 23;                                    // local_hour
//   fake.fail("lock_down", "icacls: boom");            // that operation fails from now on
//   fake.on_run = [](const Cmd&) -> Result<Output> {   // run (default: exit 0, no output)
//     return Output{"1.2.3\n", "", 0};
//   };
//   fake.on_run_inheriting = [](const Cmd&) -> Result<std::optional<int32_t>> {
//     return 3;                                        // run_inheriting (default: exit 0)
//   };
//   ... code under test ...
//   EXPECT_EQ(fake.log(), (std::vector<std::string>{"is_admin",
//                                                   "lock_down C:\\x users_read=no below=keep"}));
//
// Arguments as recorded: paths displayed as text; lock_down's flags as "users_read=yes|no" and
// "below=inherit|keep";
// firewall_loopback's older names joined by ","; shortcut's fields in declaration order, the
// icon "-" when absent; run's command line (Cmd::line); run_inheriting's program and then
// each argument as one recorded argument. Every Cmd given to run or run_inheriting is also kept
// whole in `commands`. A shortcut that fails writes no file. kill and is_running take away or look
// at `running`: kill removes the name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_ops.h"
#include "platform/platform.h"

namespace kestrun::platform {

class FakePlatform : public Platform {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
    // The operation and its arguments separated by one space each.
    std::string text() const;
  };

  bool admin = true;
  std::vector<std::string> running;
  int hour = 23;
  std::function<Result<Output>(const Cmd&)> on_run;
  std::function<Result<std::optional<int32_t>>(const Cmd&)> on_run_inheriting;
  // When set, shortcut writes the .lnk file there (its text: the recorded arguments), as the
  // shell does, so that code moving or reading it afterwards finds it.
  files::FileOps* files = nullptr;

  // Every call so far, and the Cmds given to run and run_inheriting.
  std::vector<Call> calls;
  std::vector<Cmd> commands;

  // Makes every later call of a fallible operation (run, run_inheriting, shortcut, grant_modify,
  // firewall_loopback, schedule_reboot, lock_down, local_hour, inherit) fail with the message.
  // Naming any other operation is a test's mistake and ends the test process.
  void fail(std::string_view op, std::string message);
  // Undoes fail() for that operation.
  void heal(std::string_view op);

  // Each call's text(), in order.
  std::vector<std::string> log() const;
  // The calls of one operation, as text.
  std::vector<std::string> log(std::string_view op) const;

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
  Result<void> record(std::string op, std::vector<std::string> args);
  std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace kestrun::platform
