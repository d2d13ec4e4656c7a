// Installing the Python applications through whole engine runs over a temporary till: staging,
// the guard before the swap, stopping the programs, the swap with its way back, and the
// finishing steps (the point-of-sale shortcuts, the bridge's data folder and note).
#include "deploy/install_apps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "apps/uv.h"
#include "deploy/pos_shortcuts.h"
#include "files/file_ops.h"
#include "testing/changing_file_ops.h"
#include "testing/faulty_file_ops.h"
#include "testing/till.h"
#include "testing/zip_maker.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using prpc::Answer;
using namespace testing_till;

// The programs stopped before a swap, in the order the platform's log shows them. Tests compare
// the filtered log with this whole vector, so changing the order or adding a program in the engine
// must be followed here. The list is the same whichever application is replaced.
const std::vector<std::string> SIX_KILLS{"kill scale-bridge.exe", "kill scale-bridge-main.exe",
                                         "kill pos.exe",          "kill uvw.exe",
                                         "kill uv.exe",           "kill python.exe"};

std::string pos_zip() {
  return files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"pos\"\n"},
                          {.name = "config.py", .data = "new config"},
                          {.name = "pos/__init__.py", .data = "new code"}});
}

// The release of pos_zip() with more files at its top.
std::string pos_zip_with(const std::vector<std::pair<std::string, std::string>>& more) {
  // The first three items repeat those of pos_zip(), so that a release made here differs from it
  // by the added files alone. A change to one list belongs in the other too.
  std::vector<files::ZipItem> items = {
      {.name = "pyproject.toml", .data = "[project]\nname = \"pos\"\n"},
      {.name = "config.py", .data = "new config"},
      {.name = "pos/__init__.py", .data = "new code"}};
  for (const auto& [name, data] : more) items.push_back({.name = name, .data = data});
  return files::make_zip(items);
}

std::string bridge_zip() {
  return files::make_zip({{.name = "pyproject.toml", .data = "[project]\nname = \"bridge\"\n"},
                          {.name = "bridge.py", .data = "new bridge"}});
}

fs::path kassen_dir(const Till& t) { return t.roots.users / "wintec" / "pos_config" / "kassen"; }

// What Till::tree lists for an unpacked pos_zip(): sorted, a folder with a trailing slash, a file
// as name=content. There is no .venv in it, because the uv runs here are answered by the test
// platform and create nothing on the disk.
const std::vector<std::string> POS_FILES{"config.py=new config", "pos/", "pos/__init__.py=new code",
                                         "pyproject.toml=[project]\nname = \"pos\"\n"};

void publish_pos(Till& t) {
  // The uvw.exe goes with the release because a till with a register to link refuses the
  // application before building it when that program is missing. Tests about the missing program
  // publish the release themselves instead of calling this.
  t.release("startup", t.publish_file("pos-1.4.0.zip", pos_zip(), "1.4.0"));
  t.make_uvw();
}
void publish_bridge(Till& t) {
  t.release("bridge", t.publish_file("bridge-0.9.0.zip", bridge_zip(), "0.9.0"));
}

// An application already on the till at a version the state knows.
void installed(Till& t, std::string_view app, std::string_view component, std::string version) {
  // The folder name and the component name are separate arguments because they differ for the
  // bridge: its folder is "scale_bridge", its record "bridge". The app folder gets a bare
  // pyproject.toml, which is what marks it as a release.
  t.make_app(app);
  // The state is loaded before it is added to, so that a second call for another application keeps
  // the first one's record. A failed ASSERT in this helper leaves the helper alone; the calling
  // test goes on.
  auto state = state::State::load(t.files, t.state_path());
  ASSERT_TRUE(state);
  state->record(std::string(component), std::move(version), "x",
                std::chrono::system_clock::time_point{});
  t.mkdir(t.state_path().parent_path());
  ASSERT_TRUE(state->save(t.files, t.state_path()));
}

// uv fails with exit 2 for the sub-command and flag given (flag empty: any).
void uv_fails(Till& t, std::string sub, std::string flag) {
  // Both strings are captured by value, since the handler is called long after this function has
  // returned. The sub-command must be the first argument, while the flag may stand anywhere after
  // it.
  t.platform.on_run = [sub, flag](const platform::Cmd& cmd) -> Result<platform::Output> {
    const bool hit = !cmd.args.empty() && cmd.args[0] == sub &&
                     (flag.empty() || std::ranges::find(cmd.args, flag) != cmd.args.end());
    // Two lines of error output, so that the tests also see how the report folds them into one:
    // for "venv" the entry's error reads "uv venv: exit 2: Resolved 3 packages | error: venv
    // failed".
    if (hit) return platform::Output{"", "Resolved 3 packages\nerror: " + sub + " failed\n", 2};
    return platform::Output{"", "", 0};
  };
}

TEST(InstallApps, AFirstInstallBuildsInStagingThenSwapsAndLinks) {
  Till till;
  publish_pos(till);
  till.put(kassen_dir(till) / "Kasse 1.toml", "");
  // The icon's name is the register's with the space turned into an underscore: "Kasse 1" is
  // looked up as odoo_pos_Kasse_1.ico. The shortcut lines below expect this path.
  till.put(kassen_dir(till) / "odoo_pos_Kasse_1.ico", "icon");
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  // In a full run the point-of-sale app is entry 2 and the bridge entry 3. A run narrowed with
  // opts.only reports just the chosen components, so there the same app is entry 0.
  const Entry& pos = report->components[2];
  // The empty second field is the version before: nothing was live, so the action is "installed"
  // and not "updated".
  EXPECT_EQ(pos,
            (Entry{"startup", {}, "1.4.0", "installed", {"linked Kasse 1, with autostart"}, {}}));
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->launchers, "stopped: startup or bridge replaced");
  EXPECT_EQ(report->reboot, "scheduled in 20s");
  EXPECT_EQ(till.tree(live(till, "startup")), POS_FILES);
  EXPECT_FALSE(till.exists(old(till, "startup")));
  EXPECT_FALSE(till.exists(till.roots.staging("startup")));
  EXPECT_EQ(till.recorded("startup"), "1.4.0");

  const std::string uv = display(till.roots.uv());
  const std::string staging = display(till.roots.staging("startup"));
  const std::string app = display(live(till, "startup"));
  const std::string target = display(till.roots.uv().parent_path() / "uvw.exe");
  // The part both shortcuts share, in the order the platform logs it: target, arguments, working
  // folder, description, icon. The register name and the project folder are quoted inside the
  // arguments, since a name such as "Kasse 1" holds a space and would otherwise arrive as two
  // arguments.
  const std::string shortcut_rest = " " + target +
                                    " run --no-sync --offline --no-config --project \"" + app +
                                    "\" pos run \"Kasse 1\" " + app + " Starts the POS Kasse 1 " +
                                    display(kassen_dir(till) / "odoo_pos_Kasse_1.ico") + " 1";
  // The whole platform log in order. The guard's pair of questions, payment first and then the
  // hour, comes back before the first installer, before the swap and before the reboot, because a
  // payment may begin or the shop may open while the release is being built. Both uv runs come
  // before the second pair, so a slow build stops nothing on the till.
  std::vector<std::string> want{"local_hour",  // before the download
                                "is_running payment_gateway.exe",
                                "local_hour",  // before the first installer
                                "lock_down " +
                                    display(till.roots.program_data / "Orvanta" / "python") +
                                    " users_read=yes below=inherit",
                                "run " + uv + " venv --relocatable .venv",
                                "run " + uv + " sync --no-editable --project " + staging,
                                "is_running payment_gateway.exe",
                                "local_hour"};  // before the swap
  // The programs are stopped only after the guard has agreed for the second time, and before the
  // live folder is touched, since Windows does not let a folder be renamed while a program in it
  // is running.
  want.insert(want.end(), SIX_KILLS.begin(), SIX_KILLS.end());
  // Nothing is started in the live folder: its rules are reset, then the shortcuts made.
  for (std::string line :
       {"inherit " + app,
        "shortcut " + display(till.roots.desktop() / "Kasse 1.lnk") + shortcut_rest,
        "shortcut " + display(till.roots.startup_folder() / "Kasse 1.lnk") + shortcut_rest,
        // Completion: the programs are not stopped twice.
        std::string("is_running payment_gateway.exe"), std::string("local_hour"),
        std::string("schedule_reboot 20")}) {
    want.push_back(line);
  }
  // Comparing the complete log, and not just looking for lines, is what shows that nothing else
  // was started, stopped or linked along the way.
  EXPECT_EQ(till.platform.log(), want);

  // Each uv run in the staging folder, with the fixed environment and its time-out.
  ASSERT_EQ(till.platform.commands.size(), 2u);
  // One pair for each uv run in order: 600 for making the environment, 1200 for the sync. Both run
  // in the staging folder, so the running release is not their working folder even for a moment.
  const std::pair<fs::path, int> where[] = {{till.roots.staging("startup"), 600},
                                            {till.roots.staging("startup"), 1200}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(till.platform.commands[i].cwd, where[i].first) << i;
    EXPECT_EQ(till.platform.commands[i].timeout.count(), where[i].second) << i;
    EXPECT_EQ(till.platform.commands[i].env, apps::uv_env(till.roots)) << i;
  }
}

