// A release's check: its message, and the applications' check in staging through whole engine
// runs over a till in memory (a failing check leaves the running release as it was).
#include "deploy/release_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/uv.h"
#include "state/state.h"
#include "testing/till.h"
#include "testing/zip_maker.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using namespace testing_till;

// A run's result as the fake platform returns it. The code std::nullopt stands for a run that
// timed out.
Result<platform::Output> output(std::string out, std::string err, std::optional<int32_t> code) {
  return platform::Output{std::move(out), std::move(err), code};
}

// Each case goes through a fake platform with one canned answer, so the whole message is compared
// and not just its parts.
TEST(RunCheck, TheStatusAndTheLastLineTheCheckWrote) {
  struct Case {
    const char* what;
    Result<platform::Output> answer;
    std::string want;  // empty: the check passes
  };
  const Case cases[] = {
      {"exit 0 passes whatever it printed", output("", "warning: slow\n", 0), ""},
      {"the last line of the error output",
       output("collecting\n", "Traceback:\n  File \"x\"\nImportError: no module named x\n", 3),
       "check failed: exit status 3: ImportError: no module named x"},
      {"blank lines, line ends and indentation left out",
       output("", "first\r\n   last one  \r\n \r\n\r\n", 1),
       "check failed: exit status 1: last one"},
      {"the standard output when the error output is blank",
       output("self test\nterminal not found\n", " \n", 2),
       "check failed: exit status 2: terminal not found"},
      {"no output at all", output("", "", 9), "check failed: exit status 9"},
      {"a Windows status in hex", output("", "", static_cast<int32_t>(0xC0000005)),
       "check failed: exit status 0xC0000005"},
      {"a time-out with the command's limit", output("waiting\n", "", std::nullopt),
       "check failed: timed out after 7s: waiting"},
      {"a check that cannot be started", fail("x.exe: The system cannot find the file"),
       "check failed: x.exe: The system cannot find the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakePlatform platform;
    platform.on_run = [&](const platform::Cmd&) { return c.answer; };
    platform::Cmd cmd = platform::Cmd::make("x.exe", {"--self-test"});
    // Differs from CHECK_TIMEOUT, so "timed out after 7s" can only come from the command's own
    // limit.
    cmd.timeout = std::chrono::seconds(7);
    auto checked = run_check(platform, cmd);
    // A passing check counts as an empty message, which lets one comparison serve both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.want);
    // The command ran exactly once, and a failure brought no second try.
    EXPECT_EQ(platform.log(), std::vector<std::string>{"run x.exe --self-test"});
  }
}

TEST(RunsChecks, TheGatewayAndTheApplicationsOnly) {
  for (const char* name : {"gateway", "startup", "bridge"}) EXPECT_TRUE(runs_checks(name)) << name;
  // "gatway" is misspelt on purpose: a name that is merely close to a component's must not count
  // as one.
  for (const char* name : {"uv", "deployer", "gatway", ""}) EXPECT_FALSE(runs_checks(name)) << name;
}

// These follow "run --offline --no-sync" on uv's command line.
const std::vector<std::string> CHECK{"python", "-c", "import pos"};

// There is no uv.lock in this archive, and the sync expected further down has no --locked.
std::string checked_pos_zip() {
  return files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"pos\"\n"},
                          {.name = "pos/__init__.py", .data = "new code"}});
}

std::string checked_bridge_zip() {
  return files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"bridge\"\n"},
                          {.name = "bridge.py", .data = "new bridge"}});
}

// The point-of-sale app 1.4.0 with `check`, and 1.3.0 (which names none) as a previous release.
void publish_pos(Till& t, std::vector<std::string> check) {
  t.release("startup", t.publish_file("pos-1.4.0.zip", checked_pos_zip(), "1.4.0"));
  t.manifest.components["startup"].current.check = std::move(check);
  t.manifest.components["startup"].previous = {
      t.publish_file("pos-1.3.0.zip", checked_pos_zip() + "", "1.3.0")};
}

