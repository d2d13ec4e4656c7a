// Windows' operations with its runner replaced: the command lines sent, and what each operation
// makes of the tools' answers.
#include "platform/windows_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/mem_acl.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Made before the Windows that borrows it.
struct HasMemAcl {
  // A base class and not a member of ScriptedWindows: bases are built in the order listed, so this
  // exists before the Windows constructor takes a reference to it.
  MemAcl acl;
};

// Windows with a scripted runner and its files and rules in memory: each run is recorded and
// answered by `answer`; shortcuts are saved first in `scratch`, the Desktop found by `desktop`.
class ScriptedWindows : public HasMemAcl, public Windows {
 public:
  // Static, because the constructor needs it for the Windows base before the object's own members
  // exist.
  static fs::path scratch() {
    return mem_volume() / "ProgramData" / "Orvanta" / "deploy" / "shortcuts";
  }
  // The lambda looks up `desktop` when it is called, not now, so a test can replace the member
  // later. The Windows constructor only stores the lambda; calling it there would reach a member
  // not yet built.
  ScriptedWindows()
      : Windows(acl, scratch(), [this](const fs::path& fixed) { return desktop(fixed); }) {}
  std::vector<Cmd> runs;
  // Unless a test sets another answer, every command succeeds with exit code 0 and prints nothing.
  std::function<Result<Output>(const Cmd&)> answer = [](const Cmd&) -> Result<Output> {
    return Output{"", "", 0};
  };
  // By default the shell names no Desktop, so shortcut() uses the folder of the link it was given.
  std::function<std::optional<fs::path>(const fs::path&)> desktop = [](const fs::path&) {
    return std::optional<fs::path>();
  };
  // Records the command before answering, so runs that fail are counted too. Windows' operations
  // reach this override because they call the virtual run.
  Result<Output> run(const Cmd& cmd) override {
    runs.push_back(cmd);
    return answer(cmd);
  }
};

// The delay is unsigned: its largest value, 4294967295, must be written out as that number and not
// as -1.
TEST(Commands, ArgumentByArgument) {
  struct Case {
    Cmd cmd;
    std::string program;
    Args args;
  } cases[] = {
      {commands::whoami_groups(), "whoami.exe", {"/groups"}},
      {commands::tasklist("Payment_Gateway.exe"),
       "tasklist.exe",
       {"/FI", "IMAGENAME eq Payment_Gateway.exe", "/FO", "CSV", "/NH"}},
      {commands::taskkill("pos.exe"), "taskkill.exe", {"/F", "/T", "/IM", "pos.exe"}},
      {commands::schedule_reboot(0), "shutdown.exe", {"/r", "/f", "/t", "0", "/c", "kestrun"}},
      {commands::schedule_reboot(4294967295u),
       "shutdown.exe",
       {"/r", "/f", "/t", "4294967295", "/c", "kestrun"}},
      {commands::abort_shutdown(), "shutdown.exe", {"/a"}},
  };
  for (const auto& c : cases) {
    // `program` holds only the file name; the command must carry the full path in the system
    // folder.
    EXPECT_EQ(c.cmd.program, system_tool(c.program)) << c.program;
    EXPECT_EQ(c.cmd.args, c.args) << c.program;
    // None of the commands sets a time limit, working folder or environment of its own, so each
    // must show the same values from Cmd::make.
    EXPECT_EQ(c.cmd.timeout, std::chrono::seconds(600));
    EXPECT_FALSE(c.cmd.cwd);
    EXPECT_TRUE(c.cmd.env.empty());
  }
}

// A right SID is not enough: exit code 1 and a missing exit code both mean no. The medium level,
// 8192, is no administrator, and a lower-case "s-1-16-12288" is not found because the search minds
// case.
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
    // The answer comes from a single whoami run; a failure is not tried again.
    ASSERT_EQ(w.runs.size(), 1u);
    EXPECT_EQ(w.runs[0].program, system_tool("whoami.exe"));
  }
}

