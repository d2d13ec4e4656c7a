// Windows' operations with its runner replaced: the command lines sent, and what each operation
// makes of the tools' answers.
#include "platform/windows_platform.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

using Args = std::vector<std::string>;

// Windows with a scripted runner: each run is recorded and answered by `answer`.
class ScriptedWindows : public Windows {
 public:
  std::vector<Cmd> runs;
  std::function<Result<Output>(const Cmd&)> answer = [](const Cmd&) -> Result<Output> {
    return Output{"", "", 0};
  };
  Result<Output> run(const Cmd& cmd) override {
    runs.push_back(cmd);
    return answer(cmd);
  }
};

TEST(Commands, ArgumentByArgument) {
  auto folder = path_from_utf8("C:\\Program Files\\Orvanta");
  struct Case {
    Cmd cmd;
    std::string program;
    Args args;
  } cases[] = {
      {commands::whoami_groups(), "whoami.exe", {"/groups"}},
      {commands::tasklist("Payment_Gateway.exe"),
       "tasklist.exe",
       {"/FI", "IMAGENAME eq Payment_Gateway.exe", "/NH"}},
      {commands::taskkill("pos.exe"), "taskkill.exe", {"/F", "/T", "/IM", "pos.exe"}},
      {commands::grant_modify(folder, "wintec"),
       "icacls.exe",
       {"C:\\Program Files\\Orvanta", "/grant", "wintec:(OI)(CI)M", "/T", "/Q"}},
      {commands::schedule_reboot(0), "shutdown.exe", {"/r", "/f", "/t", "0", "/c", "kestrun"}},
      {commands::schedule_reboot(4294967295u),
       "shutdown.exe",
       {"/r", "/f", "/t", "4294967295", "/c", "kestrun"}},
      {commands::inherit(folder),
       "icacls.exe",
       {"C:\\Program Files\\Orvanta", "/reset", "/T", "/C", "/Q"}},
      {commands::lock_down_rules(folder, true),
       "icacls.exe",
       {"C:\\Program Files\\Orvanta", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F",
        "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX", "/Q"}},
      {commands::lock_down_rules(folder, false),
       "icacls.exe",
       {"C:\\Program Files\\Orvanta", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F",
        "*S-1-5-18:(OI)(CI)F", "/Q"}},
      {commands::lock_down_owner(folder),
       "icacls.exe",
       {"C:\\Program Files\\Orvanta", "/setowner", "*S-1-5-32-544", "/T", "/C", "/Q"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.program, system_tool(c.program)) << c.program;
    EXPECT_EQ(c.cmd.args, c.args) << c.program;
    EXPECT_EQ(c.cmd.timeout, std::chrono::seconds(600));
    EXPECT_FALSE(c.cmd.cwd);
    EXPECT_TRUE(c.cmd.env.empty());
  }
}

TEST(WindowsOps, IsAdminOnlyForExitZeroWithAnIntegritySid) {
  struct Case {
    Result<Output> answer;
    bool admin;
  } cases[] = {
      {Output{"Mandatory Label\\High Mandatory Level  S-1-16-12288\r\n", "", 0}, true},
      {Output{"x S-1-16-16384 y", "", 0}, true},
      {Output{"Mandatory Label\\Medium Mandatory Level  S-1-16-8192\r\n", "", 0}, false},
      {Output{"S-1-16-12288", "", 1}, false},
      {Output{"S-1-16-12288", "", std::nullopt}, false},
      {Output{"s-1-16-12288", "", 0}, false},
      {fail("whoami.exe /groups: not found"), false},
  };
  for (const auto& c : cases) {
    ScriptedWindows w;
    w.answer = [&](const Cmd&) { return c.answer; };
    EXPECT_EQ(w.is_admin(), c.admin) << (c.answer ? c.answer->stdout_text : c.answer.error());
    ASSERT_EQ(w.runs.size(), 1u);
    EXPECT_EQ(w.runs[0].program, system_tool("whoami.exe"));
  }
}

TEST(WindowsOps, IsRunningIgnoresCaseAndExitCodeAndFailsToNo) {
  struct Case {
    std::string image;
    Result<Output> answer;
    bool running;
  } cases[] = {
      {"payment_gateway.exe", Output{"PAYMENT_GATEWAY.EXE  4242 Services  0  9,000 K\r\n", "", 0},
       true},
      {"Payment_Gateway.EXE", Output{"payment_gateway.exe 4242\r\n", "", 1}, true},
      {"payment_gateway.exe",
       Output{"INFO: No tasks are running which match the criteria.\r\n", "", 0}, false},
      {"payment_gateway.exe", fail("tasklist.exe: cannot start"), false},
  };
  for (const auto& c : cases) {
    ScriptedWindows w;
    w.answer = [&](const Cmd&) { return c.answer; };
    EXPECT_EQ(w.is_running(c.image), c.running) << c.image;
    EXPECT_EQ(w.runs.at(0).args.at(1), "IMAGENAME eq " + c.image);
  }
}

TEST(WindowsOps, KillIgnoresEveryFailure) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> { return fail("taskkill.exe: cannot start"); };
  w.kill("pos.exe");
  w.answer = [](const Cmd&) -> Result<Output> { return Output{"", "ERROR: not found", 128}; };
  w.kill("pos.exe");
  EXPECT_EQ(w.runs.size(), 2u);
}

