// The driver's steps on a fake machine: the order of the refusals, what each leaves behind, the
// run lock in a temporary deploy folder, and the one place that prints a run's end.
#include "main/driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/file_ops.h"
#include "lock/lock.h"
#include "manifest/accept.h"
#include "manifest/signature.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/mem_network.h"
#include "testing/signing_keys.h"
#include "testing/temp_dir.h"
#include "util/process_id.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_files::read;
using testing_files::write;

// Runs the driver against a till in a temporary folder, with real file operations but a fake
// platform and clock, and judges each run by three things: the outcome returned, the calls the
// platform logged and the files left on disk. Fixture supplies the machine and dry-run options;
// HandOverFixture adds a newer deployer to the manifest, and SignedFixture adds a trusted key and
// signature files. A test sets options, writes a manifest and then calls run(). The platform's log
// and the clock's sleeps pile up between runs, so tests that compare them after a second run clear
// them first. The last tests capture the output streams around print_outcome() and real_main().
constexpr std::string_view NOT_ELEVATED =
    "not elevated: run kestrun as the admin user (ssh admin@..., or an elevated shell)";
// The sleeps expected when a retried location fails on every try. One that fails only once leaves
// just the first wait of 2000 ms, as the network test further down shows.
const std::vector<milliseconds> TWO_WAITS = {milliseconds(2000), milliseconds(4000)};

// The version equals the running one (the tests expect 0.2.1 to be printed), so the driver finds
// nothing to hand over to and the url is not followed.
constexpr std::string_view SAME_DEPLOYER = R"({"version":"0.2.1","url":"k.exe","sha256":"00"})";

// A manifest of the right shape; `schema`, the startup component's previous releases and the
// deployer vary.
std::string manifest_text(int schema = 1, std::string_view startup_previous = "[]",
                          std::string_view deployer = SAME_DEPLOYER) {
  constexpr std::string_view ART = R"({"version":"1.0.0","url":"x.zip","sha256":"00"})";
  // Doubled braces are fmt's escape for literal ones, and single pairs take the arguments in
  // order. Only startup is spelled out, because it is the component whose previous releases vary;
  // the other three share ART.
  return fmt::format(
      R"({{"schema":{},"generated_at":"2026-12-01T10:00:00Z","deployer":{},)"
      R"("components":{{"uv":{},"gateway":{},"bridge":{},)"
      R"("startup":{{"version":"1.0.0","url":"x.zip","sha256":"00","previous":{}}}}}}})",
      schema, deployer, ART, ART, ART, startup_previous);
}

// A till in a temporary folder, an elevated fake platform and a fake clock at the real time
// (lock files are judged stale by their real last-write time against the clock).
struct Fixture {
  // Members are initialised in the order they are declared, so dir, fake, clock and network must
  // stay above machine, whose initialiser uses all four.
  TempDir dir;
  platform::FakePlatform fake;
  FakeClock clock{std::chrono::system_clock::now()};
  fetch::RealNetwork network{files::real_file_ops()};
  // No trusted keys are given, so manifests are taken unsigned and the driver skips its time
  // checks. The probe returns an empty answer without touching a network, and the roots all lie
  // below the temporary folder.
  RunSetup machine{
      {fake, files::real_file_ops(), clock, network,
       [](const SocketAddr&) { return Result<prpc::Answer>(prpc::Answer{}); }, deploy::no_status()},
      Roots{dir.path() / "Program Files", dir.path() / "ProgramData", dir.path() / "Users",
            dir.path() / "scale"}};
  Opts opts;

  // Dry runs: the engine plans and changes nothing, so what the driver did stays in view.
  Fixture() { opts.dry_run = true; }

  // A manifest file beside the till; returns its path as text.
  std::string manifest_file(std::string_view text, std::string_view name = "manifest.json") {
    // Calling this again with the same name replaces the manifest but leaves a ".sig" file beside
    // it as it was, which one of the signed tests relies on.
    fs::path file = dir.path() / name;
    write(file, text);
    return display(file);
  }
  // The maker's folder and the deploy folder locked down, as the fake recorded it.
  std::string lock_down_maker() const {
    return "lock_down " + display(machine.roots.maker_data()) + " users_read=yes below=keep";
  }
  // The platform calls of a run that got as far as asking for the lock, in the order they must
  // come. A run refused earlier logs the same calls when it locks the folders down just to write
  // its history line. Tests cut this list short or append to it, so a change in the lock-down
  // order has to be made here.
  std::vector<std::string> until_locked() const {
    return {"is_admin", lock_down_maker(),
            "lock_down " + display(machine.roots.deploy_dir()) + " users_read=no below=inherit",
            "lock_down " + display(machine.roots.python_dir()) + " users_read=yes below=inherit"};
  }
  // Whether the run got past the lock to the engine's report.
  bool reported() { return std::holds_alternative<Report>(run(opts, {}, machine)); }
  Refusal refusal() {
    Outcome outcome = run(opts, {}, machine);
    EXPECT_TRUE(std::holds_alternative<Refusal>(outcome));
    // The failed expectation above does not stop the test, so a default refusal is returned for
    // any other outcome. The caller's own comparisons then fail too, instead of std::get throwing.
    return std::holds_alternative<Refusal>(outcome) ? std::get<Refusal>(outcome) : Refusal{};
  }
};

// Builds a refusal without a reason. Comparing a whole refusal with it therefore also checks that
// the driver gave no reason, not only that status and message match.
Refusal refused(std::string message, int status = EXIT_REFUSED) {
  return Refusal{status, std::nullopt, std::move(message)};
}

