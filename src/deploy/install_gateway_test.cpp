// The gateway installer over a temporary till: a new till with and without its terminal,
// completing a file a person wrote, probing for terminal ids, and every way the step can fail.
#include "deploy/install_gateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "files/file_ops.h"
#include "state/state.h"
#include "testing/faulty_file_ops.h"
#include "testing/till.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using prpc::Answer;
using namespace testing_till;

// Drives the gateway step on a temporary till and compares the entry, its notes, the files left on
// disk, the platform call log and the recorded state with exact expected values. Most tests
// prepare releases, files and answers on the fixture, run the whole deployment through it and read
// the single entry it returns. The failure test and the last one call install_gateway directly
// with a hand-built plan, and tests that inject file faults build their own machine over a faulty
// file layer. Everything a run should find has to be in place before it starts, because the
// fixture's helpers write files straight away.
constexpr std::string_view PROGRAM = "gateway program 2.0.0";
// Differs from PROGRAM so that reading the program's path back tells which of the two is in place.
// Both are plain text: starting a program is answered by the test platform, so the bytes only
// matter for comparing and for digests.
constexpr std::string_view OLD_PROGRAM = "gateway program 1.0.0";

// The template as a new till with --terminal 192.168.20.123 and password 1234 gets it.
constexpr std::string_view NEW_CONFIG =
    "# Written by kestrun. Edit on the till if you must: kestrun never rewrites\n"
    "# this file, it only adds keys that are missing.\n"
    "[gateway]\n"
    "listen = \"127.0.0.1:9310\"\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.kasse1]\n"
    "terminal = \"192.168.20.123:20007\"\n"
    "\n"
    "[channels.kasse1.driver.zvt.setup]\n"
    "password = 1234\n"
    "receipts = \"Terminal\"\n"
    "intermediate_status = true\n";

// A file a person keeps: every key the template has, the terminal pinned, a port of its own.
constexpr std::string_view COMPLETE_CONFIG =
    "# our till\n"
    "[gateway]\n"
    "listen   = \"0.0.0.0:9400\"   # all interfaces\n"
    "database = \"gateway.sqlite\"\n"
    "\n"
    "[channels.kasse1]\n"
    "terminal = \"10.0.0.5:20007\"\n"
    "[channels.kasse1.driver.zvt.setup]\n"
    "password = 1111\n"
    "receipts = \"Terminal\"\n"
    "intermediate_status = false\n"
    "terminal_id = 555\n";

// The channel is fixed to kasse1, so this fits only tills whose channel without an id is kasse1.
// The single hole takes the reason.
constexpr std::string_view NOT_PROBED =
    "kasse1: terminal_id unknown, not probed ({}); run the probe from the checklist";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// fmt::runtime turns off the compile-time check of the pattern, so a hole too many in NOT_PROBED
// would show up as an exception while the test runs.
std::string not_probed(std::string_view reason) {
  return fmt::format(fmt::runtime(NOT_PROBED), reason);
}

// Stands for a program that was started and ended by itself. A nonzero code is still a successful
// Result, because the exit status is part of the output; a program that cannot be started at all
// is set up with platform.fail("run", ...) instead.
Result<platform::Output> prints(std::string out, std::string err = "", int code = 0) {
  return platform::Output{std::move(out), std::move(err), code};
}

// A till for the gateway step: the current place of the gateway, the gateway alone chosen.
struct GatewayTill : Till {
  // These three are built from the base's roots, which exist by then, and in the order they are
  // declared: config uses dir, so it has to stay below it.
  fs::path exe = roots.program_files / "Orvanta" / "payment_gateway" / "payment_gateway.exe";
  // The helpers below read this when they are called, so a test whose data lives elsewhere can
  // point it there before it builds the expected calls.
  fs::path dir = roots.program_data / "Orvanta" / "payment_gateway";
  fs::path config = dir / "gateway.toml";

  // Choosing only the gateway is what lets run_gateway expect exactly one entry. The password is
  // the one NEW_CONFIG spells out, and any socket address that is asked answers Idle, so a test
  // that says nothing about it gets a quiet till.
  GatewayTill() {
    opts.only = std::vector<std::string>{"gateway"};
    opts.zvt_password = 1234;
    answer = [](const SocketAddr&) { return Result<Answer>(Answer{Answer::Kind::Idle, {}}); };
  }

  // Publishes release 2.0.0: the artifact is the program itself.
  void publish() { release("gateway", publish_file("payment_gateway.exe", PROGRAM, "2.0.0")); }

  // A gateway on the till that the state records as `version` with the digest of `bytes`.
  void installed(std::string_view version, std::string_view bytes,
                 std::string_view program = OLD_PROGRAM) {
    // The bytes on disk and the recorded digest are set apart on purpose: installed("2.0.0",
    // PROGRAM) records the new release while OLD_PROGRAM lies on disk, so a swap that should not
    // happen would be visible in the file.
    put(exe, program);
    // Replaces the whole state file. The doubled braces are fmt's escape for single ones: the
    // three openings and the closing run of six give three nested objects around the version and
    // digest.
    put(state_path(), fmt::format(R"({{"components":{{"gateway":{{"version":"{}","sha256":"{}",)"
                                  R"("installed_at":1}}}}}})",
                                  version, sha_of(bytes)));
  }

  // Answers every command the same way, whatever program is started, and a second call replaces
  // the first. The lambda captures copies, since it runs long after this function has returned.
  void probe_prints(std::string out, std::string err = "", int code = 0) {
    platform.on_run = [=](const platform::Cmd&) { return prints(out, err, code); };
  }

  // Runs the deployment and returns the gateway's entry.
  Entry run_gateway() {
    // A function that returns a value cannot use the ASSERT macros, so a failed deployment is
    // recorded with ADD_FAILURE and an empty entry goes back; the caller's own comparisons then
    // fail too, instead of reading a report that is not there.
    auto report = go();
    if (!report) {
      ADD_FAILURE() << report.error().message;
      return {};
    }
    // The expectation does not stop the function, so at(0) is used: on an empty list it throws,
    // where an index would be undefined.
    EXPECT_EQ(report->components.size(), 1u);
    return report->components.at(0);
  }