TEST(WindowsOps, CheckedOperationsReportTheToolsFailure) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> { return Output{"", "Access is denied.\r\n", 5}; };
  auto folder = path_from_utf8("C:\\data");
  EXPECT_EQ(w.grant_modify(folder, "wintec").error(),
            commands::grant_modify(folder, "wintec").line() + ": exit 5: Access is denied.");
  EXPECT_EQ(w.schedule_reboot(20).error(),
            commands::schedule_reboot(20).line() + ": exit 5: Access is denied.");
  EXPECT_EQ(w.inherit(folder).error(),
            commands::inherit(folder).line() + ": exit 5: Access is denied.");
}

TEST(LockDown, NewFolderIsCreatedThenTwoIcaclsRuns) {
  TempDir tmp;
  auto folder = tmp.path() / "a" / "deploy";
  ScriptedWindows w;
  w.answer = [&](const Cmd&) -> Result<Output> {
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    return Output{"", "", 0};
  };
  ASSERT_TRUE(w.lock_down(folder, false));
  ASSERT_EQ(w.runs.size(), 2u);
  EXPECT_EQ(w.runs[0].args, commands::lock_down_rules(folder, false).args);
  EXPECT_EQ(w.runs[0].args.size(), 6u);
  EXPECT_EQ(w.runs[1].args, commands::lock_down_owner(folder).args);
}

TEST(LockDown, EveryEntryInheritsAgainAndTheFirstFailureStops) {
  TempDir tmp;
  auto folder = tmp.path() / "python";
  std::filesystem::create_directories(folder / "sub" / "deeper");
  std::ofstream(folder / "file.txt") << "x";
  std::ofstream(folder / "other.txt") << "y";

  ScriptedWindows w;
  ASSERT_TRUE(w.lock_down(folder, true));
  ASSERT_EQ(w.runs.size(), 5u);
  EXPECT_EQ(w.runs[0].args.size(), 7u);
  std::vector<std::string> inherited;
  for (std::size_t i = 2; i < w.runs.size(); ++i) {
    EXPECT_EQ(w.runs[i].args, commands::inherit(path_from_utf8(w.runs[i].args[0])).args);
    inherited.push_back(display(path_from_utf8(w.runs[i].args[0]).filename()));
  }
  std::sort(inherited.begin(), inherited.end());
  EXPECT_EQ(inherited, (Args{"file.txt", "other.txt", "sub"}));

  // The third run is the first inherit: it fails, and nothing after it runs.
  ScriptedWindows failing;
  failing.answer = [&](const Cmd&) -> Result<Output> {
    if (failing.runs.size() == 3) return Output{"", "denied\n", 5};
    return Output{"", "", 0};
  };
  auto done = failing.lock_down(folder, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), failing.runs[2].line() + ": exit 5: denied");
  EXPECT_EQ(failing.runs.size(), 3u);

  // A failing first icacls run is returned as is, and the owner is not changed.
  ScriptedWindows first;
  first.answer = [](const Cmd&) -> Result<Output> { return Output{"", "", std::nullopt}; };
  EXPECT_EQ(first.lock_down(folder, false).error(),
            commands::lock_down_rules(folder, false).line() + ": timed out: ");
  EXPECT_EQ(first.runs.size(), 1u);
}

TEST(LockDown, FolderThatCannotBeCreated) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  ScriptedWindows w;
  auto folder = tmp.path() / "file" / "sub";
  auto done = w.lock_down(folder, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind(display(folder) + ": ", 0), 0u) << done.error();
  EXPECT_TRUE(w.runs.empty());
}

TEST(LocalHour, IsAnHourOfTheDay) {
  auto hour = Windows().local_hour();
  ASSERT_TRUE(hour) << hour.error();
  EXPECT_GE(*hour, 0);
  EXPECT_LE(*hour, 23);
}

}  // namespace
}  // namespace kestrun::platform