// The manifest location is one that would be refused as well, so getting the elevation message
// proves that check comes first. The log and the empty sleeps show that no folder was locked down
// and no fetch was retried.
TEST(Driver, NotElevatedComesBeforeEverything) {
  Fixture f;
  f.fake.admin = false;
  f.opts.manifest = "ftp://example/deploy/manifest.json";
  // The text is a copy, as the driver's constant is private to its own source file. Rewording one
  // means rewording the other.
  EXPECT_EQ(f.refusal(), refused(std::string(NOT_ELEVATED)));
  EXPECT_EQ(f.fake.log(), std::vector<std::string>{"is_admin"});
  EXPECT_TRUE(f.clock.sleeps.empty());
}

// The fixture's dry run matters here: a dry run refused before the lock returns at once, without
// locking folders down or writing history. That is why each case expects is_admin as the only
// platform call, even where the manifest was read and then rejected.
TEST(Driver, ManifestRefusalsChangeNothing) {
  struct Case {
    std::string location;
    std::string message;  // exact, or the start of it when `prefix`
    bool prefix;
    std::vector<milliseconds> sleeps;
  };
  Fixture f;
  std::string missing = display(f.dir.path() / "nope.json");
  // The byte E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence. The "t" after
  // it cannot continue one, so decoding fails before the JSON is looked at.
  std::string latin1 = f.manifest_file("{\"schema\":1,\"generated_at\":\"\xe9t\xe9\"}", "l1.json");
  const Case cases[] = {
      {"ftp://h/m.json", "ftp://h/m.json: only https:// or a local path", false, {}},
      // A plain path is read once; a file:// location is retried like a remote one.
      {missing, missing + ": ", true, {}},
      {"file://" + missing, missing + ": ", true, TWO_WAITS},
      {f.manifest_file(R"({"schema": 1,)", "cut.json"), "manifest: ", true, {}},
      {f.manifest_file(manifest_text() + " x", "trailing.json"), "manifest: ", true, {}},
      {f.manifest_file(manifest_text(2), "schema2.json"),
       "manifest schema 2 but this deployer reads 1; publish a matching deployer",
       false,
       {}},
      {f.manifest_file(manifest_text(1, R"([{"version":"1.0.0","url":"a","sha256":"00"},)"
                                        R"({"version":"1 0","url":"b","sha256":"00"}])"),
                       "version.json"),
       "manifest: \"1 0\" is not a version",
       false,
       {}},
      {latin1, latin1 + ": stream did not contain valid UTF-8", false, {}},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so what the previous case logged has to go before this one is
    // compared.
    f.fake.calls.clear();
    f.clock.sleeps.clear();
    f.opts.manifest = c.location;
    Refusal r = f.refusal();
    EXPECT_EQ(r.status, EXIT_REFUSED) << c.location;
    EXPECT_EQ(r.reason, std::nullopt) << c.location;
    if (c.prefix) {
      EXPECT_TRUE(r.message.starts_with(c.message)) << c.location << "\n" << r.message;
    } else {
      EXPECT_EQ(r.message, c.message) << c.location;
    }
    EXPECT_EQ(f.clock.sleeps, c.sleeps) << c.location;
    EXPECT_EQ(f.fake.log(), std::vector<std::string>{"is_admin"}) << c.location;
  }
  // Checked once after the loop, since a folder made by any of the cases would still be there.
  EXPECT_FALSE(fs::exists(f.machine.roots.program_data));
}

// run() returns this refusal directly and not through the path that records history, because a
// folder that could not be locked down must not be written to.
TEST(Driver, LockDownFailureIsRefusedBeforeTheLock) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  // The folder is made beforehand so that the missing lock file at the end means the lock was not
  // tried, not merely that there was no folder to hold it.
  fs::create_directories(f.machine.roots.deploy_dir());
  f.fake.fail("lock_down", "locking down x: boom");
  EXPECT_EQ(f.refusal(), refused("locking down x: boom"));
  // The failing call is logged too, and it is the last: the deploy and Python folders are not
  // attempted after the maker's folder fails.
  EXPECT_EQ(f.fake.log(), (std::vector<std::string>{"is_admin", f.lock_down_maker()}));
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

TEST(Driver, ALinkAtTheMakersTheDeployOrThePythonFolderIsRefusedAndNeverLockedDown) {
  struct Case {
    const char* what;
    // A pointer to the Roots method that names the folder, so that each case can ask its own
    // fixture for the path; the paths differ with every temporary folder.
    fs::path (Roots::*link)() const;
    std::size_t locked;  // lock_down calls made before the refusal
  } cases[] = {
      {"maker's folder", &Roots::maker_data, 0},
      {"deploy folder", &Roots::deploy_dir, 1},
      // Refused before the lock, as the deploy folder is: uv would write through it.
      {"Python folder", &Roots::python_dir, 2},
  };
  for (const Case& c : cases) {
    // Each case needs a new till, because the link made for one case would get in the way of the
    // next.
    Fixture f;
    f.opts.manifest = f.manifest_file(manifest_text());
    const fs::path elsewhere = f.dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write(elsewhere / "kept.txt", "kept");
    const fs::path link = (f.machine.roots.*c.link)();
    fs::create_directories(link.parent_path());
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, link, ec);
    // mingw's library makes no links under Wine; the host build runs this on real links.
    if (ec) GTEST_SKIP() << "no links on this system: " << ec.message();
    EXPECT_EQ(f.refusal(), refused(display(link) + " is a link; refusing to use it")) << c.what;
    std::vector<std::string> expected = f.until_locked();
    // One entry for is_admin plus the lock-downs that succeeded before the link was met. For the
    // deploy folder that is 1 + 1 = 2 entries: is_admin and the maker's folder.
    expected.resize(1 + c.locked);
    EXPECT_EQ(f.fake.log(), expected) << c.what;
    EXPECT_EQ(read(elsewhere / "kept.txt"), "kept") << c.what;
    // The lock file would land here if the driver had gone through the link at the deploy folder.
    EXPECT_FALSE(fs::exists(elsewhere / "lock")) << c.what;
  }
}

