// Windows' operations with its runner replaced: the command lines sent, and what each operation
// makes of the tools' answers.
#include "platform/windows_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

using Args = std::vector<std::string>;

// Access rules held in memory: what was applied reads back, unless `on_read` says otherwise.
class MemAcl : public Acl {
 public:
  // In call order, with repeats kept, so the tests can count how often rules were applied.
  std::vector<std::pair<std::filesystem::path, Descriptor>> applied;
  // Receives the rules held for the folder. A test replaces it to act as a system that changed the
  // rules or could not read them.
  std::function<Result<Descriptor>(const Descriptor&)> on_read = [](const Descriptor& held) {
    return Result<Descriptor>(held);
  };
  Result<void> apply(const std::filesystem::path& folder, const Descriptor& wanted) override {
    applied.emplace_back(folder, wanted);
    return {};
  }
  Result<Descriptor> read(const std::filesystem::path& folder) override {
    // Searched from the newest entry, so a folder whose rules were applied twice reads back the
    // later ones.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      if (it->first == folder) return on_read(it->second);
    }
    // A folder that had nothing applied reads as a default Descriptor, still by way of on_read.
    return on_read(Descriptor{});
  }
};

// Made before the Windows that borrows it.
struct HasMemAcl {
  // Base classes are built in the order they are listed, so this exists before the Windows
  // constructor takes its reference. As a member of ScriptedWindows it would be built after
  // Windows.
  MemAcl acl;
};

// Windows with a scripted runner and access rules in memory: each run is recorded and answered
// by `answer`.
class ScriptedWindows : public HasMemAcl, public Windows {
 public:
  ScriptedWindows() : Windows(acl) {}
  std::vector<Cmd> runs;
  // Unless a test replaces it, every tool succeeds silently with exit code 0.
  std::function<Result<Output>(const Cmd&)> answer = [](const Cmd&) -> Result<Output> {
    return Output{"", "", 0};
  };
  Result<Output> run(const Cmd& cmd) override {
    // Recorded before answering, so an answer can read runs.size() as the number of the current
    // call, counted from 1.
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
  };
  for (const auto& c : cases) {
    // Compared through system_tool() so that the test holds whatever SystemRoot is on the machine.
    EXPECT_EQ(c.cmd.program, system_tool(c.program)) << c.program;
    EXPECT_EQ(c.cmd.args, c.args) << c.program;
    // None of the builders sets a time-out, folder or variables, so these three lines check what
    // Cmd::make supplies.
    EXPECT_EQ(c.cmd.timeout, std::chrono::seconds(600));
    EXPECT_FALSE(c.cmd.cwd);
    EXPECT_TRUE(c.cmd.env.empty());
  }
}

// Both conditions are needed: the right SID with exit code 1 or with no exit code means no. The
// search is case-sensitive, so "s-1-16-12288" is refused as well.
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
    // Exactly one run: the answer comes from a single call, with no retry after a failure.
    ASSERT_EQ(w.runs.size(), 1u);
    EXPECT_EQ(w.runs[0].program, system_tool("whoami.exe"));
  }
}

// The second case exits with 1 yet counts as running because the name is in its output. The third
// exits with 0, but its message does not contain the name.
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
    // The filter carries the name as the caller wrote it; lower case is used only when searching
    // the output.
    EXPECT_EQ(w.runs.at(0).args.at(1), "IMAGENAME eq " + c.image);
  }
}

// kill() returns nothing, so the test can only show that both a tool that cannot start and one
// that exits with 128 are passed over, with one run for each call.
TEST(WindowsOps, KillIgnoresEveryFailure) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> { return fail("taskkill.exe: cannot start"); };
  w.kill("pos.exe");
  w.answer = [](const Cmd&) -> Result<Output> { return Output{"", "ERROR: not found", 128}; };
  w.kill("pos.exe");
  EXPECT_EQ(w.runs.size(), 2u);
}

// The message is the command line, the exit code and the tool's standard error without its line
// ending: "Access is denied.\r\n" with code 5 ends as ": exit 5: Access is denied."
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