  // The calls after the guards (the last local_hour), which are the gateway step's.
  std::vector<std::string> step_log() const {
    // The log is kept in one local so that both iterators belong to the same vector. Searching
    // backwards, base() of the match is the element after it: {"a", "local_hour", "b", "c"} gives
    // {"b", "c"}. With no local_hour in the log the whole log comes back.
    std::vector<std::string> log = platform.log();
    auto last = std::find(log.rbegin(), log.rend(), "local_hour");
    return std::vector<std::string>(last.base(), log.end());
  }

  // Has to match the test platform's log text character for character. The data folder appears
  // twice, once quoted as the value of --dir and once bare as a field of its own, and both
  // shortcuts share the same file name in different folders.
  std::string shortcut_call(const fs::path& folder, std::string_view description, int style) const {
    return fmt::format("shortcut {} {} --dir \"{}\" {} {} - {}",
                       display(folder / "Payment gateway.lnk"), display(exe), display(dir),
                       display(dir), description, style);
  }
  // The order is part of the expectation: autostart, then desktop, then the firewall rule. The
  // default port is the one in the template's listen line; tests that use COMPLETE_CONFIG pass
  // 9400, because the rule follows the file's own listen value.
  std::vector<std::string> shortcuts_and_rule(int port = 9310) const {
    return {shortcut_call(roots.startup_folder(), "Starts the payment gateway for this till", 7),
            shortcut_call(roots.desktop(), "Starts the payment gateway for this till by hand", 1),
            fmt::format("firewall_loopback Orvanta payment gateway (loopback) Orvel payment "
                        "gateway (loopback) {} {}",
                        display(exe), port)};
  }
};

// Takes the left side by value, so appending leaves the caller's list as it was. It joins the
// calls before the shortcuts to the fixed tail when a full log is expected.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(InstallGateway, ANewTillWithItsTerminalGetsTheTemplateAndThePinnedId) {
  GatewayTill till;
  till.publish();
  till.opts.terminal = "192.168.20.123";
  // The spaces and the carriage return around the id must be trimmed before it is written, giving
  // 40917735. kasse9 is not a channel of the file, so its line must leave neither a note nor a
  // key.
  till.probe_prints("kasse1\tZVT\t 40917735 \r\nkasse9\tZVT\t7\r\n");
  Entry entry = till.run_gateway();
  // Comparing the whole entry instead of single fields means one extra note or an unexpected error
  // fails the test as well.
  EXPECT_EQ(entry, (Entry{"gateway",
                          {},
                          "2.0.0",
                          "installed",
                          {"gateway.toml written for terminal 192.168.20.123:20007",
                           "kasse1 pinned to terminal 40917735"},
                          {}}));
  EXPECT_EQ(till.read(till.exe), PROGRAM);
  // The template ends inside the table [channels.kasse1.driver.zvt.setup], so a line added at the
  // very end belongs to that table, which is where the id has to be.
  EXPECT_EQ(till.read(till.config), std::string(NEW_CONFIG) + "terminal_id = 40917735\n");
  // += on a path adds text to its last name, giving gateway.toml.tmp, while / would name a child.
  // The temporary file the write goes through must be gone once the run is over.
  EXPECT_FALSE(till.exists(fs::path(till.config) += ".tmp"));

  // The probe is the download itself, run in its own folder of the cache with --dir naming the
  // data folder.
  const fs::path download = till.roots.cache("gateway", "2.0.0") / "payment_gateway.exe";
  // The rights come first, then the question whether a gateway is running, which decides about the
  // probe, and the shortcuts and rule come last. Swapping the program is file work and so does not
  // show up in this log.
  EXPECT_EQ(till.step_log(),
            (std::vector<std::string>{
                 "grant_modify " + display(till.dir) + " wintec", "is_running payment_gateway.exe",
                 "run " + display(download) + " --probe --dir " + display(till.dir)} +
             till.shortcuts_and_rule()));
  ASSERT_EQ(till.platform.commands.size(), 1u);
  const platform::Cmd& probe = till.platform.commands[0];
  EXPECT_EQ(probe.program, download);
  EXPECT_EQ(probe.args, (std::vector<std::string>{"--probe", "--dir", display(till.dir)}));
  EXPECT_EQ(probe.cwd, download.parent_path());
  // Written out as 90 instead of PROBE_TIMEOUT, so changing the constant is noticed here.
  EXPECT_EQ(probe.timeout, std::chrono::seconds(90));
  EXPECT_TRUE(probe.env.empty());

  auto state = state::State::load(till.files, till.state_path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->components.at("gateway").version, "2.0.0");
  // Recorded on a first install, so later runs go by this value and not by whichever folders
  // happen to exist.
  EXPECT_EQ(state->gateway_layout, "current");
}

TEST(InstallGateway, ANewTillWithoutTerminalIsRefusedBeforeAnythingChanges) {
  GatewayTill till;
  till.publish();
  // The refusal is reported inside the entry while the deployment itself still returns a report,
  // which is why the ordinary helper can be used.
  Entry entry = till.run_gateway();
  EXPECT_EQ(entry.action, "failed");
  EXPECT_EQ(entry.error,
            "no gateway.toml yet: pass --terminal <address of this till's card terminal>; "
            "nothing guessed, nothing installed");
  EXPECT_TRUE(entry.notes.empty());
  // Checks the folders and not just the files: the refusal has to come before any directory is
  // created. The empty step log below shows the same for rights, shortcuts and the rule.
  EXPECT_FALSE(till.exists(till.exe.parent_path()));
  EXPECT_FALSE(till.exists(till.dir));
  EXPECT_TRUE(till.step_log().empty());
  auto state = state::State::load(till.files, till.state_path());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->components.contains("gateway"));
}