TEST(Driver, TakesTheLockAndReleasesIt) {
  Fixture f;
  f.opts.manifest = "file://" + f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  EXPECT_TRUE(f.reported());
  // The dry run reads the hour too, to say whether a real run now would be refused.
  std::vector<std::string> expected = f.until_locked();
  expected.emplace_back("local_hour");
  EXPECT_EQ(f.fake.log(), expected);
  EXPECT_TRUE(f.clock.sleeps.empty());
  // The lock belongs to a local object in run(), so it is already released when the outcome comes
  // back.
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

// The dry run is switched off because only a real run is stopped by the hour; a dry one reports it
// and goes on. The refusal here comes from inside the lock, so the test also covers the release on
// that path.
TEST(Driver, TheEnginesRefusalIsTheRunsAndReleasesTheLock) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  f.opts.dry_run = false;
  f.fake.hour = 12;
  Refusal refusal = f.refusal();
  EXPECT_EQ(refusal.status, EXIT_GUARDED);
  EXPECT_EQ(refusal.reason, "business_hours");
  EXPECT_TRUE(refusal.message.ends_with("or pass --force); nothing touched")) << refusal.message;
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

// The history's lines as a run wrote them.
std::vector<nlohmann::json> history_of(const Fixture& f) {
  // Returns an empty list when there is no history file, so a caller's check of the count fails
  // plainly instead of the read.
  std::vector<nlohmann::json> runs;
  const fs::path file = f.machine.roots.history_file();
  if (!fs::exists(file)) return runs;
  std::string text = read(file);
  std::size_t start = 0;
  // Each turn takes the text up to the next newline and moves start just past it. For "{}\n{}\n"
  // the newlines are at 2 and 5, so start goes 0, 3, 6 and ends at the text's size. A last line
  // without its newline would leave start short of the size, which the check after the loop
  // reports.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    runs.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  EXPECT_EQ(start, text.size()) << "the last line ends in a newline";
  return runs;
}

// The lock file of a run that is alive: this test program's own pid, taken a moment ago.
std::string live_holder() {
  // The holder's time is in whole seconds. Rounding down keeps it from lying ahead of the present.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return lock::Holder{current_process_id(),
                      static_cast<std::uint64_t>(now.time_since_epoch().count()),
                      "0123456789abcdef0123456789abcdef"}
      .to_json();
}

// The steps share one till and their order matters: the runs that must write nothing come first,
// while the absence of the folder or the history file can still prove it. The two recorded
// refusals follow, one from before the lock and one from the engine under it.
TEST(Driver, EveryRunButADryOneLeavesItsLineAndOneNotElevatedNone) {
  Fixture f;
  f.opts.dry_run = false;
  f.opts.manifest = f.manifest_file(manifest_text());
  f.fake.admin = false;
  (void)f.refusal();
  EXPECT_FALSE(fs::exists(f.machine.roots.deploy_dir())) << "not elevated: nothing written";
  f.fake.admin = true;
  // A dry run writes no history, refused or not.
  f.opts.dry_run = true;
  f.opts.manifest = f.manifest_file("{", "bad.json");
  (void)f.refusal();
  EXPECT_FALSE(fs::exists(f.machine.roots.deploy_dir()));
  f.opts.manifest = f.manifest_file(manifest_text());
  // A new gateway.toml needs its terminal, in a dry run as in the real one.
  f.opts.terminal = "192.168.20.123";
  const std::vector<std::string> dry_args = {"--dry-run", "--manifest", f.opts.manifest};
  ASSERT_TRUE(std::holds_alternative<Report>(run(f.opts, dry_args, f.machine)));
  EXPECT_FALSE(fs::exists(f.machine.roots.history_file()));

  // A manifest refused before the lock: the deploy folder locked down, then the line written.
  f.opts.dry_run = false;
  // Drops the calls of the three earlier runs, so that the log compared below belongs to the
  // refused manifest alone.
  f.fake.calls.clear();
  f.opts.manifest = f.manifest_file("{", "bad.json");
  const std::vector<std::string> args = {"--zvt-password", "1234", "--manifest", f.opts.manifest};
  Outcome bad = run(f.opts, args, f.machine);
  ASSERT_TRUE(std::holds_alternative<Refusal>(bad));
  EXPECT_EQ(f.fake.log(), f.until_locked());
  f.opts.manifest = f.manifest_file(manifest_text());
  // Noon makes the engine refuse with its business-hours guard, which gives a recorded run under
  // the lock that deploys nothing.
  f.fake.hour = 12;
  Outcome guarded = run(f.opts, {}, f.machine);
  ASSERT_TRUE(std::holds_alternative<Refusal>(guarded));

  std::vector<nlohmann::json> runs = history_of(f);
  ASSERT_EQ(runs.size(), 2u);
  // The line is made from the args handed to run(), not from the options, and the password's value
  // is masked on the way to the file.
  EXPECT_EQ(runs[0]["args"], (std::vector<std::string>{"--zvt-password", "***", "--manifest",
                                                       display(f.dir.path() / "bad.json")}));
  EXPECT_EQ(runs[0]["deployer"], "0.2.1");
  for (std::size_t i = 0; i < 2; ++i) {
    const Refusal& refusal = std::get<Refusal>(i == 0 ? bad : guarded);
    EXPECT_EQ(runs[i]["exit"], refusal.status);
    // The history holds the same object that --json prints, so both are compared as parsed JSON
    // and the spacing of the text does not matter.
    EXPECT_EQ(runs[i]["refusal"],
              nlohmann::json::parse(refusal_json(refusal.status, refusal.reason, refusal.message)));
    EXPECT_FALSE(runs[i].contains("report"));
    EXPECT_TRUE(runs[i]["start"].get<std::string>().ends_with("Z")) << runs[i];
    // Comparing these times as text works only while they are written in one fixed-width UTC form.
    // Equal times are allowed, since the fake clock need not move during a run.
    EXPECT_LE(runs[i]["start"].get<std::string>(), runs[i]["end"].get<std::string>());
  }
  EXPECT_EQ(runs[1]["exit"], EXIT_GUARDED);
  // No history lock is left behind.
  EXPECT_FALSE(fs::exists(f.machine.roots.deploy_dir() / "history.jsonl.lock"));
}