// The archive is digested through the one pinned handle its extraction reads: bytes changed
// in the cache before it is opened are refused although the download found them right, and bytes
// changed once it is open never reach the release.
TEST(InstallApps, TheArchiveIsExtractedFromTheHandleItWasDigestedThrough) {
  // A well-formed archive with its own pyproject.toml, so that unpacking it would succeed. The
  // digest is then the one thing that can tell it from the release.
  const std::string other = files::make_zip({{.name = "pyproject.toml", .data = "[project]\n"},
                                             {.name = "evil.py", .data = "not the release"}});
  struct Case {
    const char* what;
    files::ChangingFileOps::Op op;
    std::function<fs::path(const Till&)> at;
    bool installed;
  };
  // The two moments lie on either side of opening the archive. Replacing it before OpenPinned must
  // be caught by the digest. Replacing it when config.py is being created in staging comes after
  // the digest was taken, and must have no effect, because extraction goes on reading from the
  // handle it already holds.
  const Case cases[] = {
      {"changed just before it is opened", files::ChangingFileOps::Op::OpenPinned,
       [](const Till& t) { return t.roots.cache("startup", "1.4.0") / "pos-1.4.0.zip"; }, false},
      {"changed while it is extracted", files::ChangingFileOps::Op::Create,
       [](const Till& t) { return t.roots.staging("startup") / "config.py"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    const fs::path archive = till.roots.cache("startup", "1.4.0") / "pos-1.4.0.zip";
    files::ChangingFileOps changing(till.files);
    // The replacement is written through the till itself and not through the wrapper, so it does
    // not count as an operation of the run and cannot set off the hook again.
    changing.before(c.op, c.at(till), [&] { till.put(archive, other); });
    // The engine works through the wrapper while the checks below read the till directly. Both see
    // the same files, because the wrapper passes its operations on to till.files.
    Machine machine = till.machine_over(changing);
    RunContext ctx{till.roots, till.opts, machine};
    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    // Without this the second case would also pass if the hook had never fired, for instance after
    // a change to the order or the path of the engine's file operations.
    EXPECT_TRUE(changing.changed());
    const Entry& pos = report->components[2];
    if (c.installed) {
      EXPECT_EQ(pos.action, "installed") << pos.error.value_or("");
      EXPECT_EQ(till.tree(live(till, "startup")), POS_FILES);
    } else {
      // The error names the digest found and the one expected. Staging and live folder are both
      // absent afterwards, so the refusal came before anything was unpacked that could be left
      // behind.
      EXPECT_EQ(pos.error, display(archive) + ": sha256 is " + sha_of(other) +
                               ", the manifest says " + sha_of(pos_zip()) + "; nothing installed");
      EXPECT_FALSE(till.exists(till.roots.staging("startup")));
      EXPECT_FALSE(till.exists(live(till, "startup")));
    }
  }
}

// Every folder kestrun makes under the deploy folder for an application is made with the link
// check: a link found there (one the driver's lock-down did not take away) fails the application
// and nothing goes through it.
TEST(InstallApps, AFolderKestrunMakesThatIsALinkFailsTheApplicationAndNothingGoesThroughIt) {
  // The three folders are made at different points: the component's cache at the download, the
  // staging parent at the build, uv's cache for the uv runs. Two of them are refused with the link
  // check's own sentence, which is compared whole; for the staging parent the text need only say
  // that it is a link.
  const struct Case {
    const char* what;
    std::function<fs::path(const Till&)> at;
    bool refusal;  // the link check's own message, rather than the seam's
  } cases[] = {
      {"the cache of the component", [](const Till& t) { return t.roots.cache("startup"); }, true},
      {"the staging folders",
       [](const Till& t) { return t.roots.staging("startup").parent_path(); }, false},
      {"uv's cache", [](const Till& t) { return t.roots.uv_cache(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    till.put(kassen_dir(till) / "Kasse 1.toml", "");
    const fs::path elsewhere = till.root / "elsewhere";
    till.put(elsewhere / "kept.txt", "kept");
    const fs::path link = c.at(till);
    // The link leads to a folder that exists and holds a file. Had the engine followed it, its
    // writes would have succeeded and would show up in the listing of that folder below.
    till.files.link(link, elsewhere);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const Entry& pos = report->components[2];
    EXPECT_EQ(pos.action, "failed");
    ASSERT_TRUE(pos.error);
    if (c.refusal) {
      EXPECT_EQ(*pos.error, display(link) + " is a link; refusing to use it");
    } else {
      EXPECT_NE(pos.error->find("is a link"), std::string::npos) << *pos.error;
    }
    EXPECT_EQ(till.tree(elsewhere), std::vector<std::string>{"kept.txt=kept"});
    // The link itself must still be there and lead to the same place: refusing it means leaving it
    // alone, not deleting or replacing it.
    EXPECT_EQ(till.files.link_target(link), elsewhere);
  }
}

TEST(InstallApps, AnUpdateCarriesTheUsersFilesOverAndLeavesTheEnvironmentBehind) {
  Till till;
  publish_pos(till);
  installed(till, "startup", "startup", "1.3.0");
  // Three kinds of file in the running release, each treated differently. config.py is in the new
  // release too, so the new one wins; pos.db is not, so it is carried over; .venv belongs to the
  // old build and is left behind. The ".old" folder's earlier content must be gone after the swap.
  till.put(live(till, "startup") / "config.py", "old config");
  till.put(live(till, "startup") / "pos.db", "sales of the day");
  till.put(live(till, "startup") / ".venv" / "pyvenv.cfg", "old env");
  till.put(old(till, "startup") / "ancient.txt", "the release before");
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2],
            (Entry{"startup",
                   "1.3.0",
                   "1.4.0",
                   "updated",
                   {"no config in " + display(kassen_dir(till)) +
                    "; copy <NAME>.toml there and run kestrun again with --pos-name <NAME>"},
                   {}}));
  std::vector<std::string> want = POS_FILES;
  want.push_back("pos.db=sales of the day");
  // Sorting is needed because the added file does not belong at the end: "pos.db" comes before
  // "pos/", the dot (0x2E) being lower than the slash (0x2F).
  std::ranges::sort(want);
  EXPECT_EQ(till.tree(live(till, "startup")), want);
  // The kept release is the complete former live folder, with its environment, its own config.py
  // and its own pos.db. User files are copied into the new release and not moved, so going back to
  // this folder loses nothing it had.
  EXPECT_EQ(till.tree(old(till, "startup")),
            (std::vector<std::string>{".venv/", ".venv/pyvenv.cfg=old env", "config.py=old config",
                                      "pos.db=sales of the day", "pyproject.toml=[project]\n"}));
  // With no register configured there is nothing to link, and that is a note, not a failure: the
  // entry above is still "updated" and the new version is recorded.
  EXPECT_TRUE(till.platform.log("shortcut").empty());
  EXPECT_EQ(till.recorded("startup"), "1.4.0");
}

// A power loss after the swap's renames must find the new release whole, the files carried into
// it and its own: they are on the disk before the running release is renamed to ".old" and the
// staged one takes its name. Both kinds are written unflushed (copied; extracted).
TEST(InstallApps, TheReleaseAndItsCarriedFilesAreOnTheDiskBeforeTheSwapsFirstRename) {
  Till till;
  publish_pos(till);
  installed(till, "startup", "startup", "1.3.0");
  till.put(live(till, "startup") / "pos.db", "sales of the day");
  till.put(live(till, "startup") / "logs" / "today.log", "log");
  const fs::path staging = till.roots.staging("startup");
  // Named by their place in staging, where they must be before either rename. The first two are
  // carried over from the running release, one of them in a subfolder; the last comes out of the
  // archive. Copying and extracting are separate ways of writing, so each needs its own witness.
  const std::vector<fs::path> carried{staging / "logs" / "today.log", staging / "pos.db",
                                      staging / "pos" / "__init__.py"};
  // Overrides the rename alone and lets the hook look at the disk just before each one is done.
  // The hook must be set before the engine runs, since calling an empty std::function throws.
  struct Renames final : files::FileOpsWrapper {
    using FileOpsWrapper::FileOpsWrapper;
    std::function<void(const fs::path&)> before;
    OsResult<void> rename(const fs::path& from, const fs::path& to) override {
      before(from);
      return inner_.rename(from, to);
    }
  } ops(till.files);
  // At each rename of the swap: which of those files are there, and which of them unflushed.
  std::vector<std::string> seen;
  ops.before = [&](const fs::path& from) {
    // The engine may rename other files in a run; only the two renames of the swap matter here,
    // told apart by the path they start from.
    if (from != live(till, "startup") && from != staging) return;
    const std::vector<fs::path> unflushed = till.files.unflushed(staging);
    for (const fs::path& file : carried) {
      const bool there = till.files.get(file).has_value();
      const bool flushed = std::ranges::find(unflushed, file) == unflushed.end();
      // A missing file is reported as such and not as flushed. A file that does not exist is not
      // among the unflushed ones either, so asking only about flushing would let a file that was
      // never copied pass.
      seen.push_back(fmt::format("{} renamed, {}: {}", from == staging ? "staging" : "live",
                                 display(file.filename()),
                                 !there    ? "missing"
                                 : flushed ? "flushed"
                                           : "NOT FLUSHED"));
    }
  };
  Machine machine = till.machine_over(ops);
  RunContext ctx{till.roots, till.opts, machine};
  auto report = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2].action, "updated");
  // Two renames with three files each make six lines. The running release goes first, and the
  // staged files are already on the disk at that point: a power loss between the renames finds
  // both folders whole, one as ".old" and one in staging.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "live renamed, today.log: flushed", "live renamed, pos.db: flushed",
                "live renamed, __init__.py: flushed", "staging renamed, today.log: flushed",
                "staging renamed, pos.db: flushed", "staging renamed, __init__.py: flushed"}));
  EXPECT_EQ(till.files.get(live(till, "startup") / "pos.db"), "sales of the day");
}