// The second case exits with 1 and still counts as running, since the line in the output decides.
// The last one never starts and gives no, not an error.
TEST(WindowsOps, IsRunningIgnoresCaseAndExitCodeAndFailsToNo) {
  struct Case {
    std::string image;
    Result<Output> answer;
    bool running;
  } cases[] = {
      {"payment_gateway.exe",
       Output{"\"PAYMENT_GATEWAY.EXE\",\"4242\",\"Services\",\"0\",\"9,000 K\"\r\n", "", 0}, true},
      {"Payment_Gateway.EXE", Output{"\"payment_gateway.exe\",\"4242\"\r\n", "", 1}, true},
      {"payment_gateway.exe",
       Output{"INFO: No tasks are running which match the specified criteria.\r\n", "", 0}, false},
      {"payment_gateway.exe", fail("tasklist.exe: cannot start"), false},
  };
  for (const auto& c : cases) {
    ScriptedWindows w;
    w.answer = [&](const Cmd&) { return c.answer; };
    EXPECT_EQ(w.is_running(c.image), c.running) << c.image;
    // The name goes to tasklist in the letters the caller used; case is evened out only when the
    // output is read.
    EXPECT_EQ(w.runs.at(0).args.at(1), "IMAGENAME eq " + c.image);
  }
}

// Covers both ways to fail: a tool that does not start, and one that exits with 128. kill returns
// nothing, so the test can only show that each call comes back after exactly one run.
TEST(WindowsOps, KillIgnoresEveryFailure) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> { return fail("taskkill.exe: cannot start"); };
  w.kill("pos.exe");
  w.answer = [](const Cmd&) -> Result<Output> { return Output{"", "ERROR: not found", 128}; };
  w.kill("pos.exe");
  EXPECT_EQ(w.runs.size(), 2u);
}

// Exit code 5 is not 1190, so the failure is returned as it stands, without an abort. The message
// holds the command line, the code and the tool's error text with its line end trimmed.
TEST(WindowsOps, CheckedOperationsReportTheToolsFailure) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> { return Output{"", "Access is denied.\r\n", 5}; };
  EXPECT_EQ(w.schedule_reboot(20).error(),
            commands::schedule_reboot(20).line() + ": exit 5: Access is denied.");
}

// tasklist's CSV form: a process counts only when its image name is the first field, whole.
TEST(TasklistLists, TheFirstFieldEqualsTheImageName) {
  // A full line as tasklist prints it, with a dot in the memory figure as some languages write it;
  // several cases reuse it.
  const std::string pos = "\"pos.exe\",\"4242\",\"Console\",\"1\",\"12.345 K\"\r\n";
  // The edges near the end of the list: "pos.exe" in quotes with neither comma nor newline
  // matches, as the text ends right at the closing quote. An empty text lists nothing, while an
  // empty quoted field equals an empty image name.
  struct Case {
    std::string csv;
    std::string image;
    bool listed;
  } cases[] = {
      {pos, "pos.exe", true},
      {pos, "POS.EXE", true},
      {"\"POS.exe\",\"1\"\n", "pos.EXE", true},
      // A longer name holding the one asked, or a shorter one inside the line, is another program.
      {"\"mypos.exe\",\"17\",\"Console\",\"1\",\"2.000 K\"\r\n", "pos.exe", false},
      {"\"pos.exe.old\",\"17\"\r\n", "pos.exe", false},
      {pos, "os.exe", false},
      {pos, "pos", false},
      {"\"scale-bridge-main.exe\",\"9\"\r\n", "scale-bridge.exe", false},
      // Only the first field: a later one naming it is no process of that name.
      {"\"uv.exe\",\"pos.exe\"\r\n", "pos.exe", false},
      // None running: tasklist's note, in English or the system's language, never counts.
      {"INFO: No tasks are running which match the specified criteria.\r\n", "pos.exe", false},
      {"INFORMATION: Es sind keine Tasks mit den angegebenen Kriterien aktiv.\r\n", "pos.exe",
       false},
      // The table form (no /FO CSV) is not read.
      {"pos.exe                       4242 Console                    1     12.345 K\r\n",
       "pos.exe", false},
      // Quotes: doubled inside a field, the field closed before its comma.
      {"\"a\"\"b.exe\",\"1\"\r\n", "a\"b.exe", true},
      {"\"pos.exe\r\n", "pos.exe", false},
      {"\"pos.exe\"x,\"1\"\r\n", "pos.exe", false},
      {"\"pos.exe\"", "pos.exe", true},
      {"\"uv.exe\",\"1\"\r\n" + pos, "pos.exe", true},
      {"", "pos.exe", false},
      {"\"\",\"1\"\r\n", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tasklist_lists(c.csv, c.image), c.listed) << c.image << " in " << c.csv;
  }
}

