// PlatformWrapper forwards each operation, with its arguments and its answer, to the one it
// wraps; Refusing answers as a till at rest and refuses every operation, naming it.
#include "platform/platform_wrapper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/fake_platform.h"

namespace kestrun::platform {
namespace {

template <typename T>
std::string answer_of(const Result<T>& result) {
  if (!result) return "error: " + result.error();
  if constexpr (std::is_same_v<T, void>) {
    return "done";
  } else if constexpr (std::is_same_v<T, Output>) {
    return result->stdout_text + "|" + result->stderr_text + "|" +
           (result->code ? std::to_string(*result->code) : "none");
  } else if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
    return *result ? std::to_string(**result) : "timed out";
  } else {
    return std::to_string(*result);
  }
}

// Every operation once, with arguments of its own each, and what each answered.
std::vector<std::string> every_operation(Platform& platform) {
  const std::vector<std::string> older = {"old rule", "older rule"};
  Shortcut shortcut{"C:\\Users\\Public\\Desktop\\Till.lnk",
                    "C:\\till\\till.exe",
                    "--full",
                    "C:\\till",
                    "The till",
                    std::filesystem::path("C:\\till\\till.ico"),
                    7};
  return {
      platform.is_admin() ? "admin" : "not admin",
      platform.is_running("Till.EXE") ? "running" : "not running",
      (platform.kill("till.exe"), std::string("killed")),
      platform.is_running("till.exe") ? "running" : "not running",
      answer_of(platform.run(Cmd::make("C:\\uv\\uv.exe", {"--version"}))),
      answer_of(platform.run_inheriting(Cmd::make("C:\\till\\setup.exe", {"/quiet", "/x"}))),
      answer_of(platform.shortcut(shortcut)),
      answer_of(platform.grant_modify("C:\\till\\data", "wintec")),
      answer_of(platform.firewall_loopback("Till RPC", older, "C:\\gateway\\gw.exe", 20007)),
      answer_of(platform.schedule_reboot(90)),
      answer_of(platform.lock_down("C:\\deploy", true, Below::Keep)),
      answer_of(platform.lock_down("C:\\python", false, Below::Inherit)),
      answer_of(platform.local_hour()),
      answer_of(platform.inherit("C:\\till\\data\\logs")),
  };
}

// A fake set away from every default, one operation failing.
void set_up(FakePlatform& fake) {
  fake.admin = false;
  fake.running = {"till.exe", "gw.exe"};
  fake.hour = 4;
  fake.on_run = [](const Cmd&) -> Result<Output> { return Output{"uv 0.4.1\n", "warm", 3}; };
  fake.on_run_inheriting = [](const Cmd&) -> Result<std::optional<int32_t>> {
    return std::optional<int32_t>(1641);
  };
  fake.fail("grant_modify", "granting: Access is denied.");
  fake.fail("schedule_reboot", "shutdown.exe: 1190");
}

TEST(PlatformWrapper, ForwardsEveryOperationWithItsArgumentsAndAnswer) {
  FakePlatform direct;
  FakePlatform wrapped;
  set_up(direct);
  set_up(wrapped);
  PlatformWrapper wrapper(wrapped);

  const std::vector<std::string> answers = every_operation(wrapper);
  EXPECT_EQ(answers, every_operation(direct));
  EXPECT_EQ(wrapped.log(), direct.log());
  EXPECT_EQ(wrapped.commands.size(), 2u);
  // The fake's settings did reach the answers (a forward to the wrong operation would not
  // give these).
  EXPECT_EQ(answers[0], "not admin");
  EXPECT_EQ(answers[1], "running");
  EXPECT_EQ(answers[3], "not running");
  EXPECT_EQ(answers[4], "uv 0.4.1\n|warm|3");
  EXPECT_EQ(answers[5], "1641");
  EXPECT_EQ(answers[7], "error: granting: Access is denied.");
  EXPECT_EQ(answers[9], "error: shutdown.exe: 1190");
  EXPECT_EQ(answers[12], "4");
}

TEST(PlatformWrapper, AnOverrideChangesItsOperationAlone) {
  struct Quiet : PlatformWrapper {
    using PlatformWrapper::PlatformWrapper;
    Result<int> local_hour() override { return 2; }
  };
  FakePlatform fake;
  Quiet quiet(fake);
  EXPECT_EQ(quiet.local_hour(), 2);
  EXPECT_TRUE(quiet.lock_down("C:\\deploy", false, Below::Keep));
  EXPECT_EQ(fake.log(), std::vector<std::string>{"lock_down C:\\deploy users_read=no below=keep"});
}

TEST(Refusing, AnswersAsATillAtRestAndRefusesEveryOperationNamingIt) {
  Refusing refusing("not done while planning");
  EXPECT_EQ(every_operation(refusing),
            (std::vector<std::string>{
                "admin",
                "not running",
                "killed",
                "not running",
                "error: C:\\uv\\uv.exe --version: not done while planning",
                "error: C:\\till\\setup.exe /quiet /x: not done while planning",
                "error: shortcut: not done while planning",
                "error: C:\\till\\data: not done while planning",
                "error: Till RPC: not done while planning",
                "error: reboot: not done while planning",
                "error: C:\\deploy: not done while planning",
                "error: C:\\python: not done while planning",
                "error: local hour: not done while planning",
                "error: C:\\till\\data\\logs: not done while planning",
            }));
}

}  // namespace
}  // namespace kestrun::platform