// An unchanged gateway with a file of its own: what is written, noted and kept.
TEST(InstallGateway, AnExistingFileIsOnlyEverCompleted) {
  // kasse1 lacks "receipts" and its id: both are added, by two writes of one run.
  std::string lacking(COMPLETE_CONFIG);
  // Both lines have to occur in COMPLETE_CONFIG exactly as written here; otherwise find returns
  // npos and erase throws. What remains ends inside the setup table, so the two keys the run adds
  // can simply follow at the end.
  for (std::string_view line : {"receipts = \"Terminal\"\n", "terminal_id = 555\n"}) {
    lacking.erase(lacking.find(line), line.size());
  }
  // `written` says whether the run touches the file at all, which decides what the backup must
  // hold afterwards; `after` alone would not tell an untouched file from one rewritten with the
  // same bytes.
  struct Case {
    const char* what;
    std::string existing;
    std::optional<std::string> terminal;
    std::string probe;
    std::vector<std::string> notes;
    std::string after;  // the file after the run
    bool written;
  };
  const Case cases[] = {
      {"complete: not written",
       std::string(COMPLETE_CONFIG),
       std::nullopt,
       "",
       {},
       std::string(COMPLETE_CONFIG),
       false},
      {"the same terminal, written another way: nothing said",
       std::string(COMPLETE_CONFIG),
       "10.0.0.5",
       "",
       {},
       std::string(COMPLETE_CONFIG),
       false},
      {"another terminal is only reported",
       std::string(COMPLETE_CONFIG),
       "10.0.0.6:20008",
       "",
       {"gateway.toml keeps terminal 10.0.0.5:20007; --terminal 10.0.0.6:20008 is only for a new "
        "one"},
       std::string(COMPLETE_CONFIG),
       false},
      {"a missing key and id are added, every byte kept",
       lacking,
       "192.168.20.123",
       "kasse1\t-\t77\n",
       {"gateway.toml keeps terminal 10.0.0.5:20007; --terminal 192.168.20.123 is only for a new "
        "one",
        "gateway.toml: added missing keys, kept every existing value",
        "kasse1 pinned to terminal 77"},
       lacking + "receipts = \"Terminal\"\nterminal_id = 77\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayTill till;
    till.publish();
    // The record matches the published release, so nothing is to be downloaded, although the
    // program on disk holds other bytes.
    till.installed("2.0.0", PROGRAM);
    // An unchanged gateway has no download to probe with, so the last case depends on this cached
    // copy, whose digest equals the recorded one.
    till.put(till.roots.cache("gateway", "2.0.0") / "payment_gateway.exe", PROGRAM);
    till.put(till.config, c.existing);
    till.put(fs::path(till.config) += ".bak", "a backup from an earlier run");
    till.opts.terminal = c.terminal;
    till.probe_prints(c.probe);
    Entry entry = till.run_gateway();
    EXPECT_EQ(entry.action, "unchanged");
    EXPECT_EQ(entry.notes, c.notes);
    EXPECT_EQ(till.read(till.config), c.after);
    // The last case writes twice, first the key and then the id. The backup must still hold the
    // file as it was before the run, not the state between the two writes, while a run that writes
    // nothing leaves the earlier backup alone.
    EXPECT_EQ(till.read(fs::path(till.config) += ".bak"),
              c.written ? c.existing : "a backup from an earlier run");
    EXPECT_EQ(till.read(till.exe), OLD_PROGRAM);  // unchanged: no program is swapped in
    // The rule opens the file's own port.
    EXPECT_EQ(till.step_log().back(), till.shortcuts_and_rule(9400).back());
  }
}

TEST(InstallGateway, ARunningGatewayIsReplacedButNotProbed) {
  GatewayTill till;
  till.publish();
  till.installed("1.0.0", OLD_PROGRAM);
  till.platform.running = {"payment_gateway.exe"};
  // The file names a terminal but has neither the other keys nor an id, so completing it and
  // wanting an id both come up in this run.
  till.put(till.config, "[channels.kasse1]\nterminal = \"10.0.0.5:20007\"\n");
  Entry entry = till.run_gateway();
  EXPECT_EQ(entry.action, "updated");
  EXPECT_EQ(entry.notes, (std::vector<std::string>{
                             "a gateway was running; it keeps the old image until it is restarted",
                             "gateway.toml: added missing keys, kept every existing value",
                             not_probed("a gateway is running and holds the terminal")}));
  EXPECT_EQ(till.read(till.exe), PROGRAM);
  // The previous program is kept beside the new one under .old. The running process does not stop
  // the swap; it only rules out the probe, and both shortcuts are still made.
  EXPECT_EQ(till.read(fs::path(till.exe) += ".old"), OLD_PROGRAM);
  EXPECT_TRUE(till.platform.commands.empty());
  EXPECT_EQ(till.platform.log("shortcut").size(), 2u);
}

TEST(InstallGateway, AnUnchangedGatewayProbesOnlyWithAVerifiedCachedRelease) {
  struct Case {
    const char* what;
    // Called after the till has its record and configuration, so a case may replace either of
    // them, as the last one does with the state.
    std::function<void(GatewayTill&)> cache;
    bool probed;
  };
  const Case cases[] = {
      {"the release is gone from the cache", [](GatewayTill&) {}, false},
      {"the cached release was altered",
       [](GatewayTill& t) {
         t.put(t.roots.cache("gateway", "2.0.0") / "payment_gateway.exe", "altered");
       },
       false},
      {"a folder is passed over; the digest's case does not matter",
       [](GatewayTill& t) {
         // The folder and the other program have names that sort ahead of the real one, so a
         // search that stops at the first entry, or takes the first .exe without comparing
         // digests, fails this case.
         const fs::path folder = t.roots.cache("gateway", "2.0.0");
         t.mkdir(folder / "a-folder");
         t.put(folder / "b-other.exe", "other");
         t.put(folder / "payment_gateway.exe", PROGRAM);
         // Replaces the state that installed() wrote, with the same digest in upper case. The plan
         // must still come out as unchanged and the cached file must still count as matching. This
         // text does not go through fmt, so its braces are single.
         t.put(t.state_path(), R"({"components":{"gateway":{"version":"2.0.0","sha256":")" +
                                   upper(sha_of(PROGRAM)) + R"(","installed_at":1}}})");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayTill till;
    till.publish();
    till.installed("2.0.0", PROGRAM);
    till.put(till.config, "[channels.kasse1]\nterminal = \"10.0.0.5:20007\"\n");
    c.cache(till);
    // A probe that ends with exit code 3 does not fail the step: the entry stays unchanged, and
    // the code and the error text, without its line end, go into the note.
    till.probe_prints("", "no terminal answered\n", 3);
    Entry entry = till.run_gateway();
    ASSERT_EQ(entry.action, "unchanged") << entry.error.value_or("");
    // Only the last note is compared, because the file also lacks keys and the note about adding
    // them comes before it.
    const std::string last =
        c.probed ? "kasse1: terminal_id unknown, the terminal named no id (exit 3: no terminal "
                   "answered); run the probe from the checklist"
                 : not_probed("no verified gateway binary in the cache to probe with");
    EXPECT_EQ(entry.notes.back(), last);
    // Stops here if the count is wrong, since the next check reads the first command.
    ASSERT_EQ(till.platform.commands.size(), c.probed ? 1u : 0u);
    if (c.probed) {
      EXPECT_EQ(till.platform.commands[0].program,
                till.roots.cache("gateway", "2.0.0") / "payment_gateway.exe");
    }
    // Just the closing calls are compared, because one of the cases has a probe in its log and the
    // others do not. The shortcuts and the rule must come out the same with or without it.
    std::vector<std::string> log = till.step_log();
    const std::vector<std::string> tail = till.shortcuts_and_rule();
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(tail.size()));
    EXPECT_EQ(log, tail);
  }
}