TEST(InstallApps, AFailedSwapPutsThePreviousReleaseBack) {
  struct Case {
    const char* what;
    bool previous;
    std::function<void(Till&)> fault;
    std::string error;  // "{live}" stands for the live folder
  };
  // Once the release is live nothing is run in it; what can still fail is its access rules.
  const Case cases[] = {
      {"the access rules cannot be reset on a first install", false,
       [](Till& t) { t.platform.fail("inherit", "icacls: denied"); }, "icacls: denied"},
      {"the access rules cannot be reset on an update", true,
       [](Till& t) { t.platform.fail("inherit", "icacls: denied"); },
       "icacls: denied; the previous {live} is back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    if (c.previous) installed(till, "startup", "startup", "1.3.0");
    c.fault(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const Entry& pos = report->components[2];
    std::string error = c.error;
    // One replacement is enough, as no error here names the live folder more than once. The folder
    // is known only when the till exists, which is why the table holds a marker.
    if (auto at = error.find("{live}"); at != std::string::npos) {
      error.replace(at, 6, display(live(till, "startup")));
    }
    EXPECT_EQ(pos.action, "failed");
    EXPECT_EQ(pos.error, error);
    // The new release waits in staging; the previous one (if any) is live again.
    EXPECT_EQ(till.tree(till.roots.staging("startup")), POS_FILES);
    EXPECT_EQ(till.tree(live(till, "startup")),
              c.previous ? std::vector<std::string>{"pyproject.toml=[project]\n"}
                         : std::vector<std::string>{});
    EXPECT_FALSE(till.exists(old(till, "startup")));
    // The record is written only after the whole installation has succeeded, so it still names the
    // version that is live again: 1.3.0, or none on a first install.
    EXPECT_EQ(till.recorded("startup"),
              c.previous ? std::optional<std::string>("1.3.0") : std::nullopt);
    // The programs were stopped: the reboot is still due.
    EXPECT_EQ(till.platform.log("kill"), SIX_KILLS);
    EXPECT_EQ(report->launchers, "stopped: startup or bridge replaced");
    EXPECT_EQ(till.platform.log("schedule_reboot"), std::vector<std::string>{"schedule_reboot 20"});
    EXPECT_FALSE(report->ok);
  }
}

TEST(InstallApps, APutBackThatFailsSaysWhereThePreviousReleaseIs) {
  struct Case {
    const char* what;
    bool rules_fail;
    std::function<fs::path(const Till&)> rename_fails;  // the renames from this path fail
    std::string error;  // "{live}" and "{old}" stand for the folders
    std::vector<std::string> live_files;
    std::vector<std::string> old_files;
  };
  const std::vector<std::string> previous{"pyproject.toml=[project]\n"};
  // In the first case the running release is already ".old" when the second rename fails, and is
  // renamed back. In the second the new release is live when the rules fail; it goes back to
  // staging, but ".old" cannot be renamed, so no release is live at the end and the error must say
  // where the previous one is.
  const Case cases[] = {
      {"the new release cannot be renamed into place",
       false,
       [](const Till& t) { return t.roots.staging("startup"); },
       "{live}: injected fault; the previous {live} is back",
       previous,
       {}},
      {"the access rules fail and the previous release cannot be renamed back",
       true,
       [](const Till& t) { return old(t, "startup"); },
       "icacls: denied; putting the previous one back failed too (injected fault), it is at {old}",
       {},
       previous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    installed(till, "startup", "startup", "1.3.0");
    if (c.rules_fail) till.platform.fail("inherit", "icacls: denied");
    files::FaultyFileOps faulty(till.files);
    // The fault goes by the path a rename starts from. With ".old" as that path, the swap's own
    // rename of the running release to ".old" still works, and just the way back fails.
    faulty.fail(files::FaultyFileOps::Op::Rename, c.rename_fails(till));
    Machine machine = till.machine_over(faulty);
    RunContext ctx{till.roots, till.opts, machine};
    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    std::string error = c.error;
    for (auto [key, path] : {std::pair{std::string("{live}"), live(till, "startup")},
                             std::pair{std::string("{old}"), old(till, "startup")}}) {
      // The inner loop is needed because the first case names the live folder twice, once for the
      // failed rename and once for the release that is back. It ends because the path put in does
      // not itself hold the marker.
      for (auto at = error.find(key); at != std::string::npos; at = error.find(key)) {
        error.replace(at, key.size(), display(path));
      }
    }
    EXPECT_EQ(report->components[2].error, error);
    EXPECT_EQ(till.tree(live(till, "startup")), c.live_files);
    EXPECT_EQ(till.tree(old(till, "startup")), c.old_files);
    EXPECT_EQ(till.tree(till.roots.staging("startup")), POS_FILES);
    // The record keeps 1.3.0 in both cases, even in the one that leaves no live folder. A later
    // run must therefore look at the folders as well as at the record, as the next test shows.
    EXPECT_EQ(till.recorded("startup"), "1.3.0");
  }
}

TEST(InstallApps, AReleaseLeftOnlyAsOldIsMadeLiveAgainAndCarriedOver) {
  // A run killed between its two renames (or a put-back that failed) left no live folder and
  // the running release in ".old" alone: its user files must reach the new release, and the
  // folder itself stays as the kept previous release. A release it can tell is the till's
  // (one with its pyproject.toml) is updated from the recorded version, the chosen one too.
  const struct {
    const char* what;
    std::optional<std::string> recorded;  // and ".old" holds a release
    std::optional<std::string> before;
    std::string action;
  } cases[] = {
      {"user files alone", {}, {}, "installed"},
      {"an older release", "1.3.0", "1.3.0", "updated"},
      {"the chosen release itself", "1.4.0", "1.4.0", "updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    std::vector<std::string> kept{"pos.db=the only copy"};
    if (c.recorded) {
      installed(till, "startup", "startup", *c.recorded);
      // Builds the state a run leaves when it is killed between its two renames: the record is
      // there, the release is whole, but it has the name ".old" and the live folder is gone.
      ASSERT_TRUE(till.files.rename(live(till, "startup"), old(till, "startup")));
      kept.push_back("pyproject.toml=[project]\n");
    }
    till.put(old(till, "startup") / "pos.db", "the only copy");
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[2].action, c.action);
    EXPECT_EQ(report->components[2].before, c.before);
    std::vector<std::string> want = POS_FILES;
    want.push_back("pos.db=the only copy");
    std::ranges::sort(want);
    EXPECT_EQ(till.tree(live(till, "startup")), want);
    // The only copy of the sales file ends up in both folders. ".old" must come through unchanged:
    // the usual step of clearing it to make room would here delete the one release the till has.
    EXPECT_EQ(till.tree(old(till, "startup")), kept);
    EXPECT_EQ(till.recorded("startup"), "1.4.0");
  }
}

TEST(InstallApps, ASwapThatFailsBeforeTheNewReleaseIsLiveKeepsTheRunningOne) {
  // The running release keeps the day's files whatever step fails: carrying them over, making
  // room for ".old", or renaming the running release to it.
  const struct {
    const char* what;
    files::FaultyFileOps::Op op;
    std::function<fs::path(const Till&)> path;
    std::string error;  // "{path}" stands for the path of the fault
    std::vector<std::string> old_files;
  } cases[] = {
      {"a file cannot be carried over",
       files::FaultyFileOps::Op::Copy,
       [](const Till& t) { return live(t, "startup") / "pos.db"; },
       "{path}: injected fault",
       {"pyproject.toml=[project]\n"}},
      {"the release cannot be flushed to the disk",
       files::FaultyFileOps::Op::Flush,
       [](const Till& t) { return t.roots.staging("startup"); },
       "{path}: injected fault",
       {"pyproject.toml=[project]\n"}},
      {"the last \".old\" can be neither deleted nor set aside",
       files::FaultyFileOps::Op::Rename,
       [](const Till& t) { return old(t, "startup"); },
       "{path}: injected fault",
       {"pyproject.toml=[project]\n"}},
      {"the running release cannot be renamed to \".old\"",
       files::FaultyFileOps::Op::Rename,
       [](const Till& t) { return live(t, "startup"); },
       "{path}: injected fault",
       {"pyproject.toml=[project]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    installed(till, "startup", "startup", "1.3.0");
    till.put(live(till, "startup") / "pos.db", "sales of the day");
    // The release before the running one, kept from the last update.
    till.put(old(till, "startup") / "pyproject.toml", "[project]\n");
    files::FaultyFileOps faulty(till.files);
    faulty.fail(c.op, c.path(till));
    // This second fault is present in every case, so an existing ".old" can never be deleted and
    // has to be renamed out of the way. In the last case that works and the error is the later
    // rename's, which shows that a failed deletion alone does not fail the application.
    faulty.fail(files::FaultyFileOps::Op::RemoveTree, old(till, "startup"));
    Machine machine = till.machine_over(faulty);
    RunContext ctx{till.roots, till.opts, machine};
    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    std::string error = c.error;
    error.replace(error.find("{path}"), 6, display(c.path(till)));
    EXPECT_EQ(report->components[2].action, "failed");
    EXPECT_EQ(report->components[2].error, error);
    // The whole former content, with pos.db, is still live: carrying over copies and does not
    // move, so a failure halfway through leaves the running release complete.
    EXPECT_EQ(till.tree(live(till, "startup")),
              (std::vector<std::string>{"pos.db=sales of the day", "pyproject.toml=[project]\n"}));
    EXPECT_EQ(till.recorded("startup"), "1.3.0");
    EXPECT_FALSE(report->ok);
  }
}

TEST(InstallApps, OneApplicationFailingLeavesTheOtherInstalled) {
  Till till;
  publish_pos(till);
  publish_bridge(till);
  installed(till, "startup", "startup", "1.3.0");
  till.mkdir(till.roots.scale_dir);
  const std::string bridge = display(till.roots.staging("scale_bridge"));
  // Both applications run the same uv sub-commands, so the bridge's sync is told apart by its
  // staging folder, which is passed as the --project argument.
  till.platform.on_run = [bridge](const platform::Cmd& cmd) -> Result<platform::Output> {
    if (cmd.args[0] == "sync" && std::ranges::find(cmd.args, bridge) != cmd.args.end()) {
      return platform::Output{"", "error: no wheel for this platform\n", 1};
    }
    return platform::Output{"", "", 0};
  };
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2].action, "updated");
  EXPECT_EQ(report->components[3].action, "failed");
  // Exit status 1 with one line of output: the report keeps the line as it is after "uv sync: exit
  // 1: ".
  EXPECT_EQ(report->components[3].error, "uv sync: exit 1: error: no wheel for this platform");
  EXPECT_EQ(till.tree(live(till, "startup")), POS_FILES);
  EXPECT_FALSE(till.exists(live(till, "scale_bridge")));
  EXPECT_EQ(till.recorded("startup"), "1.4.0");
  EXPECT_EQ(till.recorded("bridge"), std::nullopt);
  // The reboot depends on the programs having been stopped, not on the run as a whole going well.
  // One application was swapped in, so the till must restart although the report is not ok.
  EXPECT_EQ(report->reboot, "scheduled in 20s");
  EXPECT_FALSE(report->ok);
}

TEST(InstallApps, TheScaleDataFolderFailingLeavesTheBridgeLiveButUnrecorded) {
  Till till;
  publish_bridge(till);
  till.mkdir(till.roots.scale_dir);
  const fs::path data = till.roots.users / "wintec" / "scale_data";
  files::FaultyFileOps faulty(till.files);
  // The data folder is made in the bridge's finishing step, after the swap. The fault therefore
  // strikes when the new release is already live, and that is too late for the swap's way back.
  faulty.fail(files::FaultyFileOps::Op::CreateDirectories, data, "access denied");
  Machine machine = till.machine_over(faulty);
  RunContext ctx{till.roots, till.opts, machine};
  auto report = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[3].action, "failed");
  EXPECT_EQ(report->components[3].error, display(data) + ": access denied");
  // The bridge stays live and is not rolled back, but goes unrecorded. A later run then finds it
  // in place with an unknown version and installs it again, finishing step included.
  EXPECT_TRUE(till.files.is_file(live(till, "scale_bridge") / "bridge.py"));
  EXPECT_EQ(till.recorded("bridge"), std::nullopt);
}

TEST(InstallApps, ShopHoursThatBeginWhenTheAppsAreReadyDeferBoth) {
  Till till;
  publish_pos(till);
  installed(till, "startup", "startup", "1.3.0");
  till.platform.hour = 7;
  // The second payment question is the applications' guard's; the hours are asked right after.
  till.answer = [&till](const SocketAddr&) {
    // The question being answered is already counted in `asked`, so a size above 1 means the
    // second one. The hour goes from 7, when work is allowed, to 8, when it is not, and the guard
    // reads it straight afterwards.
    if (till.asked.size() > 1) till.platform.hour = 8;
    return Result<Answer>(Answer{});
  };
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2].action, "failed");
  ASSERT_TRUE(report->components[2].error);
  EXPECT_TRUE(report->components[2].error->starts_with(
      "deferred, nothing changed: it is 08:00-08:59 local time, within business hours"))
      << *report->components[2].error;
  EXPECT_TRUE(till.platform.log("kill").empty());
  // A deferred release is thrown away although it was built without error. Together with the empty
  // kill log this makes "nothing changed" in the message true for the till.
  EXPECT_FALSE(till.exists(till.roots.staging("startup")));
  EXPECT_EQ(till.tree(live(till, "startup")),
            std::vector<std::string>{"pyproject.toml=[project]\n"});
  EXPECT_EQ(report->reboot, "not needed");
}