// The refused run appends its line without holding the run lock, so the history has to cope with a
// writer beside the lock's holder. The line already in the file shows that the new one is added
// after it and replaces nothing.
TEST(Driver, ABusyLockAddsTheRefusalsLineToTheHoldersHistory) {
  Fixture f;
  f.opts.dry_run = false;
  f.opts.manifest = f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  const std::string holder = live_holder();
  write(f.machine.roots.lock_file(), holder);
  write(f.machine.roots.history_file(), "{\"end\":\"T1\"}\n");
  Refusal busy = f.refusal();
  EXPECT_EQ(busy.status, EXIT_LOCKED);
  std::vector<nlohmann::json> runs = history_of(f);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], nlohmann::json::parse("{\"end\":\"T1\"}"));
  EXPECT_EQ(runs[1]["exit"], EXIT_LOCKED);
  EXPECT_EQ(runs[1]["refusal"]["error"], busy.message);
  EXPECT_EQ(read(f.machine.roots.lock_file()), holder) << "the holder's lock is left alone";
}

// The lock file has only just been written, so its age would not free it; the ended pid alone
// does. The start of 1700000000 seconds since the epoch is the 2023-11-14T22:13:20Z expected in
// the note.
TEST(Driver, ALockWhosePidHasEndedIsTakenOverAtOnceWithANote) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  // No system gives a process this id.
  write(f.machine.roots.lock_file(),
        lock::Holder{4294967290u, 1700000000, "0123456789abcdef0123456789abcdef"}.to_json());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(f.reported());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("kestrun: took over the lock {} of a run that ended (pid 4294967290, "
                        "since 2023-11-14T22:13:20Z): no process has that pid any more\n",
                        display(f.machine.roots.lock_file())));
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

TEST(Driver, ALockOtherwiseHeldIsBusyUntilItIsStaleByTheClock) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  const fs::path lock_file = f.machine.roots.lock_file();
  const std::string other = live_holder();
  write(lock_file, other);

  Refusal busy = f.refusal();
  EXPECT_EQ(busy.status, EXIT_LOCKED);
  EXPECT_TRUE(busy.message.starts_with(fmt::format(
      "another kestrun is running (pid {} still running, since ", current_process_id())))
      << busy.message;
  EXPECT_TRUE(busy.message.ends_with(fmt::format(
      "); {} is its lock, taken over when its pid has ended or after 600 s without a heartbeat",
      display(lock_file))))
      << busy.message;
  EXPECT_EQ(read(lock_file), other);
  // The folders are locked down before the lock is asked for, so even a busy run logs all of these
  // calls.
  EXPECT_EQ(f.fake.log(), f.until_locked());

  // The same file an hour later by the run's clock has lost its heartbeat: it is taken over.
  f.clock.advance(std::chrono::hours(1));
  // One hour is 3600 s, well past the 600 s allowed without a heartbeat. The pid in the file is
  // still this living process, so only the missing heartbeat can explain the takeover.
  EXPECT_TRUE(f.reported());
  EXPECT_FALSE(fs::exists(lock_file));
}

// With a token in the options, run() adopts the lock already there instead of acquiring one. A
// wrong token gives the same status as a busy lock, and the last check covers both runs: neither
// the refused nor the adopting one changed the parent's file.
TEST(Driver, AnAdoptedLockNeedsItsToken) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  const fs::path lock_file = f.machine.roots.lock_file();
  const std::string parent =
      lock::Holder{4242, 1700000000, "0123456789abcdef0123456789abcdef"}.to_json();
  write(lock_file, parent);

  f.opts.lock_token = "ffffffffffffffffffffffffffffffff";
  Refusal other = f.refusal();
  EXPECT_EQ(other.status, EXIT_LOCKED) << other.message;

  // The parent's own token: adopted, and left in place for the parent to remove.
  f.opts.lock_token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(f.reported());
  EXPECT_EQ(read(lock_file), parent);
}

TEST(Driver, AnUnusableLockFileIsRefused) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  // A file where the deploy folder should be: the lock file cannot be made below it.
  fs::create_directories(f.machine.roots.deploy_dir().parent_path());
  write(f.machine.roots.deploy_dir(), "not a folder");
  Refusal r = f.refusal();
  EXPECT_EQ(r.status, EXIT_REFUSED);
  // The message names the lock file, so the run got past the lock-down, which the fake platform
  // let through, and failed at the lock itself. That failure is not of the busy kind, hence the
  // ordinary refusal status.
  EXPECT_NE(r.message.find(display(f.machine.roots.lock_file())), std::string::npos) << r.message;
}

struct Printed {
  int status;
  std::string out;
  std::string err;
};

// Runs the callable with both output streams captured. GoogleTest allows one capture per stream at
// a time, so the callable must not start its own, and both captures must be collected before the
// next call.
template <class F>
Printed printed(F&& run_it) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = run_it();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

// A till whose manifest names a newer deployer published beside it as a local file.
struct HandOverFixture : Fixture {
  // The manifest "m" need not match the one in opts: run() works from the options and uses these
  // strings only for the copy's command line and the history.
  std::vector<std::string> args = {"--manifest", "m", "--json"};

