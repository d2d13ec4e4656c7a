// --status and --history over the in-memory files: the lock fresh and stale, an owed reboot,
// the cache's size without links, the last run's outcome, and a till kestrun never ran on.
#include "main/status.h"

#include <gtest/gtest.h>

#include "files/mem_file_ops.h"
#include "state/accepted.h"
#include "state/history.h"
#include "state/reboot_owed.h"
#include "state/remembered.h"
#include "util/text.h"

namespace kestrun {
namespace {

using std::chrono::seconds;

// A till in memory that has already been deployed to, with uv and startup installed. Its state is
// written through State::save, so read_status loads it as it would a real file, and a test changes
// single files before reading. Times are given relative to t0, which the expected texts show as
// 2026-12-01T00:00:00Z.
struct Till {
  files::MemFileOps ops;
  Roots roots{"/pf", "/pd", "/users", "/scale"};
  const std::chrono::system_clock::time_point t0 = files::MemFileOps::FIXED_TIME;

  Till() {
    ops.create_directories(roots.deploy_dir()).value();
    state::State installed;
    installed.site = "shop-12";
    installed.record("uv", "0.5.1", "aa", t0);
    installed.record("startup", "1.3.0", "bb", t0);
    // Recording startup a second time, a minute later, is what makes 1.3.0 its previous version;
    // the tests rely on both the version and the time.
    installed.record("startup", "1.4.0", "cc", t0 + seconds(60));
    installed.save(ops, roots.state_file()).value();
  }
  // An EXPECT does not stop the test, so a failed read gives back an empty status and the error is
  // never dereferenced as a value.
  TillStatus status(std::chrono::system_clock::time_point now) {
    auto read = read_status(ops, roots, now);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : TillStatus{};
  }
  // The printed text is parsed back, so these checks cover the output itself. Plain nlohmann::json
  // sorts its keys, so comparisons with it do not depend on the order of members.
  nlohmann::json json(std::chrono::system_clock::time_point now) {
    return nlohmann::json::parse(status_json(status(now), roots));
  }
};

TEST(Status, HoldsAndFailedChecksAreShown) {
  Till till;
  // 1'800'000'000 seconds is 2027-01-15T08:00:00Z, and the failed check below lies 60 seconds
  // later, at 08:01:00.
  state::save_holds(till.ops, till.roots.holds_file(), {{"startup", {"1.4.0", 1'800'000'000}}})
      .value();
  state::save_failed_checks(till.ops, till.roots.failed_checks_file(),
                            {{"bridge", {"0.9.0", "dd", 1'800'000'060, "exit status 1: boom"}}})
      .value();
  const TillStatus status = till.status(till.t0);
  const std::string text = status_text(status, till.roots);
  // The whole line is matched, with "held" padded to the 15 columns of the label and the hint
  // naming the component again.
  EXPECT_NE(text.find("held           startup at 1.4.0 since 2027-01-15T08:00:00Z; "
                      "--release-hold startup lets it go\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("failed check   bridge 0.9.0 on 2027-01-15T08:01:00Z: exit status 1: boom; "
                      "not tried again until its release changes or --retry bridge\n"),
            std::string::npos)
      << text;
  const auto j = nlohmann::json::parse(status_json(status, till.roots));
  EXPECT_EQ(j["holds"]["startup"]["version"], "1.4.0");
  EXPECT_EQ(j["holds"]["startup"]["since"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["failed_checks"]["bridge"]["version"], "0.9.0");
  EXPECT_EQ(j["failed_checks"]["bridge"]["at"], "2027-01-15T08:01:00Z");
  EXPECT_EQ(j["failed_checks"]["bridge"]["message"], "exit status 1: boom");
  // With no damage the member is an empty array, not null.
  EXPECT_EQ(j["damaged"], nlohmann::json::array());
}

TEST(Status, InstalledComponentsAndAnEmptyTill) {
  Till till;
  nlohmann::json j = till.json(till.t0);
  EXPECT_EQ(j["deployed"], true);
  EXPECT_EQ(j["site"], "shop-12");
  EXPECT_EQ(j["components"]["uv"]["version"], "0.5.1");
  EXPECT_EQ(j["components"]["uv"]["installed_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(j["components"]["startup"]["version"], "1.4.0");
  EXPECT_EQ(j["components"]["startup"]["previous"], "1.3.0");
  EXPECT_EQ(j["components"]["startup"]["installed_at"], "2026-12-01T00:01:00Z");
  // The JSON form leaves out a component that is not installed, while the text form below names
  // it, since that one goes through the list of known components.
  EXPECT_FALSE(j["components"].contains("gateway"));
  EXPECT_EQ(j["lock"], nullptr);
  EXPECT_EQ(j["reboot_owed"], false);
  EXPECT_EQ(j["accepted"], nullptr);
  EXPECT_EQ(j["last_run"], nullptr);
  // Nothing has been put in the cache yet, so this also covers a cache folder that does not exist.
  EXPECT_EQ(j["cache_bytes"], 0);
  const std::string text = status_text(till.status(till.t0), till.roots);
  EXPECT_NE(text.find("startup        1.4.0               installed 2026-12-01T00:01:00Z, "
                      "before it 1.3.0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("gateway        not installed\n"), std::string::npos) << text;

  // These files hold no folders at all, so reading stops at the first folder check. That is a
  // success with `deployed` false, and the text is then one sentence without any of the labelled
  // lines.
  files::MemFileOps empty;
  auto never = read_status(empty, till.roots, till.t0);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->deployed);
  EXPECT_EQ(status_text(*never, till.roots),
            "kestrun has not run on this till: " + display(till.roots.deploy_dir()) +
                " does not exist\n");
}

TEST(Status, TheLockHolderFreshAndStale) {
  Till till;
  // The holder started 100 seconds before t0, yet the ages expected below count from t0: the age
  // follows the lock file's own time, not the start written inside it.
  lock::Holder holder{4242, 1'796'083'100, std::string(32, 'a')};
  till.ops.put(till.roots.lock_file(), holder.to_json());
  struct Case {
    seconds after_touch;
    std::uint64_t age;
    bool stale;
  };
  // The limit itself is still fresh: an age of 600 seconds is not stale and 601 is. A clock 5
  // seconds behind the heartbeat gives 0, not a negative or wrapped number.
  const Case cases[] = {{seconds(12), 12, false},
                        {lock::STALE_AFTER, 600, false},
                        {lock::STALE_AFTER + seconds(1), 601, true},
                        {seconds(-5), 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_touch.count());
    TillStatus status = till.status(till.t0 + c.after_touch);
    ASSERT_TRUE(status.lock);
    ASSERT_TRUE(status.lock->holder);
    EXPECT_EQ(status.lock->holder->pid, 4242u);
    EXPECT_EQ(status.lock->heartbeat_age, c.age);
    EXPECT_EQ(status.lock->stale, c.stale);
  }
  nlohmann::json j = till.json(till.t0 + seconds(700));
  EXPECT_EQ(j["lock"]["pid"], 4242);
  EXPECT_EQ(j["lock"]["since"], "2026-11-30T23:58:20Z");
  EXPECT_EQ(j["lock"]["stale"], true);
  // A start beyond any calendar is shown as the number the file holds.
  till.ops.put(till.roots.lock_file(), R"({"pid":1,"started":18446744073709551615,"token":"x"})");
  // The largest unsigned 64-bit number is accepted as a start and lies past the last time shown as
  // a date, so it is printed as it stands.
  EXPECT_EQ(till.json(till.t0)["lock"]["since"], "18446744073709551615 unix time");
  // A lock file that does not say who holds it still shows the lock as held.
  till.ops.put(till.roots.lock_file(), "{\"pid\":");
  // The text breaks off inside the object, so no holder can be parsed, but the file's presence
  // alone keeps the lock reported.
  TillStatus damaged = till.status(till.t0 + seconds(3));
  ASSERT_TRUE(damaged.lock);
  EXPECT_FALSE(damaged.lock->holder);
  EXPECT_NE(status_text(damaged, till.roots).find("does not say by whom"), std::string::npos);
}

TEST(Status, RebootOwedAcceptedTimeAndCacheSizeWithoutLinks) {
  Till till;
  state::owe_reboot(till.ops, till.roots.reboot_owed_file(), till.t0).value();
  state::save_accepted(till.ops, till.roots.accepted_file(), "2026-12-01T10:00:00Z").value();
  // The three real files make 1000 + 234 + 6 = 1240 bytes, and the last of them lies one folder
  // deeper to show that subfolders are entered.
  till.ops.put(till.roots.cache("uv", "0.5.1") / "uv.zip", std::string(1000, 'u'));
  till.ops.put(till.roots.cache("startup", "1.4.0") / "a.zip", std::string(234, 's'));
  till.ops.put(till.roots.cache("startup", "1.4.0") / "deeper" / "b.part", std::string(6, 'b'));
  // Bytes behind links are not the cache's.
  till.ops.put("/elsewhere/big", std::string(5000, 'x'));
  till.ops.put("/elsewhere/dir/big", std::string(7000, 'x'));
  // One link stands where a component's folder would be and the next among a version's files, so
  // both the folder and the file side of the walk meet a link. Following them would add 7000 and
  // 5000 bytes.
  till.ops.link(till.roots.cache("gateway"), "/elsewhere/dir");
  till.ops.link(till.roots.cache("uv", "0.5.1") / "to_file", "/elsewhere/big");
  nlohmann::json j = till.json(till.t0);
  EXPECT_EQ(j["reboot_owed"], true);
  EXPECT_EQ(j["accepted"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(j["cache_bytes"], 1240);
}

// A damaged installed.json no longer hides the till's status: what can be read of it is shown,
// and the damage is named. A file that cannot be read at all, and a link at the deploy folder,
// still refuse.
TEST(Status, ADamagedFileIsShownAsFarAsItReadsAndALinkIsRefused) {
  // Each case is an installed.json the strict loader refuses but a plain read can open. In the
  // second, one missing time makes the loader refuse the whole file, yet both versions are
  // recovered, because a record needs no more than a version text. In the third, the number under
  // uv is dropped and bridge is kept without its hash.
  const struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> site;
    std::vector<std::string> versions;  // "name=version"
  } cases[] = {
      {"not JSON", "{", std::nullopt, {}},
      {"one record without its time",
       R"({"site":"shop-12","components":{"uv":{"version":"0.5.1","sha256":"aa"},)"
       R"("startup":{"version":"1.4.0","sha256":"cc","installed_at":1}}})",
       "shop-12",
       {"startup=1.4.0", "uv=0.5.1"}},
      {"a record that is no object",
       R"({"components":{"uv":7,"bridge":{"version":"0.9.0"}}})",
       std::nullopt,
       {"bridge=0.9.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.ops.put(till.roots.state_file(), c.text);
    auto damaged = read_status(till.ops, till.roots, till.t0);
    ASSERT_TRUE(damaged) << damaged.error();
    // The file is read several times over, but its damage must be noted once.
    ASSERT_EQ(damaged->damaged.size(), 1u);
    EXPECT_TRUE(damaged->damaged[0].starts_with(display(till.roots.state_file()) + ": "))
        << damaged->damaged[0];
    EXPECT_EQ(damaged->installed.site, c.site);
    std::vector<std::string> versions;
    for (const auto& [name, installed] : damaged->installed.components) {
      versions.push_back(name + "=" + installed.version);
    }
    // The versions are expected in the order of the names, startup before uv, and not in the order
    // of the file.
    EXPECT_EQ(versions, c.versions);
    const std::string text = status_text(*damaged, till.roots);
    EXPECT_NE(text.find("damaged        " + damaged->damaged[0] + "\n"), std::string::npos) << text;
    const auto j = nlohmann::json::parse(status_json(*damaged, till.roots));
    EXPECT_EQ(j["damaged"], nlohmann::json::array({damaged->damaged[0]}));
  }

  Till till;
  files::MemFileOps ops;
  ops.create_directories("/elsewhere/deploy").value();
  // The maker's folder is a real one here, so its check passes and the refusal must come from the
  // link at the deploy folder. The Till above lends its paths and its time; its files are not
  // used.
  ops.create_directories(till.roots.maker_data()).value();
  ops.link(till.roots.deploy_dir(), "/elsewhere/deploy");
  auto linked = read_status(ops, till.roots, till.t0);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), display(till.roots.deploy_dir()) + " is a link; refusing to use it");
}

// Builds a history line with a report and without args, deployer or releases; tests that need
// those members add them afterwards. The same text serves as start and end, and "ok" follows from
// the exit status.
nlohmann::ordered_json report_run(std::string end, int exit, nlohmann::ordered_json components,
                                  bool dry_run = false) {
  return {{"start", end},
          {"end", end},
          {"exit", exit},
          {"report", {{"dry_run", dry_run}, {"components", components}, {"ok", exit == 0}}}};
}

TEST(Status, WhatARunDidInAFewWords) {
  // The four entries cover a version with none before it, an unchanged one that must not be named,
  // a change from one version to another, and a failure without an error text, which must end
  // after its version.
  const nlohmann::ordered_json changed = nlohmann::ordered_json::parse(R"([
    {"name":"uv","before":null,"after":"0.5.1","action":"installed"},
    {"name":"gateway","before":"2.3.0","after":"2.3.0","action":"unchanged"},
    {"name":"startup","before":"1.3.0","after":"1.4.0","action":"updated"},
    {"name":"bridge","before":null,"after":"0.9.2","action":"failed"}])");
  // T1b fails with the same version before and after, so the version appears once and the quotes
  // inside its error are escaped. In T1c the 300 letters are cut to 120, leaving 180 to report.
  // The last case has an end that is no text and neither exit nor report, so each part falls back
  // to its placeholder.
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {report_run("T1", 1, changed),
       "T1  exit 1  uv installed 0.5.1, startup updated 1.3.0 -> 1.4.0, bridge failed 0.9.2"},
      {report_run("T1b", 1,
                  nlohmann::ordered_json::parse(
                      R"([{"name":"startup","before":"1.3.0","after":"1.3.0",)"
                      R"("action":"failed","error":"check failed: exit status 1: )"
                      R"(ImportError: no module named \"odoo\""}])")),
       "T1b  exit 1  startup failed 1.3.0: \"check failed: exit status 1: ImportError: no module "
       "named \\\"odoo\\\"\""},
      {report_run("T1c", 1,
                  nlohmann::ordered_json::parse(
                      R"([{"name":"uv","before":null,"after":"0.5.1","action":"failed",)"
                      R"("error":")" +
                      std::string(300, 'e') + R"("}])")),
       "T1c  exit 1  uv failed 0.5.1: \"" + std::string(120, 'e') + "... [180 bytes cut]\""},
      {report_run("T2", 0,
                  nlohmann::ordered_json::parse(R"([{"name":"uv","before":"0.5.1","after":"0.5.1",)"
                                                R"("action":"unchanged"}])")),
       "T2  exit 0  nothing changed"},
      {report_run("T3", 0,
                  nlohmann::ordered_json::parse(R"([{"name":"uv","before":null,"after":"0.5.1",)"
                                                R"("action":"would-install"}])"),
                  true),
       "T3  exit 0  dry run: uv would-install 0.5.1"},
      {{{"end", "T4"}, {"exit", 3}, {"refusal", {{"error", "business hours (08:00-22:00)"}}}},
       "T4  exit 3  refused: business hours (08:00-22:00)"},
      {{{"end", 5}}, "-  exit ?  no report recorded"},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(run_line(run), want);
}

TEST(Status, TheLastRunIsTheNewestWholeLine) {
  Till till;
  // The empty braces give the report no component entries, which is why the outcome expected below
  // is "nothing changed".
  state::append_history(till.ops, till.roots.history_file(), report_run("T1", 0, {})).value();
  state::append_history(till.ops, till.roots.history_file(), report_run("T2", 1, {})).value();
  // Adds the beginning of a line to the file, as a write that was cut short would leave it. The
  // reader has to skip that piece, so T2 remains the last run.
  till.ops.put(till.roots.history_file(), *till.ops.get(till.roots.history_file()) + "{\"end\":");
  nlohmann::json j = till.json(till.t0);
  EXPECT_EQ(j["last_run"]["end"], "T2");
  EXPECT_EQ(j["last_run"]["exit"], 1);
  EXPECT_EQ(j["last_run"]["outcome"], "nothing changed");
}

TEST(Status, TheManifestLastAppliedAndWhereTheTillIsBehindIt) {
  Till till;  // uv 0.5.1, startup 1.4.0 installed
  // With no history there is no manifest to compare with, so "behind" is null and not an empty
  // list; signatures are null because read_status does not fill them in.
  nlohmann::json j = till.json(till.t0);
  EXPECT_EQ(j["kestrun"], "0.2.1");
  EXPECT_EQ(j["signatures"], nullptr);
  EXPECT_EQ(j["applied"], nullptr);
  EXPECT_EQ(j["behind"], nullptr);

  const nlohmann::ordered_json actions = nlohmann::ordered_json::parse(R"([
    {"name":"uv","before":"0.5.1","after":"0.5.1","action":"unchanged"},
    {"name":"gateway","before":null,"after":"2.3.0","action":"failed"},
    {"name":"startup","before":"1.4.0","after":"1.4.0","action":"unchanged"},
    {"name":"bridge","before":null,"after":null,"action":"skipped"}])");
  nlohmann::ordered_json applied = report_run("T1", 1, actions);
  // The line and its report disagree about the deployer on purpose. The report's 0.2.2 must win,
  // and since it equals the release below, kestrun itself is not listed as behind.
  applied["deployer"] = "0.2.1";
  applied["report"]["manifest"] = "2026-12-01T10:00:00Z";
  applied["report"]["deployer"] = "0.2.2";
  // Every component gets a release, so each branch of behind() is met: uv matches, gateway failed
  // and is not installed, startup is installed at an older version, and bridge is not installed
  // but was skipped.
  applied["releases"] = {{"deployer", "0.2.2"},
                         {"uv", "0.5.1"},
                         {"gateway", "2.3.0"},
                         {"startup", "1.5.0"},
                         {"bridge", "0.9.2"}};
  state::append_history(till.ops, till.roots.history_file(), applied).value();
  // Neither a dry run nor a download by day applies a manifest.
  nlohmann::ordered_json dry = report_run("T2", 0, {}, true);
  dry["releases"] = {{"deployer", "0.2.3"}};
  // If the dry run or the download after it were taken for an applied manifest, "applied" would
  // end at T2 or T3 instead of T1.
  state::append_history(till.ops, till.roots.history_file(), dry).value();
  nlohmann::ordered_json by_day = report_run("T3", 0, {});
  by_day["args"] = {"--download-only"};
  state::append_history(till.ops, till.roots.history_file(), by_day).value();

  TillStatus status = till.status(till.t0);
  // Set by hand, as show_status does after reading.
  status.signing = {{"3746e25a001087ce", "05b9a2194c44474a"}, 2};
  j = nlohmann::json::parse(status_json(status, till.roots));
  EXPECT_EQ(j["applied"], nlohmann::json::parse(R"({"manifest":"2026-12-01T10:00:00Z",)"
                                                R"("end":"T1","exit":1,"deployer":"0.2.2"})"));
  // gateway comes before startup because the releases are walked in the order of their names.
  EXPECT_EQ(j["behind"], nlohmann::json::parse(R"(["gateway not installed, current 2.3.0",)"
                                               R"("startup 1.4.0, current 1.5.0"])"));
  EXPECT_EQ(
      j["signatures"],
      nlohmann::json::parse(R"({"required":2,"keys":["3746e25a001087ce","05b9a2194c44474a"]})"));
  // The last run and the run last applied are chosen separately: the download by day is the newest
  // line although it applied nothing.
  EXPECT_EQ(j["last_run"]["end"], "T3");
  const std::string text = status_text(status, till.roots);
  EXPECT_NE(text.find("signatures     2 of the keys 3746e25a001087ce, 05b9a2194c44474a must sign "
                      "each manifest\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("applied        manifest generated 2026-12-01T10:00:00Z, by kestrun "
                      "0.2.2, ended T1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("behind         gateway not installed, current 2.3.0; startup 1.4.0, "
                      "current 1.5.0\n"),
            std::string::npos)
      << text;

  // The kestrun that ran behind the manifest's (a hand-over that failed); nothing else behind.
  applied["deployer"] = "0.2.1";
  applied["report"]["deployer"] = "0.2.1";
  // gateway and bridge are no longer among the releases, so they are not reported even though
  // neither is installed.
  applied["releases"] = {{"deployer", "0.2.2"}, {"uv", "0.5.1"}, {"startup", "1.4.0"}};
  // This line has the same end, T1, as the first; it is chosen because it stands last in the file,
  // not because of its time.
  state::append_history(till.ops, till.roots.history_file(), applied).value();
  j = till.json(till.t0);
  EXPECT_EQ(j["behind"], nlohmann::json::parse(R"(["kestrun 0.2.1, current 0.2.2"])"));
  // Without a deployer among the releases the kestrun is not compared. The other releases match,
  // so the answer is an empty list, which the text form words as "no".
  applied["releases"].erase("deployer");
  state::append_history(till.ops, till.roots.history_file(), applied).value();
  j = till.json(till.t0);
  EXPECT_EQ(j["behind"], nlohmann::json::array());
  EXPECT_NE(status_text(till.status(till.t0), till.roots)
                .find("behind         no: every release is the manifest's current one\n"),
            std::string::npos);
}

// Whether a printed form holds a control character: C0 but its line ends, DEL, C1 as UTF-8.
bool holds_control(std::string_view printed) {
  for (std::size_t i = 0; i < printed.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or above would be negative and pass
    // for a control below 0x20.
    const auto c = static_cast<unsigned char>(printed[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F, so a second byte of 0xA0 or
    // above is a printable character. The index test keeps a 0xC2 at the very end from reading
    // past the text.
    if (c == 0xC2 && i + 1 < printed.size() && static_cast<unsigned char>(printed[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

// A history an older kestrun wrote, its texts raw (a gateway's escape sequences, a C1 CSI),
// reaches neither form of --status nor of --history raw: each text is printed escaped.
TEST(Status, TextsFromTheHistoryArePrintedWithTheirControlsEscaped) {
  Till till;
  // Written by hand so that the controls arrive unescaped once parsed. The literal is split after
  // \x9b because a hex escape would otherwise swallow the digits 31 that follow it. The \\n
  // becomes a real line break in the parsed error, which would let "forged" start a line of its
  // own.
  const std::string raw =
      "{\"end\":\"T1\\u001b[2J\",\"exit\":3,\"refusal\":{\"error\":\"payment in flight: "
      "sale \\u001b]0;owned\\u0007 on \xc2\x9b"
      "31mkasse\\nforged\"}}\n";
  till.ops.put(till.roots.history_file(), raw);
  const std::string text = status_text(till.status(till.t0), till.roots);
  const std::string json = status_json(till.status(till.t0), till.roots);
  ::testing::internal::CaptureStdout();
  // Both forms go into one capture, text first and JSON second, and the checks below take them
  // apart at the first newline.
  EXPECT_EQ(show_history(till.ops, till.roots, ShowHistory{10, false}), 0);
  EXPECT_EQ(show_history(till.ops, till.roots, ShowHistory{10, true}), 0);
  const std::string history = ::testing::internal::GetCapturedStdout();
  for (const std::string* printed : {&text, &json, &history}) {
    EXPECT_FALSE(holds_control(*printed)) << *printed;
  }
  const std::string line =
      R"(T1\u{1b}[2J  exit 3  refused: payment in flight: sale \u{1b}]0;owned\u{7} on )"
      R"(\u{9b}31mkasse\nforged)";
  EXPECT_NE(text.find("last run       " + line + "\n"), std::string::npos) << text;
  // The first newline must be the end of the whole line; an unescaped break inside the error would
  // cut the comparison short.
  EXPECT_EQ(history.substr(0, history.find('\n') + 1), line + "\n");
  // Parsing the JSON gives back the visible escapes, which shows that the texts were escaped
  // before being dumped and not merely by JSON's own rules.
  EXPECT_EQ(nlohmann::json::parse(history.substr(history.find('\n') + 1))["refusal"]["error"],
            R"(payment in flight: sale \u{1b}]0;owned\u{7} on \u{9b}31mkasse\nforged)");
  EXPECT_EQ(nlohmann::json::parse(json)["last_run"]["end"], R"(T1\u{1b}[2J)");
}

}  // namespace
}  // namespace kestrun