TEST(InstallApps, APreparationThatFailsLeavesNoStagingAndStopsNothing) {
  struct Case {
    const char* what;
    std::function<void(Till&)> setup;
    std::string error_start;  // "{archive}" stands for the cached archive
  };
  // Each case breaks a different step before the swap: locking down the Python folder, unpacking,
  // reading the release's own files, making the environment, the sync. The outcome is the same for
  // all of them, so the checks below are shared and the table holds just the start of the error.
  const Case cases[] = {
      {"the environment cannot be made", [](Till& t) { uv_fails(t, "venv", ""); },
       "uv venv: exit 2: Resolved 3 packages | error: venv failed"},
      {"the dependencies cannot be installed", [](Till& t) { uv_fails(t, "sync", "--project"); },
       "uv sync: exit 2: Resolved 3 packages | error: sync failed"},
      {"the Python folder cannot be locked down",
       [](Till& t) { t.platform.fail("lock_down", "icacls: denied"); }, "icacls: denied"},
      {"the Python folder is a link",
       [](Till& t) { t.files.link(t.roots.python_dir(), t.root / "elsewhere"); },
       "{python} is a link; refusing to use it"},
      {"the archive is damaged",
       [](Till& t) { t.release("startup", t.publish_file("pos-1.4.0.zip", "not a zip", "1.4.0")); },
       "{archive}: "},
      // uv's own message (crates/uv/src/commands/project/mod.rs, 0.7.9 and 0.12.5) reaches the
      // report.
      {"its lock does not match its pyproject.toml",
       [](Till& t) {
         t.release("startup",
                   t.publish_file("pos-1.4.0.zip", pos_zip_with({{"uv.lock", "x"}}), "1.4.0"));
         // Fails only when --locked is given. The test passes just if the engine adds that flag
         // for a release that brings a uv.lock; without the flag this uv would succeed and the
         // application would be installed.
         t.platform.on_run = [](const platform::Cmd& cmd) -> Result<platform::Output> {
           if (cmd.args[0] != "sync" || std::ranges::find(cmd.args, "--locked") == cmd.args.end()) {
             return platform::Output{"", "", 0};
           }
           return platform::Output{"",
                                   "Resolved 3 packages in 2ms\nerror: The lockfile at `uv.lock` "
                                   "needs to be updated, but `--locked` was provided. To update "
                                   "the lockfile, run `uv lock`.\n",
                                   2};
         };
       },
       "uv sync: exit 2: Resolved 3 packages in 2ms | error: The lockfile at `uv.lock` needs to be "
       "updated, but `--locked` was provided. To update the lockfile, run `uv lock`."},
      {"its .python-version names a program",
       [](Till& t) {
         // The file's content is handed to uv as the Python to use, so a path to a program must
         // not get through. The error quotes the value with its backslashes doubled and without
         // the line break at the end of the file.
         t.release("startup",
                   t.publish_file("pos-1.4.0.zip",
                                  pos_zip_with({{".python-version", "..\\tools\\python.exe\n"}}),
                                  "1.4.0"));
       },
       ".python-version: \"..\\\\tools\\\\python.exe\" is not a Python version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_pos(till);
    installed(till, "startup", "startup", "1.3.0");
    // The setup runs after publish_pos(), so a case that publishes its own archive under the same
    // name and version replaces the usual one.
    c.setup(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const Entry& pos = report->components[2];
    std::string start = c.error_start;
    if (start == "{archive}: ") {
      start = display(till.roots.cache("startup", "1.4.0") / "pos-1.4.0.zip") + ": ";
    }
    if (start.starts_with("{python}")) start.replace(0, 8, display(till.roots.python_dir()));
    EXPECT_EQ(pos.action, "failed");
    ASSERT_TRUE(pos.error);
    // Only the start is compared, because what follows the archive's path is the zip reader's own
    // wording, which this test does not fix.
    EXPECT_TRUE(pos.error->starts_with(start)) << *pos.error;
    EXPECT_FALSE(till.exists(till.roots.staging("startup")));
    EXPECT_EQ(till.tree(live(till, "startup")),
              std::vector<std::string>{"pyproject.toml=[project]\n"});
    EXPECT_TRUE(till.platform.log("kill").empty());
    EXPECT_EQ(report->launchers, "untouched");
    EXPECT_EQ(report->reboot, "not needed");
  }
}

TEST(InstallApps, APaymentInFlightWhenTheAppsAreReadyDefersBoth) {
  Till till;
  publish_pos(till);
  publish_bridge(till);
  till.mkdir(till.roots.scale_dir);
  // Idle before the first installer; a card payment has begun by the time the apps are built.
  till.answer = [&till](const SocketAddr&) {
    // The first question is asked before the first installer and is answered Idle; from the second
    // on a sale is in flight. The count already includes the question being answered.
    return Result<Answer>(till.asked.size() > 1
                              ? Answer{Answer::Kind::InFlight, {"sale 7 on kasse1"}}
                              : Answer{Answer::Kind::Idle, {}});
  };
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(report->components[i].action, "failed");
    EXPECT_EQ(report->components[i].error,
              "deferred, nothing changed: payment in flight: sale 7 on kasse1");
  }
  // Two questions in all: one before the first installer and one for both applications together.
  // Were each application asked about on its own, a payment ending in between could let one
  // through and defer the other. No third question follows, as there is no reboot to guard.
  EXPECT_EQ(till.asked.size(), 2u);
  EXPECT_TRUE(till.platform.log("kill").empty());
  EXPECT_TRUE(till.platform.log("inherit").empty());
  EXPECT_FALSE(till.exists(till.roots.staging("startup")));
  EXPECT_FALSE(till.exists(till.roots.staging("scale_bridge")));
  EXPECT_FALSE(till.exists(live(till, "startup")));
  EXPECT_FALSE(till.exists(live(till, "scale_bridge")));
  EXPECT_FALSE(report->needs_reboot);
  EXPECT_EQ(report->launchers, "untouched");
  EXPECT_EQ(report->reboot, "not needed");
}

TEST(InstallApps, OnlyTheBridgeToUpdateStillStopsThePosPrograms) {
  Till till;
  publish_pos(till);
  publish_bridge(till);
  installed(till, "startup", "startup", "1.4.0");
  installed(till, "scale_bridge", "bridge", "0.8.0");
  till.mkdir(till.roots.scale_dir);
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  // The unchanged application has no note about missing registers, though none is configured: its
  // finishing step runs only after a swap of its own.
  EXPECT_EQ(report->components[2], (Entry{"startup", "1.4.0", "1.4.0", "unchanged", {}, {}}));
  // No setup note here, because this bridge was live and recorded before: it counts as already set
  // up. The data folder is made all the same, as the check further down shows.
  EXPECT_EQ(report->components[3], (Entry{"bridge", "0.8.0", "0.9.0", "updated", {}, {}}));
  EXPECT_EQ(till.platform.log("kill"), SIX_KILLS);
  EXPECT_EQ(report->launchers, "stopped: startup or bridge replaced");
  EXPECT_TRUE(till.platform.log("shortcut").empty());
  EXPECT_TRUE(till.files.is_folder(till.roots.users / "wintec" / "scale_data"));
  EXPECT_EQ(till.tree(live(till, "startup")),
            std::vector<std::string>{"pyproject.toml=[project]\n"});
  EXPECT_EQ(till.recorded("bridge"), "0.9.0");
}

TEST(InstallApps, ANewBridgeOnATillWithAScaleGetsTheSetupNote) {
  // A bridge in place but never recorded (a run ended after the swap, before its record) has
  // not been set up by kestrun either.
  const struct {
    const char* what;
    bool in_place;
    std::optional<std::string> before;
    std::string action;
  } cases[] = {
      {"a first install", false, {}, "installed"},
      {"in place but not recorded", true, "unknown", "updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    publish_bridge(till);
    till.mkdir(till.roots.scale_dir);
    // Makes the folder without a record, which the report shows as version "unknown" before and
    // the action "updated". The setup note still has to come: what decides is the missing record,
    // not the missing folder.
    if (c.in_place) till.make_app("scale_bridge");
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const std::string folder = display(live(till, "scale_bridge"));
    EXPECT_EQ(report->components[3],
              (Entry{"bridge",
                     c.before,
                     "0.9.0",
                     c.action,
                     {"new bridge, no shortcut yet. Fill in vendor and display positions, then as "
                      "wintec: cd /d " +
                      folder + " && \"" + display(till.roots.uv()) +
                      "\" run --no-sync --offline --no-config scale-bridge windows-setup "
                      "--autostart --working-dir D:\\adoc "
                      "--bind 0.0.0.0:5055 --vendor-id 1 --vendor-name Orvel --data-dir "
                      "../scale_data --operator-top 10"},
                     {}}));
    EXPECT_TRUE(till.files.is_folder(till.roots.users / "wintec" / "scale_data"));
    EXPECT_EQ(till.recorded("bridge"), "0.9.0");
  }
}

TEST(InstallApps, AFailedFinishingStepLeavesTheReleaseLiveButUnrecorded) {
  Till till;
  publish_pos(till);
  installed(till, "startup", "startup", "1.3.0");
  till.put(kassen_dir(till) / "Kasse 1.toml", "");
  // The shortcuts are made after the swap and after the access rules are set, so this failure
  // finds the new release live. Unlike a failure of the access rules, it does not bring the
  // previous one back.
  till.platform.fail("shortcut", "shortcut D: boom");
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2],
            (Entry{"startup", "1.3.0", "1.4.0", "failed", {}, "shortcut D: boom"}));
  EXPECT_EQ(till.tree(live(till, "startup")), POS_FILES);
  // The record stays at 1.3.0 while 1.4.0 is live. That is deliberate bookkeeping: a version is
  // recorded only when its finishing step is done too, so the missing shortcuts are not forgotten.
  EXPECT_EQ(till.recorded("startup"), "1.3.0");
}