  HandOverFixture() {
    fs::path release = dir.path() / "kestrun-new.exe";
    write(release, "newer");
    // The path goes through a JSON dump for its quotes and because a Windows path has backslashes
    // that must be escaped. The hash is that of the file just written, so the release passes its
    // check.
    std::string deployer =
        fmt::format(R"({{"version":"0.3.0","url":{},"sha256":"{}"}})",
                    nlohmann::json(display(release)).dump(), sha256_file(release).value());
    opts.manifest = manifest_file(manifest_text(1, "[]", deployer));
    opts.json = true;
    // A dry run does not hand over; this manifest changes nothing else on the till.
    opts.dry_run = false;
    fs::create_directories(machine.roots.deploy_dir());
  }
  Outcome outcome() { return run(opts, args, machine); }
};

// The callback plays the newer copy. It is called in the middle of run(), which is the only time
// the lock can be seen in place, so it notes what it finds and the checks follow afterwards.
TEST(Driver, HandsOverUnderItsLockAndEndsWithTheCopysStatusUnprinted) {
  HandOverFixture f;
  bool held_meanwhile = false;
  std::vector<std::string> copy_args;
  f.fake.on_run_inheriting = [&](const platform::Cmd& cmd) -> Result<std::optional<int32_t>> {
    // The copy runs while this run's lock, named by the token it is given, is in place.
    copy_args = cmd.args;
    const auto token = std::ranges::find(cmd.args, "--lock-token");
    // The token is the argument right after its option. Testing it against the lock file shows
    // that the copy was given the token of the lock actually held, which it needs for adopting it.
    held_meanwhile = token != cmd.args.end() &&
                     lock::holds(files::real_file_ops(), f.machine.roots.lock_file(), *(token + 1));
    // A status that is neither success nor plain failure, so finding it in the outcome shows that
    // the copy's own status is passed through and not reduced to one of those two.
    return EXIT_GUARDED;
  };
  ::testing::internal::CaptureStderr();
  Outcome outcome = f.outcome();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kestrun: 0.2.1 hands over to 0.3.0\n");
  ASSERT_TRUE(std::holds_alternative<HandedOver>(outcome));
  EXPECT_EQ(std::get<HandedOver>(outcome).status, EXIT_GUARDED);
  EXPECT_TRUE(held_meanwhile);
  // Bound to the exact bytes this run accepted.
  ASSERT_GE(copy_args.size(), 2u);
  EXPECT_EQ(copy_args[copy_args.size() - 2], "--manifest-sha256");
  EXPECT_EQ(copy_args.back(), sha256_file(f.opts.manifest).value());
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
  ASSERT_EQ(f.fake.log("run_inheriting").size(), 1u);
  // The engine never ran: no guard asked for the hour.
  EXPECT_TRUE(f.fake.log("local_hour").empty());
  // print_outcome() finds neither a refusal nor a report in a hand-over, so it prints nothing and
  // only returns the status.
  Printed p = printed([&] { return print_outcome(outcome, true); });
  EXPECT_EQ(p.status, EXIT_GUARDED);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  // The copy writes the run's line; this process writes none.
  EXPECT_FALSE(fs::exists(f.machine.roots.history_file()));
}

TEST(Driver, ADryRunStaysAndReportsTheNewerCopyThatWouldTakeOver) {
  HandOverFixture f;
  f.opts.dry_run = true;
  ::testing::internal::CaptureStderr();
  Outcome outcome = f.outcome();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(std::holds_alternative<Report>(outcome));
  // The driver adds this version to the report after the engine has run, so the dry run still
  // shows the full plan of the present copy.
  EXPECT_EQ(std::get<Report>(outcome).takes_over, "0.3.0");
  EXPECT_TRUE(f.fake.log("run_inheriting").empty());
  EXPECT_FALSE(fs::exists(f.machine.roots.self_dir()));
}

// The options are those a copy is started with: no further update, and the hash of the manifest
// its parent accepted. The mismatch is found while loading, before the lock, so the history line
// is written on the path for refusals without a lock.
TEST(Driver, AHandedOverRunRefusesOtherManifestBytesThanItWasGiven) {
  HandOverFixture f;
  f.opts.no_self_update = true;
  f.opts.manifest_sha256 = std::string(64, '0');
  const Refusal refusal = f.refusal();
  EXPECT_EQ(refusal.status, EXIT_REFUSED);
  EXPECT_TRUE(refusal.message.starts_with("manifest changed during the hand-over: "))
      << refusal.message;
  // The deploy folder locked down for the refusal's history line, and nothing else done.
  EXPECT_EQ(f.fake.log(), f.until_locked());
  EXPECT_EQ(history_of(f).size(), 1u);
}