// Release 1.3.0 running with the user's sales database and its environment, as the state
// records it.
void running_pos(Till& t) {
  t.put(live(t, "startup") / "pyproject.toml", "[project]\nversion = \"1.3.0\"\n");
  // The release's archive has no such file, so it shows whether the user's data was kept or
  // carried over.
  t.put(live(t, "startup") / "pos.db", "sales of the day");
  t.put(live(t, "startup") / ".venv" / "pyvenv.cfg", "old env");
  t.make_uvw();
  auto state = state::State::load(t.files, t.state_path());
  ASSERT_TRUE(state);
  // With 1.3.0 recorded, publishing 1.4.0 is an update and not a first install.
  state->record("startup", "1.3.0", "x", std::chrono::system_clock::time_point{});
  t.mkdir(t.state_path().parent_path());
  ASSERT_TRUE(state->save(t.files, t.state_path()));
}

// The folder of `running_pos` as `tree` lists it: folders end in a slash, and files are followed
// by their contents. A failed check must leave this in the live folder, and a passed one in the
// old folder.
const std::vector<std::string> RUNNING_POS{".venv/", ".venv/pyvenv.cfg=old env",
                                           "pos.db=sales of the day",
                                           "pyproject.toml=[project]\nversion = \"1.3.0\"\n"};

// uv answers `uv run` with `answer` and everything else with success.
void uv_run_answers(Till& t, Result<platform::Output> answer) {
  // The answer is captured by value because the handler is called long after this function has
  // returned.
  t.platform.on_run = [answer](const platform::Cmd& cmd) -> Result<platform::Output> {
    if (!cmd.args.empty() && cmd.args[0] == "run") return answer;
    return platform::Output{"", "", 0};
  };
}