// A release whose check failed is remembered in the deploy folder and not built again (nor the
// till's programs stopped for it) until --retry or another release of the manifest's; an install
// that then succeeds forgets it.
TEST(InstallApps, AReleaseThatFailedItsCheckIsNotTriedAgainUntilItChangesOrIsRetried) {
  Till till;
  publish_pos(till);
  // The check is a command run through uv in the staging folder, so it tries the built release
  // before any program on the till is stopped.
  till.manifest.components["startup"].current.check = {"pos", "--help"};
  installed(till, "startup", "startup", "1.3.0");
  till.put(kassen_dir(till) / "Kasse 1.toml", "");
  till.opts.only = std::vector<std::string>{"startup"};
  bool check_passes = false;
  // Captures by reference, so that setting check_passes later changes the answer of the same
  // handler. The sub-command "run" is the check; venv and sync succeed throughout, which keeps the
  // failure to the check alone.
  till.platform.on_run = [&](const platform::Cmd& cmd) -> Result<platform::Output> {
    if (cmd.args[0] == "run" && !check_passes) return platform::Output{"", "no module pos\n", 1};
    return platform::Output{"", "", 0};
  };
  // A fixed clock makes the remembered time exact: the same number of seconds is expected in the
  // stored record, and in the note it is written out as a UTC time.
  till.clock.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const fs::path remembered = till.roots.failed_checks_file();
  auto builds = [&] { return till.platform.commands.size(); };

  auto first = till.go();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->components[0].action, "failed");
  EXPECT_EQ(first->components[0].error, "check failed: exit status 1: no module pos");
  auto failed = state::load_failed_checks(till.files, remembered);
  ASSERT_TRUE(failed) << failed.error();
  // The digest is stored beside the version, which is how a changed archive under the same version
  // number is told apart. The reason is kept without the "check failed: " that the entry's error
  // puts before it.
  EXPECT_EQ(*failed, (state::FailedChecks{{"startup",
                                           {"1.4.0", sha_of(pos_zip()), 1'800'000'000,
                                            "exit status 1: no module pos"}}}));

  const std::string note =
      "startup 1.4.0 failed its check here on 2027-01-15T08:00:00Z: exit status 1: no module pos; "
      "--retry startup to try it again";
  // The remembered failure must hold for a dry run as well, or the dry run would announce an
  // update that the real one then leaves out.
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    till.opts.dry_run = dry;
    const std::size_t before = builds();
    auto again = till.go();
    ASSERT_TRUE(again) << again.error().message;
    // The version after is 1.3.0, since nothing is going to be installed, and the run counts as
    // ok: skipping a release already known to fail is the expected result and not a new failure.
    EXPECT_EQ(again->components[0], (Entry{"startup", "1.3.0", "1.3.0", "unchanged", {note}, {}}));
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(builds(), before);
    EXPECT_EQ(again->launchers, "untouched");
    EXPECT_EQ(again->reboot, "not needed");
  }
  till.opts.dry_run = false;
  EXPECT_TRUE(till.platform.log("kill").empty());

  // --retry builds it again; failing again keeps it remembered.
  till.opts.retry = {"startup"};
  const std::size_t before_retry = builds();
  auto retried = till.go();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->components[0].action, "failed");
  // New uv runs show that the release was really built again and that the failure is not simply
  // the remembered one repeated.
  EXPECT_GT(builds(), before_retry);
  EXPECT_TRUE(till.exists(remembered));
  till.opts.retry.clear();

  // Another digest of the same version is another release: it is tried, and once it installs
  // the failure is forgotten.
  const std::string fixed = pos_zip_with({{"fixed.txt", "1"}});
  till.release("startup", till.publish_file("pos-1.4.0.zip", fixed, "1.4.0"));
  // Publishing the release anew replaces the component's manifest entry, so the check has to be
  // set again. Without it the release would install untested, and the test would no longer show
  // that a passing check clears the memory.
  till.manifest.components["startup"].current.check = {"pos", "--help"};
  check_passes = true;
  auto changed = till.go();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->components[0].action, "updated") << changed->components[0].error.value_or("");
  // The file itself goes once its last failure is forgotten; no empty one is left in the deploy
  // folder.
  EXPECT_FALSE(till.exists(remembered));
}