TEST(Driver, AHandOverThatFailsToStartCarriesOnWithTheRun) {
  HandOverFixture f;
  f.fake.fail("run_inheriting", "k.exe: bad image");
  ::testing::internal::CaptureStderr();
  Outcome outcome = f.outcome();
  // Collected before the assertion below, because a failed ASSERT leaves the test at once and
  // would leave the capture open for the tests that follow.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<Report>(outcome));
  // This field tells of an older copy that handed over to this one. A hand-over that failed to
  // start does not count.
  EXPECT_FALSE(std::get<Report>(outcome).updated_from);
  EXPECT_EQ(err,
            "kestrun: 0.2.1 hands over to 0.3.0\n"
            "kestrun: cannot start it, carrying on with 0.2.1: k.exe: bad image\n");
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

TEST(Driver, ACopyThatOutlivesItsLimitIsStatusOneAndReleasesTheLock) {
  HandOverFixture f;
  f.fake.on_run_inheriting = [](const platform::Cmd&) -> Result<std::optional<int32_t>> {
    // An empty status stands for a copy still running at its time limit. The limit of 14760 s in
    // the message is 4 hours and 6 minutes.
    return std::optional<int32_t>();
  };
  ::testing::internal::CaptureStderr();
  Outcome outcome = f.outcome();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
  const Refusal& refusal = std::get<Refusal>(outcome);
  // A failed hand-over is the one refusal the driver itself gives this status; its others use the
  // refused or the locked status.
  EXPECT_EQ(refusal.status, EXIT_NOT_OK);
  EXPECT_EQ(refusal.reason, std::nullopt);
  EXPECT_TRUE(refusal.message.ends_with(
      "kestrun-0.3.0.exe: still running after 14760 s; it was ended with the processes it "
      "started"))
      << refusal.message;
  EXPECT_FALSE(fs::exists(f.machine.roots.lock_file()));
}

TEST(Driver, TheAdoptingCopyReportsWhereItCameFrom) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  fs::create_directories(f.machine.roots.deploy_dir());
  const std::string token = "0123456789abcdef0123456789abcdef";
  write(f.machine.roots.lock_file(), lock::Holder{4242, 1700000000, token}.to_json());
  f.opts.lock_token = token;
  f.opts.updated_from = "0.2.0";
  f.opts.no_self_update = true;
  Outcome outcome = run(f.opts, {}, f.machine);
  ASSERT_TRUE(std::holds_alternative<Report>(outcome));
  EXPECT_EQ(std::get<Report>(outcome).updated_from, "0.2.0");
  // An adopted lock stays with the parent that owns it, so it outlasts this run, unlike one the
  // run acquired for itself.
  EXPECT_TRUE(fs::exists(f.machine.roots.lock_file()));
}

// A till whose kestrun trusts key A, with manifests signed beside it.
struct SignedFixture : Fixture {
  // One trusted key with the default count of one signature. A list that is not empty is also what
  // turns on the driver's checks of expiry and remembered time.
  SignedFixture() { machine.trusted = {*ecdsa::public_key_from_base64(testing::KEY_A_PUBLIC)}; }

  // Writes the manifest and "{name}.sig" signed by `pem`; returns the manifest's location.
  std::string publish(const std::string& text, std::string_view pem = testing::KEY_A_PEM,
                      const std::string& name = "manifest.json") {
    // The signature covers exactly the bytes of the text, so the same string has to go into the
    // manifest file unchanged.
    write(dir.path() / (name + ".sig"), manifest::signature_line(*ecdsa::sign(pem, text)));
    return manifest_file(text, name);
  }
  fs::path accepted() const { return machine.roots.deploy_dir() / "accepted.json"; }
};

// The manifest with generated_at (and expires, when given) set.
std::string dated(std::string_view generated_at, std::string_view expires = {}) {
  std::string text = manifest_text();
  std::string extra = fmt::format(R"("generated_at":"{}")", generated_at);
  if (!expires.empty()) extra += fmt::format(R"(,"expires":"{}")", expires);
  // The 37 characters replaced are the whole member as manifest_text() writes it: 14 for the
  // quoted name, 1 for the colon and 22 for the quoted 20-character time. A change to that time's
  // length has to be carried over here.
  return text.replace(text.find(R"("generated_at")"), 37, extra);
}

TEST(SignedDriver, RefusalsComeBeforeAnythingChanges) {
  SignedFixture f;
  const std::string text = dated("2026-12-01T10:00:00Z");
  std::string tampered_text = text;
  // Changes one letter of a url, so the manifest stays well-formed and only its signature can give
  // it away. The good manifest's signature is then copied beside it.
  tampered_text.replace(tampered_text.find("x.zip"), 5, "y.zip");
  const std::string good = f.publish(text);
  const std::string sig = good + ".sig";
  const std::string unsigned_manifest = f.manifest_file(text, "unsigned.json");
  const std::string tampered = f.manifest_file(tampered_text, "tampered.json");
  fs::copy_file(sig, tampered + ".sig");
  const std::string by_b = f.publish(text, testing::KEY_B_PEM, "by-b.json");
  const std::string garbled = f.manifest_file(text, "garbled.json");
  // Sixty characters are too few for a 64-byte signature: even at six bits each they carry only 45
  // bytes.
  write(garbled + ".sig", read(sig).substr(0, 60));
  const std::string expired = f.publish(dated("2026-12-01T10:00:00Z", "2026-12-02T00:00:00Z"),
                                        testing::KEY_A_PEM, "expired.json");
  const struct {
    std::string location;
    std::string message;  // the start of it
  } cases[] = {
      {unsigned_manifest, "manifest signature: " + unsigned_manifest + ".sig: "},
      {tampered, "manifest signature: " + tampered + ".sig: the signature by key " +
                     std::string(testing::KEY_A_ID) + " does not match the manifest's bytes"},
      {by_b, "manifest signature: " + by_b +
                 ".sig: signed only by keys this kestrun does not "
                 "trust (" +
                 std::string(testing::KEY_B_ID) + ")"},
      {garbled, "manifest signature: " + garbled + ".sig: line 1: the signature is not 64 bytes"},
      {expired, "manifest expired at 2026-12-02T00:00:00Z (generated at 2026-12-01T10:00:00Z)"},
  };
  for (const auto& c : cases) {
    f.fake.calls.clear();
    f.opts.manifest = c.location;
    f.opts.dry_run = false;
    Refusal r = f.refusal();
    EXPECT_EQ(r.status, EXIT_REFUSED) << c.location;
    EXPECT_TRUE(r.message.starts_with(c.message)) << c.location << "\n" << r.message;
    // Only the deploy folder's rules, for the refusal's history line.
    EXPECT_EQ(f.fake.log(), f.until_locked()) << c.location;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(f.machine.roots.deploy_dir())) {
    left.push_back(display(entry.path().filename()));
  }
  // Neither a lock file nor accepted.json is there, so none of these runs reached the lock or had
  // its time remembered.
  EXPECT_EQ(left, std::vector<std::string>{"history.jsonl"});
  EXPECT_EQ(history_of(f).size(), std::size(cases));
  f.opts.manifest = good;
  // Runs last because a run that is accepted adds files to the folder listed above. It shows that
  // the cases failed over their manifests and not over the fixture.
  EXPECT_TRUE(f.reported());
}