TEST(LockDown, NewFolderIsCreatedThenItsRulesAppliedAndReadBack) {
  TempDir tmp;
  auto folder = tmp.path() / "a" / "deploy";
  // The first pass has to create both "a" and "deploy"; the second finds them there, which must
  // not be an error. The folder is empty each time, so no reset runs.
  for (bool users_read : {false, true}) {
    ScriptedWindows w;
    ASSERT_TRUE(w.lock_down(folder, users_read, Below::Inherit));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    ASSERT_EQ(w.acl.applied.size(), 1u);
    EXPECT_EQ(w.acl.applied[0].first, folder);
    EXPECT_EQ(w.acl.applied[0].second, lock_down_rules(users_read)) << users_read;
    EXPECT_TRUE(w.runs.empty());
  }
}

TEST(LockDown, EveryEntryInheritsAgainUnlessKeptAndTheFirstFailureStops) {
  TempDir tmp;
  auto folder = tmp.path() / "python";
  std::filesystem::create_directories(folder / "sub" / "deeper");
  std::ofstream(folder / "file.txt") << "x";
  std::ofstream(folder / "other.txt") << "y";

  ScriptedWindows w;
  ASSERT_TRUE(w.lock_down(folder, true, Below::Inherit));
  // Three runs for file.txt, other.txt and sub. The folder "deeper" gets none of its own, as the
  // reset of sub already covers it.
  ASSERT_EQ(w.runs.size(), 3u);
  std::vector<std::string> inherited;
  for (const Cmd& run : w.runs) {
    // Rebuilds the command from the path in its first argument and compares all the arguments, so
    // the order of the runs does not matter.
    EXPECT_EQ(run.args, commands::inherit(path_from_utf8(run.args[0])).args);
    inherited.push_back(display(path_from_utf8(run.args[0]).filename()));
  }
  // Sorted because the order of a folder listing is not fixed.
  std::sort(inherited.begin(), inherited.end());
  EXPECT_EQ(inherited, (Args{"file.txt", "other.txt", "sub"}));

  // Kept: the folder's own rules change, nothing below it.
  ScriptedWindows kept;
  ASSERT_TRUE(kept.lock_down(folder, true, Below::Keep));
  EXPECT_EQ(kept.acl.applied.size(), 1u);
  EXPECT_TRUE(kept.runs.empty());

  // The second reset fails, and nothing after it runs.
  ScriptedWindows failing;
  failing.answer = [&](const Cmd&) -> Result<Output> {
    // The current call is already in runs, so a size of 2 means this is the second reset.
    if (failing.runs.size() == 2) return Output{"", "denied\n", 5};
    return Output{"", "", 0};
  };
  auto done = failing.lock_down(folder, true, Below::Inherit);
  ASSERT_FALSE(done);
  // lock_down() adds the folder in front; the rest is the failing command's own line, exit code
  // and trimmed standard error.
  EXPECT_EQ(done.error(),
            "locking down " + display(folder) + ": " + failing.runs[1].line() + ": exit 5: denied");
  EXPECT_EQ(failing.runs.size(), 2u);
}