// Both calls get the same listing, which holds only mypos.exe. Asking for pos.exe must give no
// although those letters occur in the line, and asking for mypos.exe must give yes.
TEST(WindowsOps, IsRunningAsksForTheCsvFormAndMatchesWholeNames) {
  ScriptedWindows w;
  w.answer = [](const Cmd&) -> Result<Output> {
    return Output{"\"mypos.exe\",\"17\",\"Console\",\"1\",\"2.000 K\"\r\n", "", 0};
  };
  EXPECT_FALSE(w.is_running("pos.exe"));
  EXPECT_TRUE(w.is_running("mypos.exe"));
  ASSERT_EQ(w.runs.size(), 2u);
  EXPECT_EQ(w.runs[0].args, (Args{"/FI", "IMAGENAME eq pos.exe", "/FO", "CSV", "/NH"}));
}

// shutdown.exe exits 1190 (ERROR_SHUTDOWN_IS_SCHEDULED) when a shutdown is already pending: that
// one is aborted (1116, ERROR_NO_SHUTDOWN_IN_PROGRESS, means it is gone already) and the restart
// scheduled once more; every other outcome is a failure that names what was done.
TEST(WindowsOps, AShutdownAlreadyScheduledIsAbortedAndTheRestartScheduledInItsPlace) {
  // Built by the same functions the operation uses, so the expected messages follow the real
  // command lines.
  const Cmd reboot = commands::schedule_reboot(20);
  const Cmd abort = commands::abort_shutdown();
  // The tool's text ends in a line break, which the expected message in `refused` does not have.
  const std::string scheduled = "A system shutdown has already been scheduled.(1190)\r\n";
  const std::string refused = reboot.line() +
                              ": exit 1190: A system shutdown has already been "
                              "scheduled.(1190)";
  struct Case {
    const char* name;
    std::vector<Result<Output>> answers;  // to the runs in turn
    std::vector<Cmd> runs;
    std::string error;  // empty: scheduled
  } cases[] = {
      {"scheduled at once", {Output{"", "", 0}}, {reboot}, ""},
      {"aborted and scheduled anew",
       {Output{"", scheduled, 1190}, Output{"", "", 0}, Output{"", "", 0}},
       {reboot, abort, reboot},
       ""},
      {"gone before it could be aborted",
       {Output{"", scheduled, 1190},
        Output{"",
               "Unable to abort the system shutdown because no shutdown was in "
               "progress.(1116)\r\n",
               1116},
        Output{"", "", 0}},
       {reboot, abort, reboot},
       ""},
      {"another failure is not retried",
       {Output{"", "Access is denied.(5)\r\n", 5}},
       {reboot},
       reboot.line() + ": exit 5: Access is denied.(5)"},
      {"the abort refused",
       {Output{"", scheduled, 1190}, Output{"", "Access is denied.(5)\r\n", 5}},
       {reboot, abort},
       refused + "; " + abort.line() + ": exit 5: Access is denied.(5)"},
      {"the abort cannot start",
       {Output{"", scheduled, 1190}, fail(abort.line() + ": cannot start")},
       {reboot, abort},
       refused + "; " + abort.line() + ": cannot start"},
      {"scheduled again meanwhile: no second abort",
       {Output{"", scheduled, 1190}, Output{"", "", 0}, Output{"", scheduled, 1190}},
       {reboot, abort, reboot},
       refused + "; the shutdown scheduled before was aborted, then " + refused},
  };
  for (const auto& c : cases) {
    ScriptedWindows w;
    // Counts the runs so that each gets its own answer. at() throws when there are more runs than
    // answers, so an extra command fails the test.
    std::size_t turn = 0;
    w.answer = [&](const Cmd&) -> Result<Output> { return c.answers.at(turn++); };
    auto done = w.schedule_reboot(20);
    // An empty error stands for success; otherwise the whole message must match. In the last case
    // it holds `refused` twice, once for each 1190, with the abort named between them.
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error) << c.name;
    }
    // Stops here on a different count, so that the loop below never indexes past the recorded
    // runs.
    ASSERT_EQ(w.runs.size(), c.runs.size()) << c.name;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(w.runs[i].program, c.runs[i].program) << c.name;
      EXPECT_EQ(w.runs[i].args, c.runs[i].args) << c.name << " run " << i;
    }
  }
}