TEST(InstallGateway, TheProbePinsOnlyChannelsWithoutAnId) {
  GatewayTill till;
  till.publish();
  till.opts.terminal = "192.168.20.123";
  // kasse1 already has an id, kasse2 and kasse3 have none, and no channel kasse4 exists. Only
  // kasse1 has a setup table, yet the expected notes name no added keys: the other two channels
  // are not filled up from the template.
  const std::string text =
      "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n"
      "[channels.kasse1]\nterminal = \"10.0.0.5:20007\"\n"
      "[channels.kasse1.driver.zvt.setup]\npassword = 1\nreceipts = \"Terminal\"\n"
      "intermediate_status = true\nterminal_id = 111\n"
      "[channels.kasse2]\nterminal = \"10.0.0.6:20007\"\n"
      "[channels.kasse3]\nterminal = \"10.0.0.7:20007\"\n";
  till.put(till.config, text);
  // One line for each situation: 999 must not replace kasse1's 111, 222 is taken for kasse2, and
  // 444 belongs to no channel of the file. kasse3 gets no line and therefore no id.
  till.probe_prints("kasse1\tx\t999\nkasse2\tx\t222\nkasse4\tx\t444\n");
  Entry entry = till.run_gateway();
  ASSERT_EQ(entry.action, "installed") << entry.error.value_or("");
  // For a channel that stays without an id, the note quotes what the probe printed on a single
  // line: tabs appear as \t and line breaks as " | ", so the reader sees which channels did
  // answer.
  EXPECT_EQ(entry.notes,
            (std::vector<std::string>{
                "gateway.toml keeps terminal 10.0.0.5:20007, 10.0.0.6:20007, 10.0.0.7:20007; "
                "--terminal 192.168.20.123 is only for a new one",
                "kasse2 pinned to terminal 222",
                "kasse3: terminal_id unknown, the terminal named no id (exit 0: kasse1\\tx\\t999 | "
                "kasse2\\tx\\t222 | kasse4\\tx\\t444); run the probe from the checklist"}));
  const std::string after = till.read(till.config);
  EXPECT_NE(after.find("terminal_id = 111\n"), std::string::npos);
  EXPECT_EQ(after.find("999"), std::string::npos);
  EXPECT_EQ(after.find("444"), std::string::npos);
  EXPECT_EQ(after.find("kasse4"), std::string::npos);
  // The original text must be an unbroken prefix of the result, so whatever the id of kasse2 needs
  // is added behind it and no existing line moves.
  EXPECT_TRUE(after.starts_with(text)) << after;
  EXPECT_NE(after.find("terminal_id = 222"), std::string::npos);
  EXPECT_EQ(till.read(fs::path(till.config) += ".bak"), text);
}