TEST(LockDown, RulesThatReadBackDifferentlyRefuseTheFolder) {
  TempDir tmp;
  auto folder = tmp.path() / "deploy";
  // Gives the folder an entry to reset, so that going on after a refusal would show up as a run.
  std::filesystem::create_directories(folder / "cache");
  const Descriptor wanted = lock_down_rules(false);
  // Each case starts from a fresh copy of the wanted rules and changes one thing, so the refusal
  // can only come from that difference.
  auto with = [&](auto change) {
    Descriptor d = wanted;
    change(d);
    return d;
  };
  // Flags are written as letters in the message: 0x13 is 0x01 + 0x02 + 0x10 and reads (OI)(CI)(I),
  // the last meaning inherited from above. An entry that does not allow is written "other".
  struct Case {
    const char* what;
    Result<Descriptor> read;
    std::string found;  // the message's end, after "found "
  } cases[] = {
      {"another owner", with([](Descriptor& d) { d.owner = "S-1-5-21-1-2-3-1001"; }),
       "owner S-1-5-21-1-2-3-1001, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
      {"inheriting", with([](Descriptor& d) { d.protected_dacl = false; }),
       "owner S-1-5-32-544, inheriting, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
      {"a user's entry left",
       with([](Descriptor& d) { d.entries.push_back({"S-1-5-21-1-2-3-1001", 0x1301BF, 0x13}); }),
       "owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI), S-1-5-21-1-2-3-1001 allow 0x1301bf (OI)(CI)(I)"},
      {"an entry missing", with([](Descriptor& d) { d.entries.pop_back(); }),
       "owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI)"},
      {"a weaker mask", with([](Descriptor& d) { d.entries[1].mask = READ_EXECUTE; }),
       "owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1200a9 (OI)(CI)"},
      {"not passed to files", with([](Descriptor& d) { d.entries[0].flags = CONTAINER_INHERIT; }),
       "owner S-1-5-32-544, protected, S-1-5-32-544 allow 0x1f01ff (CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
      {"a denying entry", with([](Descriptor& d) { d.entries[0].allow = false; }),
       "owner S-1-5-32-544, protected, S-1-5-32-544 other 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
  };
  for (const Case& c : cases) {
    ScriptedWindows w;
    // Ignores the rules just applied and hands back the case's own, as if the system had stored
    // something else.
    w.acl.on_read = [&](const Descriptor&) { return c.read; };
    auto done = w.lock_down(folder, false, Below::Inherit);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), "locking down " + display(folder) +
                                ": its access rules did not take: asked for " +
                                describe(wanted) + "; found " + c.found)
        << c.what;
    EXPECT_TRUE(w.runs.empty()) << c.what << ": nothing below is touched";
  }

  // The same entries in another order are the same rules.
  ScriptedWindows reordered;
  // Takes its argument by value, because the entries are reversed in place before they are
  // returned.
  reordered.acl.on_read = [](Descriptor held) {
    std::reverse(held.entries.begin(), held.entries.end());
    return Result<Descriptor>(held);
  };
  EXPECT_TRUE(reordered.lock_down(folder, false, Below::Keep));

  // A read that fails refuses the folder with the system's reason.
  ScriptedWindows unreadable;
  unreadable.acl.on_read = [](const Descriptor&) -> Result<Descriptor> {
    return fail("reading its access rules: Access is denied. (os error 5)");
  };
  // The reason follows the folder directly, without the "did not take" wording, because there are
  // no rules to compare.
  EXPECT_EQ(unreadable.lock_down(folder, false, Below::Keep).error(),
            "locking down " + display(folder) +
                ": reading its access rules: Access is denied. (os error 5)");
}

TEST(LockDown, FolderThatCannotBeCreated) {
  TempDir tmp;
  // A plain file stands where a parent folder would have to be, so create_directories must fail.
  std::ofstream(tmp.path() / "file") << "x";
  ScriptedWindows w;
  auto folder = tmp.path() / "file" / "sub";
  auto done = w.lock_down(folder, false, Below::Inherit);
  ASSERT_FALSE(done);
  // The folder appears twice: lock_down() puts it in its prefix, and the system error names the
  // path it failed on. What follows is the system's own text, so only the start is compared.
  const std::string start = "locking down " + display(folder) + ": " + display(folder) + ": ";
  EXPECT_TRUE(done.error().starts_with(start)) << done.error();
  EXPECT_TRUE(w.runs.empty());
  // No rules are applied after the failed creation, so the order in lock_down() is checked as
  // well.
  EXPECT_TRUE(w.acl.applied.empty());
}

TEST(LocalHour, IsAnHourOfTheDay) {
  // Uses the real clock through a plain Windows object; no tool is run for the hour, so no script
  // is needed.
  auto hour = Windows().local_hour();
  ASSERT_TRUE(hour) << hour.error();
  EXPECT_GE(*hour, 0);
  EXPECT_LE(*hour, 23);
}

}  // namespace
}  // namespace kestrun::platform