// The access-rule operations run no tool: each is a walk over the Acl, its errors behind the
// operation's own words.
TEST(WindowsOps, GrantAndInheritAreWalksThatNameTheirFailure) {
  // Two folders: `data` gets a grant for the account, `live` gives up rules of its own for those
  // of its parent.
  ScriptedWindows w;
  const fs::path data = mem_volume() / "ProgramData" / "Orvanta" / "payment_gateway";
  const fs::path live = mem_volume() / "Users" / "wintec" / "startup";
  w.acl.add(data, Kind::Folder,
            inheriting(lock_down_rules(true), true, std::string(ADMINISTRATORS)));
  w.acl.add(data / "gateway.toml", Kind::File);
  w.acl.add(live.parent_path(), Kind::Folder, lock_down_rules(true));
  // Starts with protected rules, unlike its parent's, so that the reset has something to undo.
  w.acl.add(live, Kind::Folder, lock_down_rules(false));
  ASSERT_TRUE(w.grant_modify(data, "wintec"));
  ASSERT_TRUE(w.inherit(live));
  EXPECT_TRUE(w.runs.empty());
  // The grant was made on the folder and has to arrive at the file inside it: an entry marked as
  // inherited, placed first. The SID is the one the in-memory Acl gives for wintec.
  EXPECT_EQ(w.acl.nodes.at(data / "gateway.toml").rules.entries.front(),
            (Ace{"S-1-5-21-1-2-3-1001", MODIFY, INHERITED}));
  // No longer protected means that the folder takes its parent's rules again.
  EXPECT_FALSE(w.acl.nodes.at(live).rules.protected_dacl);

  // From here on every attempt to set rules fails, which shows the prefix each operation puts
  // before the reason.
  w.acl.on_apply = [](const fs::path&) -> Result<void> {
    return fail("setting its access rules: Access is denied. (os error 5)");
  };
  // Both folders go back to empty rules, so that nothing of the successful calls above is left
  // when the failing ones start.
  w.acl.nodes.at(data).rules = {};
  w.acl.nodes.at(live).rules = {};
  EXPECT_EQ(w.grant_modify(data, "wintec").error(),
            "granting wintec Modify on " + display(data) +
                ": setting its access rules: Access is denied. (os error 5)");
  EXPECT_EQ(w.inherit(live).error(), "resetting the access rules of " + display(live) +
                                         ": setting its access rules: Access is denied. (os "
                                         "error 5)");
  // The path appears twice: once in the operation's prefix and once in the walk's own reason.
  EXPECT_EQ(w.inherit(live / "missing").error(),
            "resetting the access rules of " + display(live / "missing") + ": " +
                display(live / "missing") + ": no such folder");
}

TEST(LockDown, NewFolderIsCreatedThenItsRulesAppliedAndReadBack) {
  // Neither the folder nor its parent "a" is set up beforehand, so lock_down has to create what is
  // missing.
  auto folder = mem_volume() / "a" / "deploy";
  for (bool users_read : {false, true}) {
    // A new object for each value, so that the second round creates the folder again and counts
    // its applies from zero.
    ScriptedWindows w;
    ASSERT_TRUE(w.lock_down(folder, users_read, Below::Inherit));
    ASSERT_TRUE(w.acl.nodes.contains(folder));
    EXPECT_EQ(w.acl.nodes.at(folder).kind, Kind::Folder);
    // A single apply, on the folder itself: the parent made on the way gets no rules from this
    // operation.
    ASSERT_EQ(w.acl.applied.size(), 1u);
    EXPECT_EQ(w.acl.applied[0].first, folder);
    EXPECT_EQ(w.acl.applied[0].second, lock_down_rules(users_read)) << users_read;
    EXPECT_TRUE(w.runs.empty());
  }
}