TEST(SignedDriver, TheTimeOfAnAcceptedManifestIsRememberedAndAnOlderOneRefused) {
  SignedFixture f;
  f.opts.manifest = f.publish(dated("2026-12-01T10:00:00Z"));
  // A dry run checks but remembers nothing.
  EXPECT_TRUE(f.reported());
  EXPECT_FALSE(fs::exists(f.accepted()));
  // A real run remembers the time once it holds the lock, even when the engine then refuses.
  f.opts.dry_run = false;
  f.fake.hour = 12;
  // The time is saved under the lock before the engine starts, so the business-hours refusal does
  // not undo it.
  EXPECT_EQ(f.refusal().status, EXIT_GUARDED);
  EXPECT_EQ(read(f.accepted()), "{\n  \"generated_at\": \"2026-12-01T10:00:00Z\"\n}\n");

  f.opts.manifest = f.publish(dated("2026-12-03T00:00:00Z"), testing::KEY_A_PEM, "newer.json");
  EXPECT_EQ(f.refusal().status, EXIT_GUARDED);
  EXPECT_EQ(read(f.accepted()), "{\n  \"generated_at\": \"2026-12-03T00:00:00Z\"\n}\n");

  // The first manifest again, validly signed but older: refused, the remembered time kept.
  f.fake.calls.clear();
  // Only the manifest is written again. The signature from the first publish still lies beside it
  // and covers the same bytes, so the age is the only thing left to refuse.
  f.opts.manifest = f.manifest_file(dated("2026-12-01T10:00:00Z"));
  EXPECT_EQ(f.refusal(),
            refused("manifest generated at 2026-12-01T10:00:00Z is older than the one this till "
                    "accepted before, generated at 2026-12-03T00:00:00Z; an older manifest is "
                    "never taken (a stale copy or a rollback)"));
  // The first time check, made before the lock, already refuses. The folder calls come from
  // locking down for the history line.
  EXPECT_EQ(f.fake.log(), f.until_locked());
  EXPECT_EQ(read(f.accepted()), "{\n  \"generated_at\": \"2026-12-03T00:00:00Z\"\n}\n");

  // A damaged remembered time is refused, not taken as none.
  write(f.accepted(), "{");
  // The manifest is still the older one, yet the message is about the damaged file: the remembered
  // time is loaded before anything is compared with it.
  auto r = f.refusal();
  EXPECT_TRUE(r.message.ends_with("delete it to accept the current one")) << r.message;
}

TEST(SignedDriver, TheManifestAndItsSignatureComeThroughTheMachinesNetwork) {
  SignedFixture f;
  const std::string location = "https://h.example/deploy/manifest.json";
  const std::string sig_location = location + ".sig";
  const std::string text = dated("2026-12-01T10:00:00Z");
  fetch::MemNetwork network;
  network.serve(location, text);
  network.serve(sig_location, manifest::signature_line(*ecdsa::sign(testing::KEY_A_PEM, text)));
  // Only the first request for the signature fails; the next gets the content served above.
  network.fail(sig_location, "HTTP status 503", 1);
  // A second setup is built to put the in-memory network in place of the real one. The rest is
  // borrowed from the fixture, including its trusted key.
  RunSetup machine{
      {f.fake, files::real_file_ops(), f.clock, network, f.machine.seam.probe, deploy::no_status()},
      f.machine.roots,
      f.machine.trusted};
  f.opts.manifest = location;
  Outcome outcome = run(f.opts, {}, machine);
  const Refusal* refusal = std::get_if<Refusal>(&outcome);
  ASSERT_TRUE(std::holds_alternative<Report>(outcome)) << (refusal ? refusal->message : "");
  EXPECT_EQ(network.opens(location), 1);
  // The signature file gets the location's retries like the manifest.
  EXPECT_EQ(network.opens(sig_location), 2);
  // One request for the manifest and two for its signature make three, so the dry run fetched
  // nothing else.
  EXPECT_EQ(network.all_opens(), 3);
  EXPECT_EQ(f.clock.sleeps, std::vector<milliseconds>{milliseconds(2000)});
}

TEST(SignedDriver, TwoOfTheTrustedKeysMustSignWhereTheBuildRequiresTwo) {
  SignedFixture f;
  f.machine.trusted.push_back(*ecdsa::public_key_from_base64(testing::KEY_B_PUBLIC));
  f.machine.signatures_required = 2;
  const std::string text = dated("2026-12-01T10:00:00Z");
  f.opts.manifest = f.publish(text);
  Refusal one = f.refusal();
  EXPECT_EQ(one.status, EXIT_REFUSED);
  EXPECT_EQ(one.message,
            fmt::format("manifest signature: {}.sig: 1 valid signature(s) by trusted keys ({}); "
                        "this kestrun needs 2 of the 2 keys it trusts ({}, {})",
                        f.opts.manifest, testing::KEY_A_ID, testing::KEY_A_ID, testing::KEY_B_ID));
  // Holds because this is a dry run; a real one would have locked the folders down to record the
  // refusal.
  EXPECT_FALSE(fs::exists(f.machine.roots.program_data));
  // Puts a second line, signed by key B, in front of the one by key A. The old content is read
  // before write() replaces the file, as arguments are evaluated before the call.
  write(f.opts.manifest + ".sig", manifest::signature_line(*ecdsa::sign(testing::KEY_B_PEM, text)) +
                                      read(f.opts.manifest + ".sig"));
  EXPECT_TRUE(f.reported());
}