// Each place the step can fail, driven directly: the step ends with the message and hands back
// none of the notes it had collected.
TEST(InstallGateway, EachFailureEndsTheStepWithItsMessage) {
  struct Case {
    const char* what;
    // Gets both layers: the till for real obstacles such as links, folders and bad files, and the
    // faulty file layer for operations that are to fail on a given path.
    std::function<void(GatewayTill&, files::FaultyFileOps&)> setup;
    // A function and not a string, because most messages contain paths that are known only once
    // the case's till exists.
    std::function<std::string(const GatewayTill&)> want;  // the message, or its beginning
    bool exact;
  };
  // Inexact cases end in text from the system or a parser, so only the beginning is compared. A
  // folder made under gateway.toml or its .tmp gets in the way of the real read or write.
  // UINT64_MAX does not fit because TOML integers are signed 64-bit, with 9223372036854775807 as
  // the largest.
  const Case cases[] = {
      {"both places hold data",
       [](GatewayTill& t, files::FaultyFileOps&) {
         // Both databases are empty files: that one exists in each place is enough to leave the
         // place in doubt, and the step refuses instead of picking one.
         t.put(t.roots.users / "wintec" / "payment_gateway" / "gateway.sqlite", "");
         t.put(t.dir / "gateway.sqlite", "");
       },
       [](const GatewayTill&) { return std::string("both "); }, false},
      {"gateway.toml cannot be read",
       [](GatewayTill& t, files::FaultyFileOps&) { t.mkdir(t.config / "x"); },
       [](const GatewayTill& t) { return display(t.config) + ": "; }, false},
      {"a terminal that is no address",
       [](GatewayTill& t, files::FaultyFileOps&) { t.opts.terminal = "192.168.20"; },
       [](const GatewayTill&) {
         return std::string(
             "--terminal \"192.168.20\": invalid socket address syntax; an address like "
             "192.168.20.123 or 192.168.20.123:20007");
       },
       true},
      {"a password the template cannot hold",
       [](GatewayTill& t, files::FaultyFileOps&) { t.opts.zvt_password = UINT64_MAX; },
       [](const GatewayTill&) { return std::string("gateway template"); }, false},
      {"the program's folder",
       [](GatewayTill& t, files::FaultyFileOps& f) {
         f.fail(files::FaultyFileOps::Op::CreateDirectories, t.exe.parent_path());
       },
       [](const GatewayTill& t) { return display(t.exe.parent_path()) + ": injected fault"; },
       true},
      {"the gateway folder",
       [](GatewayTill& t, files::FaultyFileOps& f) {
         f.fail(files::FaultyFileOps::Op::CreateDirectories, t.dir);
       },
       [](const GatewayTill& t) { return display(t.dir) + ": injected fault"; }, true},
      {"the folder's rights",
       [](GatewayTill& t, files::FaultyFileOps&) {
         t.platform.fail("grant_modify", "icacls: denied");
       },
       [](const GatewayTill&) { return std::string("icacls: denied"); }, true},
      {"a link at the gateway folder",
       [](GatewayTill& t, files::FaultyFileOps&) { t.files.link(t.dir, t.root / "elsewhere"); },
       [](const GatewayTill& t) { return display(t.dir) + " is a link; refusing to use it"; },
       true},
      {"a link at the autostart folder",
       [](GatewayTill& t, files::FaultyFileOps&) {
         t.files.link(t.roots.startup_folder(), t.root / "elsewhere");
       },
       [](const GatewayTill& t) {
         return display(t.roots.startup_folder()) + " is a link; refusing to use it";
       },
       true},
      {"a link at the desktop's shortcut",
       [](GatewayTill& t, files::FaultyFileOps&) {
         // Here the link is the shortcut file itself inside an ordinary folder, so checking the
         // folder alone would not catch it.
         t.files.link(t.roots.desktop() / "Payment gateway.lnk", t.root / "elsewhere.lnk");
       },
       [](const GatewayTill& t) {
         return display(t.roots.desktop() / "Payment gateway.lnk") +
                " is a link; refusing to use it";
       },
       true},
      {"swapping the program in",
       [](GatewayTill& t, files::FaultyFileOps& f) {
         // The new program is first written as .new and then renamed into place. The fault sits on
         // .new, but the message names the final program path.
         f.fail(files::FaultyFileOps::Op::Rename, fs::path(t.exe) += ".new");
       },
       [](const GatewayTill& t) { return display(t.exe) + ": injected fault"; }, true},
      {"writing gateway.toml",
       [](GatewayTill& t, files::FaultyFileOps&) { t.mkdir(fs::path(t.config) += ".tmp/x"); },
       [](const GatewayTill& t) { return display(t.config) + ": "; }, false},
      {"an existing file that is no TOML",
       [](GatewayTill& t, files::FaultyFileOps&) { t.put(t.config, "[gateway\n"); },
       [](const GatewayTill&) { return std::string("gateway.toml: "); }, false},
      {"the probe cannot be started",
       [](GatewayTill& t, files::FaultyFileOps&) { t.platform.fail("run", "probe: not found"); },
       [](const GatewayTill&) { return std::string("probe: not found"); }, true},
      {"a driver that is no table",
       [](GatewayTill& t, files::FaultyFileOps&) {
         // A string where the id needs nested tables. The step must report this and not replace
         // the value a person wrote.
         t.put(t.config, "[channels.kasse1]\ndriver = \"zvt\"\n");
       },
       [](const GatewayTill&) { return std::string("gateway.toml: driver is not a table"); }, true},
      {"the autostart folder",
       [](GatewayTill& t, files::FaultyFileOps& f) {
         f.fail(files::FaultyFileOps::Op::CreateDirectories, t.roots.startup_folder());
       },
       [](const GatewayTill& t) { return display(t.roots.startup_folder()) + ": injected fault"; },
       true},
      {"a shortcut",
       [](GatewayTill& t, files::FaultyFileOps&) {
         t.platform.fail("shortcut", "shortcut x: exit 1: no shell");
       },
       [](const GatewayTill&) { return std::string("shortcut x: exit 1: no shell"); }, true},
      {"the firewall rule",
       [](GatewayTill& t, files::FaultyFileOps&) {
         t.platform.fail("firewall_loopback", "firewall: exit 1: denied");
       },
       [](const GatewayTill&) { return std::string("firewall: exit 1: denied"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayTill till;
    // A terminal and a good probe answer are set before the case's setup, so each case starts from
    // a till that could succeed and spoils one thing, or overrides these values.
    till.opts.terminal = "192.168.20.123";
    till.probe_prints("kasse1\tx\t40917735\n");
    files::FaultyFileOps faulty(till.files);
    c.setup(till, faulty);
    Machine machine = till.machine_over(faulty);
    RunContext ctx{till.roots, till.opts, machine};
    Plan plan;
    plan.entry.name = "gateway";
    // A note that was there before the step, so the check after the run can tell "nothing
    // appended" from "everything cleared".
    plan.entry.notes = {"from planning"};
    plan.artifact = manifest::Artifact{"2.0.0", "payment_gateway.exe", sha_of(PROGRAM)};
    // Lies beside the data folder, not in it, so putting the download there does not pass through
    // the link that one case places at the data folder.
    plan.file = till.dir.parent_path() / "download" / "payment_gateway.exe";
    till.put(*plan.file, PROGRAM);
    RunState run;
    auto done = install_gateway(ctx, run, plan);
    ASSERT_FALSE(done);
    const std::string want = c.want(till);
    if (c.exact) {
      EXPECT_EQ(done.error(), want);
    } else {
      EXPECT_TRUE(done.error().starts_with(want)) << done.error();
    }
    EXPECT_EQ(plan.entry.notes, std::vector<std::string>{"from planning"});
    // Nothing is ever made or written through a link.
    EXPECT_FALSE(till.exists(till.root / "elsewhere" / "gateway.toml"));
    EXPECT_FALSE(till.exists(till.root / "elsewhere" / "payment_gateway"));
    EXPECT_FALSE(till.exists(till.root / "elsewhere" / "Payment gateway.lnk"));
    const std::string_view what = c.what;
    if (what.starts_with("a link at the")) {
      const std::string message = c.want(till);
      // Cuts the path out of the expected message: everything before " is a link". It is the
      // linked folder in two cases and the full shortcut path in the third.
      const std::string linked = message.substr(0, message.find(" is a link"));
      // Other shortcuts may have been made before the step reached the link, as the autostart one
      // is before the desktop's, so only calls that begin with the linked path are ruled out.
      for (const std::string& call : till.platform.log("shortcut")) {
        EXPECT_FALSE(call.starts_with("shortcut " + linked)) << call;
      }
    }
    if (what.starts_with("a link at the gateway")) {
      // The link must be noticed before rights are granted, since granting them on a link could
      // change the folder it points to. The other two link cases have an ordinary data folder, so
      // they are not held to this.
      EXPECT_TRUE(till.platform.log("grant_modify").empty()) << "no right granted";
    }
  }
}

// The release's check runs the new program in place, after gateway.toml and before the
// terminal ids, shortcuts and rule; a program that fails it is taken away again.
TEST(InstallGateway, AProgramThatFailsItsCheckDoesNotStay) {
  const std::vector<std::string> check{"--self-test", "--strict"};
  struct Case {
    const char* what;
    std::optional<std::string_view> before;  // the program on the till before the run
    std::optional<platform::Output> answer;  // the check's; none: it passes
    bool put_back_fails;
    std::string error;  // "{exe}" and "{old}" stand for the program and its ".old"
    std::optional<std::string_view> after;  // the program after the run
    std::optional<std::string_view> old;    // "{exe}.old" after the run
  };
  // Shows which line becomes the reason: the last one of the error output that is not blank, here
  // "RuntimeError: no terminal", even though a blank line follows it.
  const platform::Output traceback{"checking\n",
                                   "Traceback (most recent call last):\r\n  File \"x\"\r\n"
                                   "RuntimeError: no terminal\r\n\r\n",
                                   3};
  // Without error output the reason comes from standard output, as in the timeout case, where the
  // absent exit code means the program did not finish. If both are blank, only the status is
  // given: 0xC0000135 is held as -1073741515 in an int32_t and printed in hexadecimal. When the
  // program already was this release there is nothing older to go back to, so it stays and no .old
  // appears.
  const Case cases[] = {
      {"passes: the new program stays, the previous one is kept", OLD_PROGRAM, std::nullopt, false,
       "", PROGRAM, OLD_PROGRAM},
      {"fails: the previous program is back", OLD_PROGRAM, traceback, false,
       "check failed: exit status 3: RuntimeError: no terminal; the previous {exe} is back",
       OLD_PROGRAM, std::nullopt},
      {"times out: the previous program is back", OLD_PROGRAM,
       platform::Output{"waiting for the terminal\n", "", std::nullopt}, false,
       "check failed: timed out after 120s: waiting for the terminal; the previous {exe} is back",
       OLD_PROGRAM, std::nullopt},
      {"fails silently with a Windows status on a till without a gateway: the program goes",
       std::nullopt, platform::Output{"", " \r\n", static_cast<int32_t>(0xC0000135)}, false,
       "check failed: exit status 0xC0000135; {exe} is removed", std::nullopt, std::nullopt},
      {"fails and the previous program cannot be renamed back", OLD_PROGRAM, traceback, true,
       "check failed: exit status 3: RuntimeError: no terminal; putting the previous one back "
       "failed too (injected fault), it is at {old}",
       PROGRAM, OLD_PROGRAM},
      {"fails on a program that already was this release", PROGRAM, traceback, false,
       "check failed: exit status 3: RuntimeError: no terminal; {exe} was this release before "
       "the run and is left in place",
       PROGRAM, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayTill till;
    till.release("gateway", till.publish_file("payment_gateway.exe", PROGRAM, "2.0.0"));
    till.manifest.components["gateway"].current.check = check;
    // The record says 1.0.0 even when the bytes are already those of 2.0.0, so a download is
    // planned and the check runs in that case too.
    if (c.before) till.installed("1.0.0", *c.before, *c.before);
    // Every key and the terminal id are present, so no probe is wanted and the check is the only
    // command that can run.
    till.put(till.config, COMPLETE_CONFIG);
    till.platform.on_run = [&](const platform::Cmd&) -> Result<platform::Output> {
      return c.answer.value_or(platform::Output{"ok\n", "", 0});
    };
    files::FaultyFileOps faulty(till.files);
    if (c.put_back_fails) {
      // The fault is tied to .old, so moving the new program in still works and only the way back
      // fails. That leaves the rejected program in place and the previous one at .old.
      faulty.fail(files::FaultyFileOps::Op::Rename, fs::path(till.exe) += ".old");
    }
    Machine machine = till.machine_over(faulty);
    RunContext ctx{till.roots, till.opts, machine};
    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    const Entry& entry = report->components.at(0);
    std::string error = c.error;
    // Each message holds a placeholder at most once, so a single replacement per key is enough.
    for (auto [key, path] : {std::pair{std::string("{exe}"), till.exe},
                             std::pair{std::string("{old}"), fs::path(till.exe) += ".old"}}) {
      if (auto at = error.find(key); at != std::string::npos) {
        error.replace(at, key.size(), display(path));
      }
    }
    EXPECT_EQ(entry.error.value_or(""), error);
    EXPECT_EQ(entry.action, c.answer ? "failed" : "updated");
    // A failed component makes the report as a whole not ok, although the deployment still returns
    // one.
    EXPECT_EQ(report->ok, !c.answer);
    // get gives no value when the file does not exist, so one comparison covers both the content
    // and the absence of the program. After a successful put-back .old is gone, because it was
    // renamed and not copied.
    EXPECT_EQ(till.files.get(till.exe), c.after);
    EXPECT_EQ(till.files.get(fs::path(till.exe) += ".old"), c.old);

    // The state keeps what it recorded unless the check passed.
    auto state = state::State::load(till.files, till.state_path());
    ASSERT_TRUE(state) << state.error();
    const auto recorded = state->components.find("gateway");
    if (!c.answer) {
      ASSERT_NE(recorded, state->components.end());
      EXPECT_EQ(recorded->second.version, "2.0.0");
    } else if (c.before) {
      ASSERT_NE(recorded, state->components.end());
      EXPECT_EQ(recorded->second.version, "1.0.0");
    } else {
      EXPECT_EQ(recorded, state->components.end());
    }

    // The check is the program in its place with the check's arguments, in its own folder.
    ASSERT_EQ(till.platform.commands.size(), 1u);
    const platform::Cmd& ran = till.platform.commands[0];
    EXPECT_EQ(ran.program, till.exe);
    EXPECT_EQ(ran.args, check);
    EXPECT_EQ(ran.cwd, till.exe.parent_path());
    EXPECT_EQ(ran.timeout, std::chrono::seconds(120));
    // A failed check ends the step at this point: the log stops with the check itself, and neither
    // shortcut nor rule refers to a program that was taken away.
    const std::vector<std::string> before_check{
        "grant_modify " + display(till.dir) + " wintec", "is_running payment_gateway.exe",
        "run " + display(till.exe) + " --self-test --strict"};
    EXPECT_EQ(till.step_log(),
              c.answer ? before_check : before_check + till.shortcuts_and_rule(9400));
  }
}

// Wherever a till keeps the gateway's data, its program is the one in Program Files: the
// shortcuts and the firewall rule name it, with --dir naming the data folder. A till set up in
// the older place (program and data in the till user's profile) keeps its data there and has its
// program moved by its next install, the same release again if need be; a gateway.toml a user
// makes in the profile of a till without a gateway, or beside one whose layout is recorded,
// switches nothing and is named in a note. The layout in use is recorded in the state.
TEST(InstallGateway, TheProgramIsInProgramFilesWhereverTheDataIs) {
  // The four starting tills. Inside this test the name hides the fixture's base type, while
  // GatewayTill can still be used.
  enum class Till { New, InTheProfile, InTheProfileSameRelease, Recorded };
  struct Case {
    const char* what;
    Till till;
    bool removal_fails;
    std::string action;
    std::string data;                // "older" or "current": the folder the step used
    std::vector<std::string> notes;  // "{older}", "{current}", "{exe}", "{older_exe}" replaced
  };
  const std::string unused_older =
      "{older} holds a gateway configuration or database that this till's gateway does not use "
      "(its data is in {current}); left alone";
  const std::string moved = "the program moved to {exe}, its data stays in {older}";
  const std::string ADDED_KEYS = "gateway.toml: added missing keys, kept every existing value";
  // The same-release till has the chosen version on record and still comes out as "updated",
  // because its program has to move to Program Files. It is not probed although no gateway is
  // running: the data folder in the profile is reason enough. In the recorded case the files in
  // the profile lead to a note and nothing else.
  const Case cases[] = {
      {"a gateway.toml made in the profile of a till without a gateway",
       Till::New,
       false,
       "installed",
       "current",
       {unused_older, "gateway.toml written for terminal 192.168.20.123:20007",
        "kasse1 pinned to terminal 40917735"}},
      {"a till set up in the profile, updated",
       Till::InTheProfile,
       false,
       "updated",
       "older",
       {"a gateway was running; it keeps the old image until it is restarted", ADDED_KEYS,
        not_probed("a gateway is running and holds the terminal"),
        moved + "; {older_exe} removed"}},
      {"a till set up in the profile whose release is the chosen one",
       Till::InTheProfileSameRelease,
       false,
       "updated",
       "older",
       {ADDED_KEYS, not_probed("its data folder is in the till user's profile"),
        moved + "; {older_exe} removed"}},
      {"the older program cannot be removed",
       Till::InTheProfile,
       true,
       "updated",
       "older",
       {"a gateway was running; it keeps the old image until it is restarted", ADDED_KEYS,
        not_probed("a gateway is running and holds the terminal"),
        moved + "; {older_exe} could not be removed (injected fault), nothing starts it any more"}},
      {"a layout recorded current, files made in the profile since",
       Till::Recorded,
       false,
       "unchanged",
       "current",
       {unused_older}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayTill till;
    till.publish();
    const fs::path older = till.roots.users / "wintec" / "payment_gateway";
    const fs::path older_exe = older / "payment_gateway.exe";
    const std::string channel = "[channels.kasse1]\nterminal = \"10.0.0.5:20007\"\n";
    // `layout` is a piece of JSON with its own trailing comma, placed in front of "components". An
    // empty string gives a state in which no layout is recorded, so the step has to work it out
    // from the folders.
    const auto record = [&](std::string_view version, std::string_view bytes,
                            std::string_view layout) {
      till.put(till.state_path(),
               fmt::format(R"({{{}"components":{{"gateway":{{"version":"{}","sha256":"{}",)"
                           R"("installed_at":1}}}}}})",
                           layout, version, sha_of(bytes)));
    };
    switch (c.till) {
      case Till::New:
        till.opts.terminal = "192.168.20.123";
        till.put(older / "gateway.toml", "# the till user's\n");
        till.probe_prints("kasse1\tZVT\t40917735\n");
        break;
      case Till::InTheProfile:
        till.put(older_exe, OLD_PROGRAM);
        till.put(older / "gateway.toml", channel);
        record("1.0.0", OLD_PROGRAM, "");
        till.platform.running = {"payment_gateway.exe"};
        break;
      case Till::InTheProfileSameRelease:
        till.put(older_exe, PROGRAM);
        till.put(older / "gateway.toml", channel);
        // Content that can be recognised afterwards, to show that moving the program leaves the
        // payment data alone.
        till.put(older / "gateway.sqlite", "today's payments");
        record("2.0.0", PROGRAM, "");
        break;
      case Till::Recorded:
        till.installed("2.0.0", PROGRAM, PROGRAM);
        till.put(till.config, COMPLETE_CONFIG);
        // Replaces the state installed() has just written, adding the recorded layout; that call
        // is needed only for the program file.
        record("2.0.0", PROGRAM, R"("gateway_layout":"current",)");
        till.put(older / "gateway.toml", "# the till user's\n");
        till.put(older_exe, "the till user's program");
        break;
    }
    files::FaultyFileOps faulty(till.files);
    if (c.removal_fails) faulty.fail(files::FaultyFileOps::Op::Remove, older_exe);
    Machine machine = till.machine_over(faulty);
    RunContext ctx{till.roots, till.opts, machine};
    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    const Entry& entry = report->components.at(0);
    EXPECT_EQ(entry.action, c.action) << entry.error.value_or("");
    std::vector<std::string> notes = c.notes;
    for (std::string& note : notes) {
      // The keys include the closing brace, so {older} cannot match inside {older_exe} and their
      // order does not matter. A note may name the same folder more than once, hence the loop.
      for (auto [key, path] :
           {std::pair{std::string("{older_exe}"), older_exe},
            std::pair{std::string("{older}"), older}, std::pair{std::string("{current}"), till.dir},
            std::pair{std::string("{exe}"), till.exe}}) {
        for (auto at = note.find(key); at != std::string::npos; at = note.find(key)) {
          note.replace(at, key.size(), display(path));
        }
      }
    }
    EXPECT_EQ(entry.notes, notes);
    EXPECT_EQ(till.read(till.exe), PROGRAM);
    const bool in_profile = c.data == "older";
    // The data stays where it is; the program in the profile goes unless it cannot.
    if (c.till == Till::New || c.till == Till::Recorded) {
      EXPECT_EQ(till.read(older / "gateway.toml"), "# the till user's\n");
    }
    if (c.till == Till::InTheProfileSameRelease) {
      EXPECT_EQ(till.read(older / "gateway.sqlite"), "today's payments");
    }
    if (in_profile) {
      // The program in the profile is still there exactly when its removal was made to fail, and
      // that failure costs a note, not the step.
      EXPECT_EQ(till.exists(older_exe), c.removal_fails);
    }
    if (c.till == Till::Recorded) {
      EXPECT_EQ(till.read(older_exe), "the till user's program");
    }
    // Shortcuts and rule: the program in Program Files, --dir the data folder.
    if (in_profile) till.dir = older;
    std::vector<std::string> log = till.step_log();
    // The recorded till has COMPLETE_CONFIG and so port 9400; the others get the listen line from
    // the template, either in a new file or as an added key.
    const std::vector<std::string> tail =
        till.shortcuts_and_rule(c.till == Till::Recorded ? 9400 : 9310);
    // Stops on a log that is too short, because stepping back past its beginning in the erase
    // below would be undefined.
    ASSERT_GE(log.size(), tail.size());
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(tail.size()));
    EXPECT_EQ(log, tail);
    // Nothing is started in the data folder or the profile.
    for (const platform::Cmd& cmd : till.platform.commands) {
      EXPECT_NE(cmd.cwd, older);
      EXPECT_NE(cmd.cwd, till.roots.gateway_data());
      EXPECT_NE(cmd.program, older_exe);
    }
    auto state = state::State::load(till.files, till.state_path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->gateway_layout, c.data);
  }
}

TEST(InstallGateway, ARunWithoutADownloadRunsNoCheck) {
  GatewayTill till;
  till.release("gateway", till.publish_file("payment_gateway.exe", PROGRAM, "2.0.0"));
  till.manifest.components["gateway"].current.check = {"--self-test"};
  till.installed("2.0.0", PROGRAM, PROGRAM);
  till.put(till.config, COMPLETE_CONFIG);
  // Makes starting any program an error, so a check or probe that did run would turn the entry
  // into a failure and not go unnoticed.
  till.platform.fail("run", "nothing may run");
  Entry entry = till.run_gateway();
  EXPECT_EQ(entry.action, "unchanged");
  EXPECT_EQ(entry.error, std::nullopt);
  EXPECT_TRUE(till.platform.log("run").empty());
}

TEST(InstallGateway, NoDownloadAndNoGatewayDoesNothing) {
  GatewayTill till;
  Plan plan;
  plan.entry.name = "gateway";
  RunState run;
  EXPECT_TRUE(install_gateway(till.ctx, run, plan));
  // Looks at the whole log, not step_log(): the step is called directly, so even a single question
  // to the platform would count as doing something.
  EXPECT_TRUE(till.platform.log().empty());
  EXPECT_FALSE(till.exists(till.dir));
}

}  // namespace
}  // namespace kestrun::deploy