TEST(LockDown, EveryEntryInheritsAgainUnlessKeptAndTheFirstFailureStops) {
  auto folder = mem_volume() / "python";
  // Fills any MemAcl with the same tree, two folders and two files below the locked one, so that
  // the three parts of the test start alike.
  auto furnish = [&](MemAcl& acl) {
    acl.add(folder, Kind::Folder);
    acl.add(folder / "sub", Kind::Folder);
    acl.add(folder / "sub" / "deeper", Kind::Folder);
    acl.add(folder / "file.txt", Kind::File);
    acl.add(folder / "other.txt", Kind::File);
  };

  ScriptedWindows w;
  furnish(w.acl);
  ASSERT_TRUE(w.lock_down(folder, true, Below::Inherit));
  EXPECT_TRUE(w.runs.empty());
  std::vector<std::string> inherited;
  // `applied` keeps the order of the calls, so this checks both the rules each entry got and when
  // it got them.
  for (const auto& [path, rules] : w.acl.applied) {
    if (path == folder) continue;
    const bool is_folder = w.acl.nodes.at(path).kind == Kind::Folder;
    // Folders and files inherit differently: a folder also has entries to pass on, so its kind has
    // to go into the expected rules.
    EXPECT_EQ(rules, inheriting(lock_down_rules(true), is_folder, std::string(ADMINISTRATORS)))
        << display(path);
    inherited.push_back(display(path.lexically_relative(folder)));
  }
  // The entries come by name, and "sub" before "deeper" inside it: a folder has its new rules
  // before what it holds takes them over.
  EXPECT_EQ(inherited, (Args{"file.txt", "other.txt", "sub", display(fs::path("sub") / "deeper")}));

  // Kept: the folder's own rules change, nothing below it.
  ScriptedWindows kept;
  furnish(kept.acl);
  ASSERT_TRUE(kept.lock_down(folder, true, Below::Keep));
  EXPECT_EQ(kept.acl.applied.size(), 1u);

  // The second entry fails, and nothing after it is touched.
  ScriptedWindows failing;
  furnish(failing.acl);
  // Fails for other.txt alone, which comes after file.txt and before sub.
  failing.acl.on_apply = [&](const fs::path& path) -> Result<void> {
    if (path == folder / "other.txt") return fail("setting its access rules: denied");
    return {};
  };
  auto done = failing.lock_down(folder, true, Below::Inherit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "locking down " + display(folder) + ": " + display(folder / "other.txt") +
                              ": setting its access rules: denied");
  // The two are the folder and file.txt; the apply that failed is not recorded.
  EXPECT_EQ(failing.acl.applied.size(), 2u);
  EXPECT_TRUE(failing.acl.applied_to(folder / "sub").empty());
}