TEST(Driver, TheHistoryLineRecordsTheManifestsCurrentReleases) {
  Fixture f;
  f.opts.manifest = f.manifest_file(manifest_text());
  // A refused run (shop hours) keeps its line, with the manifest it worked from; a dry run
  // would keep none.
  f.opts.dry_run = false;
  f.fake.hour = 12;
  Outcome guarded = run(f.opts, {}, f.machine);
  ASSERT_TRUE(std::holds_alternative<Refusal>(guarded));
  std::vector<nlohmann::json> runs = history_of(f);
  ASSERT_EQ(runs.size(), 1u);
  // The expected versions come from reading the same manifest again, so the test does not repeat
  // them and follows any change to manifest_text().
  auto m = manifest::accept(manifest_text());
  ASSERT_TRUE(m) << m.error();
  nlohmann::json releases = {{"deployer", m->deployer.version}};
  for (const auto& [name, component] : m->components) releases[name] = component.current.version;
  EXPECT_EQ(runs[0]["releases"], releases);
  // Without a manifest the member is left out, not written empty, as happens for runs refused
  // before the lock.
  EXPECT_FALSE(history_line(guarded, {}, {}, {}).contains("releases"));
}

// Neither date could be read as a time, so reaching a report proves that the time checks are
// skipped, along with the signature, when no key is trusted.
TEST(SignedDriver, ABuildWithoutKeysIgnoresTheSignatureFile) {
  Fixture f;
  f.opts.manifest = f.manifest_file(dated("not even a time", "nor this"));
  write(f.opts.manifest + ".sig", "garbage");
  EXPECT_TRUE(f.reported());
  EXPECT_FALSE(fs::exists(f.machine.roots.deploy_dir() / "accepted.json"));
}

TEST(Finish, RefusalsWithAndWithoutTheJsonLine) {
  Refusal guarded{EXIT_GUARDED, "business_hours", "it is 10:00"};
  Printed json = printed([&] { return print_outcome(guarded, true); });
  EXPECT_EQ(json.status, EXIT_GUARDED);
  // The text can be compared exactly because ordered_json keeps members in the order
  // refusal_json() adds them. The plain message still goes to standard error beside the JSON line.
  EXPECT_EQ(json.out, R"({"deployer":"0.2.1","error":"it is 10:00","exit":3,"ok":false,)"
                      R"("refused":"business_hours"})"
                      "\n");
  EXPECT_EQ(json.err, "kestrun: it is 10:00\n");

  Printed text = printed([&] { return print_outcome(refused("locking down: boom"), false); });
  EXPECT_EQ(text.status, EXIT_REFUSED);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "kestrun: locking down: boom\n");
}

TEST(Finish, AReportGivesItsStatusInBothForms) {
  Report report;
  report.deployer = "0.2.1";
  report.reboot = "not needed";
  report.ok = true;
  Printed ok = printed([&] { return print_outcome(report, false); });
  EXPECT_EQ(ok.status, EXIT_OK);
  EXPECT_EQ(ok.out, "reboot: not needed\n");
  EXPECT_EQ(ok.err, "");

  report.ok = false;
  Printed failed = printed([&] { return print_outcome(report, true); });
  EXPECT_EQ(failed.status, EXIT_NOT_OK);
  // Only the first and last members are fixed here, so the report can gain others between them
  // without breaking this test.
  EXPECT_TRUE(failed.out.starts_with(R"({"deployer":"0.2.1",)")) << failed.out;
  EXPECT_TRUE(failed.out.ends_with(R"("ok":false})"
                                   "\n"))
      << failed.out;
  EXPECT_EQ(failed.err, "");
}

// A command line that fails to parse yields no options to read the json flag from, so the raw
// arguments are searched instead. The first case shows it: "--json" is taken as the site's value,
// yet the refusal still comes as JSON.
TEST(RealMain, ABadCommandLineIsRefusedAsJsonWhereverJsonStands) {
  // "--json" as another option's value still selects the JSON refusal line.
  Printed p = printed([] { return real_main({"--site", "--json", "--bogus"}); });
  EXPECT_EQ(p.status, EXIT_REFUSED);
  const std::string message = "unknown argument \"--bogus\"; --help lists them";
  EXPECT_EQ(p.out, refusal_json(EXIT_REFUSED, std::nullopt, message) + "\n");
  EXPECT_EQ(p.err, "kestrun: " + message + "\n");

  Printed plain = printed([] { return real_main({"--only", "pos"}); });
  EXPECT_EQ(plain.status, EXIT_REFUSED);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "kestrun: unknown component \"pos\", known: uv, gateway, startup, bridge\n");
}

TEST(RealMain, VersionAndUsagePrintAndSucceed) {
  Printed version = printed([] { return real_main({"--version"}); });
  EXPECT_EQ(version.status, EXIT_OK);
  EXPECT_EQ(version.out, "kestrun 0.2.1\n");
  // Arguments are read from left to right and the first that settles the matter wins. A bad one
  // before -h is refused, while -h before a bad one prints the usage and succeeds.
  Printed help = printed([] { return real_main({"--bogus-later", "-h"}); });
  EXPECT_EQ(help.status, EXIT_REFUSED);  // the bad argument comes first
  Printed usage_text = printed([] { return real_main({"-h", "--bogus-later"}); });
  EXPECT_EQ(usage_text.status, EXIT_OK);
  EXPECT_TRUE(usage_text.out.starts_with("kestrun [options]")) << usage_text.out;
  EXPECT_TRUE(usage_text.out.ends_with("  --version              print the version\n"));
}

}  // namespace
}  // namespace kestrun