// The check runs on the built release in staging, before the guards, so a release that fails it
// changes nothing: the running release keeps its folder, nothing is stopped or carried over.
TEST(AppCheck, AFailingCheckLeavesTheRunningReleaseAsItWas) {
  struct Case {
    const char* what;
    bool previous;
    Result<platform::Output> answer;
    std::string error;
  };
  // The cases cover each way a check can fail, and one of them has no earlier release, where
  // failing must leave no folder and no recorded version.
  const Case cases[] = {
      {"exits non-zero on an update", true,
       output("", "Traceback (most recent call last):\r\nImportError: no module named x\r\n", 3),
       "check failed: exit status 3: ImportError: no module named x"},
      {"times out on an update", true, output("still starting\n", "", std::nullopt),
       "check failed: timed out after 120s: still starting"},
      {"cannot be started on an update", true, fail("uv.exe: access denied"),
       "check failed: uv.exe: access denied"},
      {"exits non-zero on a first install", false, output("broken\n", "", 1),
       "check failed: exit status 1: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till, CHECK);
    if (c.previous) running_pos(till);
    uv_run_answers(till, c.answer);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    // No component is singled out in these tests, so startup is the third entry and bridge the
    // fourth.
    const Entry& pos = report->components[2];
    EXPECT_EQ(pos.action, "failed");
    EXPECT_EQ(pos.error, c.error);
    EXPECT_FALSE(report->ok);
    // On a first install the list is empty: the failed release never reached the live folder.
    EXPECT_EQ(till.tree(live(till, "startup")),
              c.previous ? RUNNING_POS : std::vector<std::string>{});
    EXPECT_FALSE(till.exists(old(till, "startup")));
    // The rejected build is removed as well, so it cannot be mistaken later for a good one.
    EXPECT_FALSE(till.exists(till.roots.staging("startup")));
    EXPECT_EQ(till.recorded("startup"),
              c.previous ? std::optional<std::string>("1.3.0") : std::nullopt);
    // The check ran once; nothing was stopped, reset or linked.
    EXPECT_TRUE(till.platform.log("kill").empty());
    EXPECT_TRUE(till.platform.log("inherit").empty());
    EXPECT_TRUE(till.platform.log("shortcut").empty());
    EXPECT_EQ(report->launchers, "untouched");
    // Counts the `uv run` commands by their first argument; the sync that built the release is not
    // among them.
    EXPECT_EQ(std::ranges::count_if(till.platform.commands,
                                    [](const platform::Cmd& cmd) { return cmd.args[0] == "run"; }),
              1);
  }
}

TEST(AppCheck, APassingCheckRunsInStagingBeforeAnythingIsCarriedIn) {
  Till till;
  publish_pos(till, CHECK);
  running_pos(till);
  till.put(till.roots.users / "wintec" / "pos_config" / "kassen" / "Kasse 1.toml", "");
  // What the folder holds when the check starts: the release as extracted, nothing of the
  // running release's (uv's own output is not modelled here).
  const fs::path staging = till.roots.staging("startup");
  std::vector<std::string> seen;
  till.platform.on_run = [&](const platform::Cmd& cmd) -> Result<platform::Output> {
    // Taken at the moment the check starts. After the run it would be too late, as staging has
    // been swapped in by then.
    if (cmd.args[0] == "run") seen = till.tree(staging);
    return platform::Output{"ok\n", "", 0};
  };
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  const Entry& pos = report->components[2];
  EXPECT_EQ(pos.action, "updated");
  EXPECT_EQ(pos.error, std::nullopt);
  EXPECT_EQ(till.recorded("startup"), "1.4.0");
  EXPECT_EQ(till.read(live(till, "startup") / "pos.db"), "sales of the day");
  // The old folder holds the previous release complete, with its database and environment, so the
  // user's data was copied into the new one and not moved out of the old.
  EXPECT_EQ(till.tree(old(till, "startup")), RUNNING_POS);
  // Neither pos.db nor the old .venv is in the list, so the check saw nothing of the running
  // release.
  EXPECT_EQ(seen, (std::vector<std::string>{"pos/", "pos/__init__.py=new code",
                                            "pyproject.toml=[project]\nname = \"pos\"\n"}));

  // After the sync in staging and before the guard that comes before the swap.
  const std::string uv = display(till.roots.uv());
  std::vector<std::string> log = till.platform.log();
  auto sync =
      std::ranges::find(log, "run " + uv + " sync --no-editable --project " + display(staging));
  ASSERT_NE(sync, log.end());
  // Makes sure two more entries follow the sync before they are read by index.
  ASSERT_GE(log.end() - sync, 3);
  EXPECT_EQ(sync[1], "run " + uv + " run --offline --no-sync python -c import pos");
  // The guard's first question comes straight after the check, so a release that fails is turned
  // down before the till is even asked.
  EXPECT_EQ(sync[2], "is_running payment_gateway.exe");

  // The check was the last program started, so the swap after it ran none.
  const platform::Cmd& check = till.platform.commands.back();
  EXPECT_EQ(check.program, till.roots.uv());
  EXPECT_EQ(check.args, (std::vector<std::string>{"run", "--offline", "--no-sync", "python", "-c",
                                                  "import pos"}));
  EXPECT_EQ(check.cwd, staging);
  // The check gets the same environment as the uv runs that built the release.
  EXPECT_EQ(check.env, apps::uv_env(till.roots));
  EXPECT_EQ(check.timeout, std::chrono::seconds(120));
}

// Each release brings its own check: a pin to the previous release, which names none, runs none,
// and a component's failing check fails that component alone.
TEST(AppCheck, EachReleaseAndComponentStandsAlone) {
  Till till;
  publish_pos(till, CHECK);
  // The check belongs to 1.4.0, so the pin to 1.3.0 must leave it out even though the manifest
  // still names it.
  till.opts.versions["startup"] = "1.3.0";
  till.release("bridge", till.publish_file("bridge-0.9.0.zip", checked_bridge_zip(), "0.9.0"));
  till.manifest.components["bridge"].current.check = {"scale-bridge", "--self-test"};
  till.mkdir(till.roots.scale_dir);
  // Any `uv run` fails in this till. Startup can therefore be installed only if no check was run
  // for it.
  uv_run_answers(till, output("", "no scale on COM3\n", 4));
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2].action, "installed");
  EXPECT_EQ(till.recorded("startup"), "1.3.0");
  EXPECT_EQ(report->components[3].action, "failed");
  EXPECT_EQ(report->components[3].error, "check failed: exit status 4: no scale on COM3");
  // The component is called bridge while its folder is scale_bridge, so the two names are not
  // interchangeable here.
  EXPECT_FALSE(till.exists(live(till, "scale_bridge")));
  EXPECT_EQ(till.recorded("bridge"), std::nullopt);
  std::vector<std::string> runs;
  for (const platform::Cmd& cmd : till.platform.commands) {
    if (cmd.args[0] == "run") runs.push_back(display(cmd.cwd.value_or("")));
  }
  // The working folder tells whose check it was. A single entry, bridge's staging folder, shows
  // that startup had none.
  EXPECT_EQ(runs, std::vector<std::string>{display(till.roots.staging("scale_bridge"))});
}

}  // namespace
}  // namespace kestrun::deploy