TEST(LockDown, RulesThatReadBackDifferentlyRefuseTheFolder) {
  auto folder = mem_volume() / "deploy";
  const Descriptor wanted = lock_down_rules(false);
  // Changes one thing in a copy of the right rules, so that each case differs from them in a
  // single point.
  auto with = [&](auto change) {
    Descriptor d = wanted;
    change(d);
    return d;
  };
  struct Case {
    const char* what;
    // What the Acl reports when the rules are read back after being set, whatever was really
    // applied.
    Result<Descriptor> read;
    std::string found;  // the message's end, after "found "
  } cases[] = {
      {"another owner", with([](Descriptor& d) { d.owner = "S-1-5-21-1-2-3-1001"; }),
       "owner S-1-5-21-1-2-3-1001, protected, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
      {"inheriting", with([](Descriptor& d) { d.protected_dacl = false; }),
       "owner S-1-5-32-544, inheriting, S-1-5-32-544 allow 0x1f01ff (OI)(CI), "
       "S-1-5-18 allow 0x1f01ff (OI)(CI)"},
      {"a user's entry left", with([](Descriptor& d) {
         // The mask is Modify. The flags 0x13 are 0x01 for files, 0x02 for folders and 0x10 for
         // inherited, which the message writes as (OI)(CI)(I).
         d.entries.push_back({"S-1-5-21-1-2-3-1001", 0x1301BF, 0x13});
       }),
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
    // An entry below the folder, there to show that the walk does not go on once the folder itself
    // has failed.
    w.acl.add(folder / "cache", Kind::Folder);
    // Only the read is replaced: setting the rules still succeeds, so the refusal can come only
    // from comparing what was asked for with what was found.
    w.acl.on_read = [&](const fs::path&, const Descriptor&) { return c.read; };
    auto done = w.lock_down(folder, false, Below::Inherit);
    ASSERT_FALSE(done) << c.what;
    // The message gives both sets of rules in full, so that the difference can be seen from the
    // log alone.
    EXPECT_EQ(done.error(), "locking down " + display(folder) +
                                ": its access rules did not take: asked for " + describe(wanted) +
                                "; found " + c.found)
        << c.what;
    EXPECT_EQ(w.acl.applied.size(), 1u) << c.what << ": nothing below is touched";
  }

  // The same entries in another order are the same rules.
  ScriptedWindows reordered;
  // Takes the descriptor by value, so that turning its entries round leaves the stored rules as
  // they are.
  reordered.acl.on_read = [](const fs::path&, Descriptor held) {
    std::reverse(held.entries.begin(), held.entries.end());
    return Result<Descriptor>(held);
  };
  EXPECT_TRUE(reordered.lock_down(folder, false, Below::Keep));

  // A read that fails refuses the folder with the system's reason.
  ScriptedWindows unreadable;
  unreadable.acl.on_read = [](const fs::path&, const Descriptor&) -> Result<Descriptor> {
    return fail("reading its access rules: Access is denied. (os error 5)");
  };
  EXPECT_EQ(unreadable.lock_down(folder, false, Below::Keep).error(),
            "locking down " + display(folder) +
                ": reading its access rules: Access is denied. (os error 5)");
}

TEST(LockDown, FolderThatCannotBeCreated) {
  ScriptedWindows w;
  // A file where a parent folder is needed: the error names the file, the part of the path that
  // stopped the walk, and not the folder asked for.
  const fs::path file = mem_volume() / "file";
  w.acl.add(file, Kind::File);
  auto folder = file / "sub";
  auto done = w.lock_down(folder, false, Below::Inherit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "locking down " + display(folder) + ": " + display(file) +
                              ": The directory name is invalid. (os error 267)");
  EXPECT_TRUE(w.runs.empty());
  // Creating the folder failed, so no rules may have been set, not even on the file in the way.
  EXPECT_TRUE(w.acl.applied.empty());
  // A link on the way is refused by its name, and nothing is made beyond it.
  w.acl.add_link(mem_volume() / "linked", mem_volume() / "elsewhere", true);
  EXPECT_EQ(w.lock_down(mem_volume() / "linked" / "deploy", false, Below::Inherit).error(),
            "locking down " + display(mem_volume() / "linked" / "deploy") + ": " +
                display(mem_volume() / "linked") + " is a link");
  EXPECT_FALSE(w.acl.nodes.contains(mem_volume() / "linked" / "deploy"));
}

// A till's profile with its Desktop, rules as Windows makes them, for the shortcut tests.
struct ShortcutTill {
  // The order of these members matters: each is initialised from those above it, `desktop` from
  // `profile`, and `shortcut` from both.
  const fs::path profile = mem_volume() / "Users" / "wintec";
  const fs::path desktop = profile / "Desktop";
  // Owned by the user and protected, with full control for the system, administrators and the
  // user. The flags 0x03 pass each entry on to files (0x01) and folders (0x02).
  const Descriptor profile_rules{"S-1-5-21-1-2-3-1001",
                                 true,
                                 {{std::string(LOCAL_SYSTEM), FULL_CONTROL, 0x03},
                                  {std::string(ADMINISTRATORS), FULL_CONTROL, 0x03},
                                  {"S-1-5-21-1-2-3-1001", FULL_CONTROL, 0x03}}};
  // The name has a space in it, which must survive from the link through the script to the move.
  Shortcut shortcut{desktop / "Kasse 1.lnk",
                    mem_volume() / "Program Files" / "uvw.exe",
                    "run pos",
                    profile / "startup",
                    "Starts the POS Kasse 1",
                    std::nullopt,
                    1};

  // The Desktop inherits from the profile instead of having rules of its own. The answer set here
  // keeps a reference to w and adds the file on every run, since a successful shortcut moves the
  // one before away.
  void furnish(ScriptedWindows& w) const {
    w.acl.add(profile, Kind::Folder, profile_rules);
    w.acl.add(desktop, Kind::Folder, inheriting(profile_rules, true, "S-1-5-21-1-2-3-1001"));
    // PowerShell's Save: a file where the script names it.
    w.answer = [&w](const Cmd&) -> Result<Output> {
      w.acl.add(ScriptedWindows::scratch() / "Kasse 1.lnk", Kind::File);
      return Output{"", "", 0};
    };
  }
};

TEST(Shortcut, SavedInTheLockedDownScratchFolderThenMovedInThroughHandles) {
  ShortcutTill till;
  ScriptedWindows w;
  till.furnish(w);
  ASSERT_TRUE(w.shortcut(till.shortcut));

  // The script must differ from the one for the final link in its target path only, so the
  // expected one is built from the same shortcut with the link changed.
  Shortcut saved = till.shortcut;
  saved.link = ScriptedWindows::scratch() / "Kasse 1.lnk";
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(w.runs[0].args, powershell(shortcut_script(saved)).args);
  // Locked down once, with rules that give ordinary users no reading right.
  EXPECT_EQ(w.acl.applied_to(ScriptedWindows::scratch()),
            std::vector<Descriptor>{lock_down_rules(false)});
  // One move, straight from the scratch folder to the Desktop under the same name.
  EXPECT_EQ(w.acl.moved,
            (std::vector<std::pair<fs::path, fs::path>>{{saved.link, till.shortcut.link}}));
  // The .lnk holds what a file made in the Desktop by an administrator holds.
  EXPECT_EQ(w.acl.nodes.at(till.shortcut.link).rules,
            inheriting(w.acl.nodes.at(till.desktop).rules, false, std::string(ADMINISTRATORS)));
  // Moved and not copied: nothing stays behind in the scratch folder.
  EXPECT_FALSE(w.acl.nodes.contains(saved.link));

  // Made again, the old one is replaced.
  ASSERT_TRUE(w.shortcut(till.shortcut));
  // The first .lnk is still on the Desktop at the second call, so the move has to take its place
  // and not fail on the existing name.
  EXPECT_EQ(w.acl.moved.size(), 2u);
}

TEST(Shortcut, TheShellsDesktopWhereItIsThereElseTheFixedOne) {
  ShortcutTill till;
  const fs::path redirected = till.profile / "OneDrive" / "Desktop";
  ScriptedWindows w;
  till.furnish(w);
  // Answers for the fixed Desktop only, as a shell would whose Desktop has been redirected within
  // the profile.
  w.desktop = [&](const fs::path& fixed) -> std::optional<fs::path> {
    if (fixed == till.desktop) return redirected;
    return std::nullopt;
  };
  // Not there: the fixed Desktop.
  ASSERT_TRUE(w.shortcut(till.shortcut));
  // The lookup already names the redirected folder, but the Acl does not hold it yet, so the link
  // goes to the fixed one without an error.
  EXPECT_EQ(w.acl.moved.back().second, till.shortcut.link);
  // There: the shell's.
  w.acl.add(redirected.parent_path(), Kind::Folder, till.profile_rules);
  // Now that the folder exists, the same call with the same lookup must choose it.
  w.acl.add(redirected, Kind::Folder, till.profile_rules);
  ASSERT_TRUE(w.shortcut(till.shortcut));
  EXPECT_EQ(w.acl.moved.back().second, redirected / "Kasse 1.lnk");
  // A link there is refused, not passed over for the fixed one.
  w.acl.nodes.erase(redirected);
  w.acl.add_link(redirected, mem_volume() / "Windows", true);
  // Earlier calls have run PowerShell already, so the count is taken here and compared after the
  // refusal: the target folder is opened before any script runs.
  const std::size_t runs = w.runs.size();
  EXPECT_EQ(w.shortcut(till.shortcut).error(),
            "shortcut " + display(till.shortcut.link) + ": " + display(redirected) + " is a link");
  EXPECT_EQ(w.runs.size(), runs);
}

// Each block starts from a fresh till and breaks one step: the target folder, the scratch folder,
// the script, and last a Desktop that is not there.
TEST(Shortcut, NothingIsSavedOrMovedThroughALinkAndFailuresNameTheLink) {
  ShortcutTill till;
  const std::string prefix = "shortcut " + display(till.shortcut.link) + ": ";
  {
    ScriptedWindows w;
    till.furnish(w);
    w.acl.nodes.erase(till.desktop);
    w.acl.add_link(till.desktop, mem_volume() / "Windows", true);
    EXPECT_EQ(w.shortcut(till.shortcut).error(), prefix + display(till.desktop) + " is a link");
    // The target is checked first, so a link there stops the operation before PowerShell is
    // started and before anything can be moved.
    EXPECT_TRUE(w.runs.empty());
    EXPECT_TRUE(w.acl.moved.empty());
  }
  {
    // A link left in the scratch folder is removed before PowerShell writes there; one that
    // cannot be stops the shortcut.
    ScriptedWindows w;
    till.furnish(w);
    w.acl.add(ScriptedWindows::scratch(), Kind::Folder);
    // Uses the very name the script would save to; PowerShell writes by path and would follow the
    // link to its target.
    w.acl.add_link(ScriptedWindows::scratch() / "Kasse 1.lnk", mem_volume() / "Windows", false);
    EXPECT_EQ(w.shortcut(till.shortcut).error(),
              prefix + display(ScriptedWindows::scratch() / "Kasse 1.lnk") +
                  " is a link that cannot be removed as a link");
    // Locking down the scratch folder comes before the script, so its failure means that
    // PowerShell never ran.
    EXPECT_TRUE(w.runs.empty());
  }
  {
    ScriptedWindows w;
    till.furnish(w);
    // Replaces the answer from furnish, so no file is made in the scratch folder either.
    w.answer = [](const Cmd&) -> Result<Output> {
      return Output{"", "Exception calling \"Save\"\r\n", 1};
    };
    auto failed = w.shortcut(till.shortcut);
    // Asserted first, because the expected message below is built from the recorded run.
    ASSERT_EQ(w.runs.size(), 1u);
    // PowerShell named by its path alone: the encoded script is no part of the message.
    EXPECT_EQ(failed.error(),
              prefix + display(w.runs[0].program) + ": exit 1: Exception calling \"Save\"");
    EXPECT_TRUE(w.acl.moved.empty());
  }
  {
    ScriptedWindows w;
    till.furnish(w);
    // The shell names no other Desktop here, so there is nothing to fall back on, and the missing
    // folder is an error; shortcut() does not create it.
    w.acl.nodes.erase(till.desktop);
    EXPECT_EQ(w.shortcut(till.shortcut).error(),
              prefix + display(till.desktop) + ": no such folder");
  }
}

// Uses the real Windows and the machine's clock, so only the range can be checked: 0 for the hour
// after midnight up to 23.
TEST(LocalHour, IsAnHourOfTheDay) {
  auto hour = Windows().local_hour();
  ASSERT_TRUE(hour) << hour.error();
  EXPECT_GE(*hour, 0);
  EXPECT_LE(*hour, 23);
}

}  // namespace
}  // namespace kestrun::platform