// A release's uv.lock, uv.toml and .python-version reach each of its uv runs, the check's
// included: the sync installs what is locked, uv reads the release's settings file alone and
// takes the release's Python (apps/uv_test.cpp holds each against uv's definitions).
TEST(InstallApps, TheReleasesOwnUvFilesReachEachOfItsUvRuns) {
  Till till;
  till.release("startup", till.publish_file("pos-1.4.0.zip",
                                            pos_zip_with({{"uv.lock", "version = 1\n"},
                                                          {"uv.toml", "index-url = \"x\"\n"},
                                                          {".python-version", "3.12\n"}}),
                                            "1.4.0"));
  till.manifest.components["startup"].current.check = {"pos", "--help"};
  till.make_uvw();
  till.put(kassen_dir(till) / "Kasse 1.toml", "");
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components[2].action, "installed");
  const fs::path staging = till.roots.staging("startup");
  // Three runs: making the environment, the sync, and the check. The loop below holds all of them
  // to the same folder and environment, so that the check cannot pass under a different Python or
  // different settings from those the release was built with.
  ASSERT_EQ(till.platform.commands.size(), 3u);
  EXPECT_EQ(till.platform.commands[0].args,
            (std::vector<std::string>{"venv", "--relocatable", ".venv"}));
  EXPECT_EQ(till.platform.commands[1].args,
            (std::vector<std::string>{"sync", "--no-editable", "--locked", "--project",
                                      display(staging)}));
  EXPECT_EQ(till.platform.commands[2].args,
            (std::vector<std::string>{"run", "--offline", "--no-sync", "pos", "--help"}));
  auto env = apps::uv_env(till.roots);
  // Added after the fixed variables, in this order, as the comparison is by position. The settings
  // file is named by its full path in staging, and the version comes from ".python-version"
  // without its line break: "3.12\n" becomes "3.12".
  env.insert(env.end(), {{"UV_CONFIG_FILE", display(staging / "uv.toml")}, {"UV_PYTHON", "3.12"}});
  for (const platform::Cmd& cmd : till.platform.commands) {
    EXPECT_EQ(cmd.env, env) << cmd.args[0];
    EXPECT_EQ(cmd.cwd, staging) << cmd.args[0];
  }
  // The shortcuts start the release as it was built, not syncing it.
  ASSERT_EQ(till.platform.log("shortcut").size(), 2u);
  for (const std::string& line : till.platform.log("shortcut")) {
    EXPECT_NE(line.find(" run --no-sync --offline --no-config --project "), std::string::npos)
        << line;
  }
}

// uv before 0.7.9 has no uvw.exe: a shortcut to it would start nothing, so none is written and
// the release fails naming the program and the first uv that has it, before it is built, so
// that the running release stays as it was. Without a configuration to link there is no
// shortcut to make, and no failure.
TEST(PosShortcuts, NoneIsWrittenToAMissingUvw) {
  struct Case {
    const char* what;
    std::function<void(Till&)> make;
    bool config;
  };
  // The folder case shows that the name being there is not enough: uvw.exe has to be a file. The
  // last case has neither program nor register, and there the missing program must not matter.
  const Case cases[] = {
      {"no uvw.exe", [](Till&) {}, true},
      {"a folder in its place", [](Till& t) { t.mkdir(t.roots.uv().parent_path() / "uvw.exe"); },
       true},
      {"no configuration either", [](Till&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    // Published directly and not through publish_pos(), which would also create the uvw.exe this
    // test needs to be missing.
    till.release("startup", till.publish_file("pos-1.4.0.zip", pos_zip(), "1.4.0"));
    installed(till, "startup", "startup", "1.3.0");
    till.put(till.roots.uv(), "uv 0.7.8");
    if (c.config) till.put(kassen_dir(till) / "Kasse 1.toml", "");
    c.make(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const Entry& pos = report->components[2];
    EXPECT_TRUE(till.platform.log("shortcut").empty());
    // Not even the folders for the shortcuts are made, so a refused release leaves no trace in the
    // user's profile.
    EXPECT_FALSE(till.exists(till.roots.desktop()));
    EXPECT_FALSE(till.exists(till.roots.startup_folder()));
    if (c.config) {
      // Nothing was built, stopped or swapped.
      EXPECT_EQ(till.tree(live(till, "startup")),
                (std::vector<std::string>{"pyproject.toml=[project]\n"}));
      EXPECT_TRUE(till.platform.log("kill").empty());
      EXPECT_EQ(pos,
                (Entry{"startup",
                       "1.3.0",
                       "1.4.0",
                       "failed",
                       {},
                       "no shortcut made: " + display(till.roots.uv().parent_path() / "uvw.exe") +
                           " is missing; the POS shortcuts start it, and uv's Windows "
                           "archives hold uvw.exe from uv 0.7.9 on"}));
      EXPECT_EQ(till.recorded("startup"), "1.3.0");
    } else {
      EXPECT_EQ(till.tree(live(till, "startup")), POS_FILES);
      EXPECT_EQ(pos.action, "updated");
      EXPECT_EQ(till.recorded("startup"), "1.4.0");
    }
  }
}

TEST(PosShortcuts, NoShortcutIsWrittenThroughALink) {
  struct Case {
    const char* what;
    std::function<fs::path(Till&)> plant;  // makes the link, returns its path
    // Shows the order of work. The Desktop shortcut is written before the Startup folder is looked
    // at, so a link in the latter is refused with one shortcut already made. In the other cases
    // the link is met before the first write.
    std::vector<std::string> written;      // the shortcuts written before the refusal
  };
  const Case cases[] = {
      {"the till user's profile",
       [](Till& t) {
         const fs::path at = t.roots.users / "wintec";
         t.files.link(at, t.root / "elsewhere");
         return at;
       },
       {}},
      {"the Desktop",
       [](Till& t) {
         t.files.link(t.roots.desktop(), t.root / "elsewhere");
         return t.roots.desktop();
       },
       {}},
      {"the Startup folder",
       [](Till& t) {
         t.files.link(t.roots.startup_folder(), t.root / "elsewhere");
         return t.roots.startup_folder();
       },
       {"Desktop"}},
      {"the shortcut on the Desktop",
       [](Till& t) {
         const fs::path at = t.roots.desktop() / "Kasse 1.lnk";
         t.files.link(at, t.root / "elsewhere.lnk");
         return at;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.make_uvw();
    till.opts.pos_name = "Kasse 1";
    const fs::path link = c.plant(till);
    // The register's configuration, where the profile (linked or not) leads.
    if (link == till.roots.users / "wintec") {
      till.put(till.root / "elsewhere" / "pos_config" / "kassen" / "Kasse 1.toml", "");
    } else {
      till.put(kassen_dir(till) / "Kasse 1.toml", "");
    }
    std::vector<std::string> notes;
    // Called directly and not through a whole run, so the result is that of this step alone: the
    // engine's own checks cannot refuse the link earlier.
    auto done = pos_shortcuts(till.ctx, live(till, "startup"), notes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), display(link) + " is a link; refusing to use it");
    EXPECT_TRUE(notes.empty());
    std::vector<std::string> written;
    for (const std::string& call : till.platform.log("shortcut")) {
      EXPECT_TRUE(call.starts_with("shortcut " + display(till.roots.desktop() / "Kasse 1.lnk")))
          << call;
      written.emplace_back("Desktop");
    }
    EXPECT_EQ(written, c.written);
    // A folder appearing under the target would mean that the folders for the shortcuts had been
    // created through the link before it was noticed. AppData is checked because the Startup
    // folder lies below it in a Windows profile.
    EXPECT_FALSE(till.files.is_folder(till.root / "elsewhere" / "Desktop"));
    EXPECT_FALSE(till.files.is_folder(till.root / "elsewhere" / "AppData"));
  }
}

// A --pos-name of no register there fails, before the build as at the shortcuts, naming the
// registers there are: a shortcut to it would start nothing the till can run.
TEST(PosShortcuts, ARegisterThatDoesNotExistFailsNamingTheOnesThatDo) {
  for (bool any : {true, false}) {
    SCOPED_TRACE(any ? "two registers there" : "none there");
    Till till;
    till.make_uvw();
    if (any) {
      till.put(kassen_dir(till) / "b.toml", "");
      till.put(kassen_dir(till) / "Kasse 1.toml", "");
    }
    till.opts.pos_name = "Theke";
    // The registers are listed in byte order, so "Kasse 1" comes before "b" although it was
    // written second: capitals sort before small letters. With none there, the message says
    // instead what kind of file is expected in the folder.
    const std::string want =
        any ? "--pos-name \"Theke\": no such register; the registers in " +
                  display(kassen_dir(till)) + ": Kasse 1, b"
            : "--pos-name \"Theke\": no such register: " + display(kassen_dir(till)) +
                  " holds no config (<NAME>.toml)";
    // The same wrong name is given to the check made before the build and to the step that writes
    // the shortcuts. Both must refuse with the same words, the first so that nothing is built in
    // vain, the second because it does not rely on the first having run.
    auto checked = pos_launcher_if_linked(till.ctx);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), want);
    std::vector<std::string> notes;
    auto done = pos_shortcuts(till.ctx, live(till, "startup"), notes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), want);
    EXPECT_TRUE(till.platform.log("shortcut").empty());
  }
}

TEST(PosShortcuts, ChoosesTheConfigurationAndLinksIt) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in the kassen folder, or "Desktop/..." for a shortcut
    std::optional<std::string> pos_name;
    std::string note;
    std::vector<std::string> links;  // "{folder}/{file}" where the two shortcuts go, "-" no icon
    bool icon = false;
  };
  // How the register is chosen: a name on the command line comes first, a single configuration is
  // taken by itself, and none or several lead to a note with no shortcut. In the listing "A"
  // (0x41) comes before "K" (0x4B) and "b" (0x62). A name that matches its file in another case is
  // used as it was typed.
  const Case cases[] = {
      {"one configuration, with its icon",
       {"Kasse 1.toml", "odoo_pos_Kasse_1.ico"},
       {},
       "linked Kasse 1, with autostart",
       {"Desktop/Kasse 1.lnk", "Startup/Kasse 1.lnk"},
       true},
      {"an existing shortcut spelt with _ is rewritten in place",
       {"Kasse 1.toml", "Desktop/Kasse_1.lnk"},
       {},
       "linked Kasse 1, with autostart",
       {"Desktop/Kasse_1.lnk", "Startup/Kasse 1.lnk"}},
      {"none; TOML in capitals does not count",
       {"Theke.TOML"},
       {},
       "no config in {kassen}; copy <NAME>.toml there and run kestrun again with --pos-name "
       "<NAME>",
       {}},
      {"several, listed in byte order",
       {"b.toml", "Kasse 1.toml", "A.toml"},
       {},
       "several configs (A, Kasse 1, b); name one with --pos-name, shortcuts left alone",
       {}},
      {"a name given on the command line wins",
       {"b.toml", "Kasse 1.toml", "Theke.toml"},
       "Theke",
       "linked Theke, with autostart",
       {"Desktop/Theke.lnk", "Startup/Theke.lnk"}},
      {"as Windows finds its file, whatever the case",
       {"b.toml", "Kasse 1.toml"},
       "KASSE 1",
       "linked KASSE 1, with autostart",
       {"Desktop/KASSE 1.lnk", "Startup/KASSE 1.lnk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.make_uvw();
    for (const std::string& f : c.files) {
      if (f.starts_with("Desktop/")) {
        // The "Desktop/" prefix is eight characters long, and what follows is the shortcut's file
        // name. A shortcut put there stands for one made earlier, which has to be rewritten under
        // its own spelling.
        till.put(till.roots.desktop() / f.substr(8), "");
      } else {
        till.put(kassen_dir(till) / f, "");
      }
    }
    till.opts.pos_name = c.pos_name;
    std::vector<std::string> notes;
    // Every case must succeed, also those that link nothing: leaving the shortcuts alone is
    // reported through the notes and not as an error.
    ASSERT_TRUE(pos_shortcuts(till.ctx, live(till, "startup"), notes));
    std::string note = c.note;
    if (auto at = note.find("{kassen}"); at != std::string::npos) {
      note.replace(at, 8, display(kassen_dir(till)));
    }
    EXPECT_EQ(notes, std::vector<std::string>{note});
    // The register expected in the shortcut lines. In the cases with no name given and nothing
    // linked the value is not used, because the loop below has no links to go through.
    const std::string name = c.pos_name.value_or("Kasse 1");
    const std::string app = display(till.roots.users / "wintec" / "startup");
    std::vector<std::string> want;
    for (const std::string& link : c.links) {
      // The two places are settled one by one: where the Desktop already has "Kasse_1.lnk" that
      // file is rewritten, while the Startup folder, having none, gets the usual "Kasse 1.lnk".
      const fs::path folder =
          link.starts_with("Desktop/") ? till.roots.desktop() : till.roots.startup_folder();
      const std::string icon =
          c.icon ? display(kassen_dir(till) / "odoo_pos_Kasse_1.ico") : std::string("-");
      const fs::path file = path_from_utf8(link.substr(link.find('/') + 1));
      want.push_back("shortcut " + display(folder / file) + " " +
                     display(till.roots.uv().parent_path() / "uvw.exe") +
                     " run --no-sync --offline --no-config --project \"" + app + "\" pos run \"" +
                     name + "\" " + app + " Starts the POS " + name + " " + icon + " 1");
    }
    EXPECT_EQ(till.platform.log("shortcut"), want);
    // The Startup folder is made only when a shortcut goes into it. The Desktop cannot be asked
    // the same way, since one case creates it beforehand.
    EXPECT_EQ(till.files.is_folder(till.roots.startup_folder()), !c.links.empty());
  }
}

}  // namespace
}  // namespace kestrun::deploy
