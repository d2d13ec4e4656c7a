// The deployment engine over a temporary till: planning, the dry run, the guards' places in a
// run, downloads, the uv installer, recording and completion.
#include "deploy/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "deploy/completion.h"
#include "deploy/guards.h"
#include "deploy/install_gateway.h"
#include "deploy/install_uv.h"
#include "deploy/plan.h"
#include "files/file_ops.h"
#include "files/mem_file_ops.h"
#include "testing/faulty_file_ops.h"
#include "testing/mem_network.h"
#include "testing/till.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"

namespace kestrun::deploy {
namespace {

namespace fs = std::filesystem;
using prpc::Answer;
using namespace testing_till;

// Whole runs of the deployment engine are driven here over a temporary till, and the report or
// refusal is checked together with what the run left behind. A test sets up the programs found,
// the releases in the manifest, the options, the hour and the gateway's answers first, since
// till.go() plans from what is there when it is called. It then compares the entries, the reboot
// text, the files, the saved state and the log of platform calls. Table tests build a fresh Till
// for each case, while tests about lasting effects call go() again on the same one. The guards and
// the uv installer are also called directly, and some runs go through wrapped file operations that
// fail on demand or log reads.
const std::vector<Entry>& planned(const Report& report) { return report.components; }

TEST(Engine, DryRunOfAFreshTillPlansAllFourAndTouchesNothing) {
  Till till;
  till.all_four();
  // The bridge is planned where a scale is found: without this folder and with no bridge
  // installed, its entry would be "skipped" and the run would plan three installs.
  till.mkdir(till.roots.scale_dir);
  till.opts.dry_run = true;
  // A gateway with no gateway.toml yet needs its terminal's address, so without this its entry
  // would be "failed" and the report not ok.
  till.opts.terminal = "192.168.20.123";
  till.platform.hour = 12;  // shop hours refuse nothing in a dry run; it notes them
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(planned(*report),
            (std::vector<Entry>{{"uv", {}, "0.5.0", "would-install", {}, {}},
                                {"gateway", {}, "2.0.0", "would-install", {}, {}},
                                {"startup", {}, "1.4.0", "would-install", {}, {}},
                                {"bridge", {}, "0.9.0", "would-install", {}, {}}}));
  EXPECT_TRUE(report->ok);
  EXPECT_TRUE(report->dry_run);
  // One plan that calls for a reboot is enough for the whole run: uv's release needs none here,
  // but the point-of-sale app is among the four.
  EXPECT_EQ(report->reboot, "would be scheduled");
  EXPECT_EQ(report->launchers, "untouched");
  EXPECT_EQ(report->manifest, "2026-12-01T00:00:00Z");
  // The cache, the staging folder and the state all belong to real runs, so a dry run must not
  // even create the folder that holds them.
  EXPECT_FALSE(till.exists(till.roots.deploy_dir()));
  EXPECT_EQ(report->notes,
            std::vector<std::string>{"a real run now would be refused: shop hours, 08:00-22:00"});
  // The hour is read once, for the note. A real run reads it twice, before the downloads and again
  // before installing.
  EXPECT_EQ(till.platform.log("local_hour").size(), 1u);
  EXPECT_TRUE(till.asked.empty());
}

TEST(Engine, ADryRunPredictsTheRebootTheRealRunWouldSchedule) {
  const struct Case {
    const char* what;
    // Runs after all_four() and dry_run are set, so a case can change the manifest, the options or
    // what is installed, but starts from a full manifest.
    std::function<void(Till&)> setup;
    std::string reboot;
  } cases[] = {
      {"uv whose release needs none", [](Till& t) { t.opts.only = std::vector<std::string>{"uv"}; },
       "not needed"},
      {"uv whose release needs one",
       [](Till& t) {
         // The manifest's flag decides for uv, which has no reboot of its own: the case above is
         // the same plan with the flag unset.
         t.manifest.components["uv"].requires_reboot = true;
         t.opts.only = std::vector<std::string>{"uv"};
       },
       "would be scheduled"},
      {"the point-of-sale app, swapped with the till's programs stopped",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"startup"};
         // The app's release is built with uv, so uv.exe must already be there when --only leaves
         // uv out. Otherwise the plan fails and predicts no reboot.
         t.put(t.roots.uv(), "uv");
       },
       "would be scheduled"},
      {"the same with --no-reboot",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"startup"};
         t.put(t.roots.uv(), "uv");
         t.opts.no_reboot = true;
       },
       "needed"},
      {"a release that needs one, already installed",
       [](Till& t) {
         t.manifest.components["uv"].requires_reboot = true;
         t.opts.only = std::vector<std::string>{"uv"};
         // uv reports the release's own version, so nothing is to be installed and the release's
         // reboot flag has no effect. The flag counts for a release that this run would put in
         // place.
         t.make_uv("uv 0.5.0\n");
       },
       "not needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.all_four();
    till.opts.dry_run = true;
    c.setup(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->reboot, c.reboot);
    // needs_reboot is true for both "would be scheduled" and "needed": --no-reboot changes what is
    // done about the reboot, not whether the till needs it. Only "not needed" goes with false.
    EXPECT_EQ(report->needs_reboot, c.reboot != "not needed");
    EXPECT_FALSE(till.exists(till.roots.deploy_dir()));
  }
}

// A dry run tells the truth about the real run: it fails what the real run would fail for inputs
// it lacks, notes the shop-hours refusal a real run now would meet, and predicts an owed reboot.
TEST(Engine, ADryRunFailsAndNotesWhatTheRealRunWould) {
  const std::string hours = "a real run now would be refused: shop hours, 08:00-22:00";
  const struct Case {
    const char* what;
    std::function<void(Till&)> setup;
    std::vector<std::string> actions;  // "name action"
    // Empty where no entry fails, and also where the exact text is left open, as for the bad
    // --terminal, whose failure is then seen in the action alone.
    std::optional<std::string> error;  // of the one failed entry
    std::vector<std::string> notes;
    std::string reboot;
  } cases[] = {
      {"a new gateway.toml without --terminal",
       [](Till& t) { t.opts.only = std::vector<std::string>{"gateway"}; },
       {"gateway failed"},
       std::string(NO_CONFIG_NO_TERMINAL),
       {},
       "not needed"},
      {"a --terminal that is no address",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"gateway"};
         // Text that is no address fails at planning, so the dry run finds it before a real run
         // would get as far as writing gateway.toml.
         t.opts.terminal = "nonsense";
       },
       {"gateway failed"},
       std::nullopt,
       {},
       "not needed"},
      {"--only startup on a till without uv",
       [](Till& t) { t.opts.only = std::vector<std::string>{"startup"}; },
       {"startup failed"},
       "uv is not on this till ({uv} is missing) to build the release with; install uv first: a "
       "run without --only, or --only uv,startup",
       {},
       "not needed"},
      {"startup with uv installed in the same run",
       [](Till& t) {
         // uv.exe is missing here too, but a uv planned earlier in the same run satisfies the
         // app's need for it. The fixed order, uv before startup, is what makes that hold.
         t.opts.only = std::vector<std::string>{"uv", "startup"};
       },
       {"uv would-install", "startup would-install"},
       std::nullopt,
       {},
       "would be scheduled"},
      {"shop hours",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"uv"};
         // 8 is the first hour refused and 21, in the next case, the last. Cases that leave the
         // hour alone get no note, as the till's own default lies outside shop hours.
         t.platform.hour = 8;
       },
       {"uv would-install"},
       std::nullopt,
       {hours},
       "not needed"},
      {"shop hours with --force",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"uv"};
         t.platform.hour = 21;
         t.opts.force = true;
       },
       {"uv would-install"},
       std::nullopt,
       {},
       "not needed"},
      {"an owed reboot, nothing else, in shop hours",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"uv"};
         t.make_uv("uv 0.5.0\n");
         // The mark of an owed reboot is work in itself: uv is unchanged, yet a real run would
         // reboot and so would meet the shop-hours guard.
         t.put(t.roots.reboot_owed_file(), "{}");
         t.platform.hour = 12;
       },
       {"uv unchanged"},
       std::nullopt,
       {hours},
       "would be scheduled"},
      {"an owed reboot at night",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"uv"};
         t.make_uv("uv 0.5.0\n");
         t.put(t.roots.reboot_owed_file(), "{}");
       },
       {"uv unchanged"},
       std::nullopt,
       {},
       "would be scheduled"},
      {"an owed reboot with --no-reboot",
       [](Till& t) {
         t.opts.only = std::vector<std::string>{"uv"};
         t.make_uv("uv 0.5.0\n");
         t.put(t.roots.reboot_owed_file(), "{}");
         // With --no-reboot and nothing to install, a real run would stop nothing, so there is no
         // refusal to note even at noon. The reboot stays "needed".
         t.opts.no_reboot = true;
         t.platform.hour = 12;
       },
       {"uv unchanged"},
       std::nullopt,
       {},
       "needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.all_four();
    till.opts.dry_run = true;
    // Last before the run, so that a case can override anything set above.
    c.setup(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    std::vector<std::string> actions;
    for (const Entry& e : report->components) {
      actions.push_back(e.name + " " + e.action);
      // Other entries carry no error to compare. A failed one is compared when the case gives a
      // text, and its action is checked below either way.
      if (e.action != "failed" || !c.error) continue;
      std::string want = *c.error;
      // The path of uv.exe depends on the temporary till and is unknown when the table is built,
      // so the expected text carries {uv}, four characters that are replaced by the real path
      // here.
      if (auto at = want.find("{uv}"); at != std::string::npos) {
        want.replace(at, 4, display(till.roots.uv()));
      }
      EXPECT_EQ(e.error, want);
    }
    EXPECT_EQ(actions, c.actions);
    // ok must agree with the entries: one failed component makes it false, while notes and an owed
    // reboot leave it true.
    EXPECT_EQ(report->ok, std::ranges::none_of(report->components, [](const Entry& e) {
                return e.action == "failed";
              }));
    EXPECT_EQ(report->notes, c.notes);
    EXPECT_EQ(report->reboot, c.reboot);
    EXPECT_TRUE(till.asked.empty());  // nor are payments asked
  }
}

TEST(Engine, ASiteTheManifestHasNoPinsForIsNoted) {
  for (const char* site : {"north", "nosuchsite"}) {
    SCOPED_TRACE(site);
    Till till;
    till.all_four();
    // The pin names the version that is current anyway, so the plans are the same for both sites
    // and the note is the difference under test.
    till.manifest.sites["north"].pins["startup"] = "1.4.0";
    till.opts.dry_run = true;
    till.opts.site = site;
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    const std::vector<std::string> none;
    EXPECT_EQ(report->notes,
              std::string(site) == "north"
                  ? none
                  : std::vector<std::string>{"site nosuchsite has no pins in the manifest"});
    EXPECT_EQ(report->site, site);
  }
}

TEST(Engine, PlanningRules) {
  // Each expected Entry reads: name, version found, version aimed at, action, notes, error. An
  // empty version found means absent, while "unknown" means present with a version that cannot be
  // told, and that chooses between "would-install" and "would-update".
  struct Case {
    const char* what;
    std::function<void(Till&)> setup;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"only lists bridge before uv; order is fixed",
       [](Till& t) {
         t.all_four();
         t.mkdir(t.roots.scale_dir);
         // Out of order and with a duplicate: the entries still come out as uv, then bridge, once
         // each, because the run walks its table of components and not this list.
         t.opts.only = std::vector<std::string>{"bridge", "uv", "bridge"};
       },
       {{"uv", {}, "0.5.0", "would-install", {}, {}},
        {"bridge", {}, "0.9.0", "would-install", {}, {}}}},
      {"uv printing one word is unknown and updated; a present gateway the state lacks too",
       [](Till& t) {
         t.all_four();
         // The version is the second word of what uv prints. One word leaves none, so uv counts as
         // present and unknown and is updated.
         t.make_uv("uv\n");
         // The program is there but installed.json has no entry for it, so its version is
         // "unknown" and the plan is an update, not a first install.
         t.put(t.roots.program_files / "Orvanta" / "payment_gateway" / "payment_gateway.exe", "gw");
         t.opts.only = std::vector<std::string>{"uv", "gateway"};
       },
       {{"uv", "unknown", "0.5.0", "would-update", {}, {}},
        {"gateway", "unknown", "2.0.0", "would-update", {}, {}}}},
      {"uv that cannot be started counts as absent; its version is the second word",
       [](Till& t) {
         t.all_four();
         t.put(t.roots.uv(), "x");
         // Every start of a program fails, so the file at uv's path is not enough: a uv that
         // cannot run is planned as absent and gets installed.
         t.platform.fail("run", "cannot start");
         t.opts.only = std::vector<std::string>{"uv"};
       },
       {{"uv", {}, "0.5.0", "would-install", {}, {}}}},
      {"the installed version is unchanged; the state's version of an app",
       [](Till& t) {
         t.all_four();
         // Words after the version are ignored: the second word is 0.5.0, equal to the release,
         // hence "unchanged".
         t.make_uv("uv 0.5.0 (abc 2026-01-01)\n");
         t.make_app("startup");
         // An app is not asked for its version as uv is. 1.3.0 comes from this record, and against
         // the manifest's 1.4.0 it gives an update.
         t.put(t.state_path(),
               R"({"components":{"startup":{"version":"1.3.0","sha256":"x","installed_at":1}}})");
         t.opts.only = std::vector<std::string>{"uv", "startup"};
       },
       {{"uv", "0.5.0", "0.5.0", "unchanged", {}, {}},
        {"startup", "1.3.0", "1.4.0", "would-update", {}, {}}}},
      {"no scale: the bridge is skipped even when asked for; missing components",
       [](Till& t) {
         t.release("uv", {"0.5.0", "uv.zip", "aa"});
         // Asking for a component by name turns a missing release into a failure. The bridge is
         // missing from the manifest as well, but the scale is looked at first, so it is skipped
         // for want of a scale and does not fail.
         t.opts.only = std::vector<std::string>{"gateway", "bridge"};
       },
       {{"gateway", {}, {}, "failed", {}, "not in the manifest"},
        {"bridge",
         {},
         {},
         "skipped",
         {"no scale: no bridge installed and no " + std::string()},
         {}}}},
      {"components the manifest lacks are skipped without only",
       [](Till& t) {
         t.release("uv", {"0.5.0", "uv.zip", "aa"});
         // With a scale present the bridge passes that check and is skipped for the same reason as
         // the others. Nobody asked for these components by name, so a manifest that lacks them is
         // no failure.
         t.mkdir(t.roots.scale_dir);
       },
       {{"uv", {}, "0.5.0", "would-install", {}, {}},
        {"gateway", {}, {}, "skipped", {"not in the manifest"}, {}},
        {"startup", {}, {}, "skipped", {"not in the manifest"}, {}},
        {"bridge", {}, {}, "skipped", {"not in the manifest"}, {}}}},
      {"pins: the command line over the site, the current version as a pin, an unknown pin",
       [](Till& t) {
         t.all_four();
         // A pin may name the current release or one listed as previous. The site pins uv to 0.5.0
         // but the command line says 0.4.0, which wins. The gateway goes back to 1.0.0, and 9.9 is
         // in neither list, so startup fails with no version to aim at.
         t.manifest.components["uv"].previous = {{"0.4.0", "uv4.zip", "aa"}};
         t.manifest.components["gateway"].previous = {{"1.0.0", "gw1.zip", "bb"}};
         t.manifest.sites["north"].pins = {
             {"uv", "0.5.0"}, {"gateway", "1.0.0"}, {"startup", "9.9"}};
         t.opts.site = "north";
         t.opts.versions = {{"uv", "0.4.0"}};
         t.opts.only = std::vector<std::string>{"uv", "gateway", "startup"};
       },
       {{"uv", {}, "0.4.0", "would-install", {}, {}},
        {"gateway", {}, "1.0.0", "would-install", {}, {}},
        {"startup",
         {},
         {},
         "failed",
         {},
         "startup 9.9 is not in the manifest (current or previous)"}}},
      {"a site the manifest does not know pins nothing",
       [](Till& t) {
         t.all_four();
         t.manifest.components["uv"].previous = {{"0.4.0", "uv4.zip", "aa"}};
         t.manifest.sites["north"].pins = {{"uv", "0.4.0"}};
         // The pins belong to another site, so uv follows the current release 0.5.0 and not
         // north's 0.4.0.
         t.opts.site = "south";
         t.opts.only = std::vector<std::string>{"uv"};
       },
       {{"uv", {}, "0.5.0", "would-install", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.opts.dry_run = true;
    // A new gateway.toml needs its terminal, in a dry run as in the real one.
    till.opts.terminal = "192.168.20.123";
    c.setup(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    std::vector<Entry> want = c.want;
    for (Entry& p : want) {
      for (std::string& note : p.notes) {
        // The table cannot know the temporary folder's name, so the note on the missing scale is
        // completed here with this till's path.
        if (note.starts_with("no scale")) note += display(till.roots.scale_dir);
      }
    }
    EXPECT_EQ(planned(*report), want);
    EXPECT_EQ(report->ok, std::ranges::none_of(want, [](auto& p) { return p.action == "failed"; }));
  }
}

TEST(Engine, GatewayPlacesInDoubtFailOnlyTheGateway) {
  Till till;
  till.all_four();
  till.opts.dry_run = true;
  // No terminal is given, so the gateway could also fail for want of one. The check on the start
  // of the error text below makes sure it is the places that are reported.
  till.opts.only = std::vector<std::string>{"uv", "gateway"};
  // Traces of a gateway in two different places: a configuration under the user's folder and a
  // database under the program data. The engine does not choose between them, and uv, planned in
  // the same run, is unaffected.
  till.put(till.roots.users / "wintec" / "payment_gateway" / "gateway.toml", "");
  till.put(till.roots.program_data / "Orvanta" / "payment_gateway" / "gateway.sqlite", "");
  auto report = till.go();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->components.size(), 2u);
  EXPECT_EQ(report->components[0].action, "would-install");
  EXPECT_EQ(report->components[1].action, "failed");
  EXPECT_TRUE(report->components[1].error->starts_with("both "));
}

TEST(Engine, CorruptStateRefusesWithStatusTwo) {
  Till till;
  till.all_four();
  till.put(till.state_path(), "{not json");
  auto report = till.go();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().status, 2);
  // Status 2 carries no reason. The reason is given with a guard's objection, status 3, where it
  // tells one guard from another.
  EXPECT_FALSE(report.error().reason);
  EXPECT_TRUE(report.error().message.ends_with("; delete it to reinstall everything"))
      << report.error().message;
}

TEST(BusinessHours, HoursForceAndAnUnknownClock) {
  struct Case {
    int hour;
    bool refused;
  };
  // The refused range is half open, from 8 up to but not including 22: at hour 21 it is still at
  // most 21:59 and refused, while 22 and 7 pass.
  for (Case c : {Case{21, true}, Case{22, false}, Case{7, false}, Case{8, true}, Case{0, false}}) {
    Till till;
    till.platform.hour = c.hour;
    auto reason = business_hours(till.ctx);
    EXPECT_EQ(reason.has_value(), c.refused) << c.hour;
  }
  Till till;
  till.platform.hour = 21;
  EXPECT_EQ(business_hours(till.ctx),
            "it is 21:00-21:59 local time, within business hours 08:00-22:00 (run it before 08:00 "
            "or after 22:00, or pass --force)");
  // A clock that cannot be read counts as shop hours: in doubt the run is refused, and --force is
  // the way past it.
  till.platform.fail("local_hour", "no clock");
  EXPECT_EQ(business_hours(till.ctx), "local time unknown (no clock; --force runs anyway)");
  till.opts.force = true;
  EXPECT_EQ(business_hours(till.ctx), std::nullopt);
  // The two readings are the one at hour 21 and the failed one, which is logged too. A third would
  // mean that --force consulted the clock first.
  EXPECT_EQ(till.platform.log("local_hour").size(), 2u);  // force reads no clock
  Till owed;
  owed.platform.hour = 8;
  // Same hours and same advice, but with the cause in front, since whoever started the run may see
  // nothing to install and wonder why it is refused.
  EXPECT_EQ(business_hours(owed.ctx, HoursCause::OwedReboot),
            "only the reboot an earlier run left owed is left to do, and a reboot stops the till: "
            "it is 08:00-08:59 local time, within business hours 08:00-22:00 (run it before 08:00 "
            "or after 22:00, or pass --force)");
}

Answer in_flight(std::vector<std::string> payments) {
  return Answer{Answer::Kind::InFlight, std::move(payments)};
}

TEST(PaymentsIdle, AsksEveryPlaceOnceAndWaitsForPaymentsToEnd) {
  Till till;
  // The two places a gateway.toml may be in. Both are read, because a payment on a gateway started
  // from either place must hold up the run.
  const fs::path older = till.roots.users / "wintec" / "payment_gateway" / "gateway.toml";
  const fs::path current = till.roots.program_data / "Orvanta" / "payment_gateway" / "gateway.toml";
  // No file anywhere: the default address, and nobody there nor running is an idle till.
  EXPECT_EQ(payments_busy_text(till.ctx), std::nullopt);
  EXPECT_EQ(till.asked, (std::vector<std::string>{"127.0.0.1:9310"}));

  // Both places with one address: asked once.
  till.put(older, "[gateway]\nlisten = \"0.0.0.0:9400\"\n");
  till.put(current, "[gateway]\nlisten = \"127.0.0.1:9400\"\n");
  till.asked.clear();
  till.answer = [](const SocketAddr&) { return Result<Answer>(Answer{Answer::Kind::Idle, {}}); };
  EXPECT_EQ(payments_busy_text(till.ctx), std::nullopt);
  EXPECT_EQ(till.asked, (std::vector<std::string>{"127.0.0.1:9400"}));

  // Two payments at wait 0: one poll, one problem.
  till.asked.clear();
  till.answer = [](const SocketAddr&) {
    return Result<Answer>(in_flight({"a 1 on k1", "b 2 on k2"}));
  };
  // Payments at one address are joined with "; " behind a single prefix, in the order the gateway
  // gave them.
  EXPECT_EQ(payments_busy_text(till.ctx), "payment in flight: a 1 on k1; b 2 on k2");
  EXPECT_EQ(till.asked.size(), 1u);
  EXPECT_TRUE(till.clock.sleeps.empty());

  // A payment that ends during a 12 s wait: polls 5 s apart, then on.
  till.opts.wait_idle = std::chrono::seconds(12);
  int polls = 0;
  till.answer = [&](const SocketAddr&) {
    return Result<Answer>(++polls < 3 ? in_flight({"p"}) : Answer{Answer::Kind::Idle, {}});
  };
  EXPECT_EQ(payments_busy_text(till.ctx), std::nullopt);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(till.clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5),
                                                                       std::chrono::seconds(5)}));
}

TEST(PaymentsIdle, DoubtCountsAsAPayment) {
  struct Case {
    const char* what;
    std::function<Result<Answer>(const SocketAddr&)> answer;
    // Names of the programs running on the till. They matter when nobody answers, and are matched
    // without regard to case, as the upper-case name in the second case shows.
    std::vector<std::string> running;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"probe error",
       [](const SocketAddr&) { return Result<Answer>(fail("gateway: boom")); },
       {},
       "cannot tell whether a payment is in flight at 127.0.0.1:9310: gateway: boom"},
      {"nobody answers but the program runs",
       [](const SocketAddr&) { return Result<Answer>(Answer{}); },
       {"PAYMENT_GATEWAY.EXE"},
       "a gateway is running but does not answer on 127.0.0.1:9310 (the listen address of "
       "gateway.toml)"},
      {"idle while the program runs",
       [](const SocketAddr&) {
         // An answer outweighs the list of programs: a running gateway that says it is idle does
         // not hold up the run.
         return Result<Answer>(Answer{Answer::Kind::Idle, {}});
       },
       {"payment_gateway.exe"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.answer = c.answer;
    till.platform.running = c.running;
    EXPECT_EQ(payments_busy_text(till.ctx), c.want);
  }
}

TEST(PaymentsIdle, ALongWaitShowsOneLineAndErasesIt) {
  Till till;
  // The sleeps are 5, 5 and 2 seconds. A line is shown at 5 and at 10, and at 12 the wait is over,
  // so the line is cleared without a third one.
  till.opts.wait_idle = std::chrono::seconds(12);
  till.answer = [](const SocketAddr&) { return Result<Answer>(in_flight({"sale 7 on k1"})); };
  EXPECT_EQ(payments_busy_text(till.ctx), "payment in flight: sale 7 on k1");
  // Nothing in the first two seconds; then the time waited and why, and erased at the end.
  EXPECT_EQ(
      till.status.lines,
      (std::vector<std::string>{"waited 5s of 12s: payment in flight: sale 7 on k1",
                                "waited 10s of 12s: payment in flight: sale 7 on k1", "<clear>"}));
}

TEST(PaymentsIdle, AWaitTooLongForTheClockNeverOverflows) {
  Till till;
  // A deadline worked out as now plus this wait would pass the largest value the clock can hold
  // and, being signed, overflow. The run must keep polling every 5 seconds as for any long wait:
  // three busy answers, three sleeps, then idle.
  till.opts.wait_idle = std::chrono::seconds::max();
  int polls = 0;
  till.answer = [&](const SocketAddr&) {
    return Result<Answer>(++polls < 4 ? in_flight({"p"}) : Answer{Answer::Kind::Idle, {}});
  };
  EXPECT_EQ(payments_busy_text(till.ctx), std::nullopt);
  EXPECT_EQ(till.clock.sleeps.size(), 3u);
  for (auto s : till.clock.sleeps) EXPECT_EQ(s, std::chrono::seconds(5));
}

TEST(PaymentsIdle, TheLastPollComesAtTheDeadline) {
  Till till;
  // A sleep is the shorter of 5 seconds and what is left: 5, then 7 - 5 = 2. Polls at 0, 5 and 7
  // seconds make three, the last exactly at the deadline, so a payment that ends late is still
  // noticed.
  till.opts.wait_idle = std::chrono::seconds(7);
  till.answer = [](const SocketAddr&) { return Result<Answer>(in_flight({"p"})); };
  EXPECT_EQ(payments_busy_text(till.ctx), "payment in flight: p");
  EXPECT_EQ(till.clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5),
                                                                       std::chrono::seconds(2)}));
  EXPECT_EQ(till.asked.size(), 3u);
}

// A uv archive as published: programs in a subfolder, names in any case.
std::string uv_zip(bool with_uv = true) {
  std::vector<files::ZipItem> items;
  // The upper-case name and the folder are there to be dropped: the program must end up as uv.exe
  // directly in uv's own folder.
  if (with_uv) items.push_back({.name = "uv-x86_64/UV.EXE", .data = "new uv"});
  items.push_back({.name = "uv-x86_64/uvw.exe", .data = "new uvw"});
  items.push_back({.name = "README.txt", .data = "readme"});
  return files::make_zip(items);
}

TEST(Engine, InstallsUvAtNightRecordsItAndPrunesTheCache) {
  Till till;
  till.make_uv("uv 0.4.0\n");
  till.put(till.state_path(),
           R"({"components":{"uv":{"version":"0.4.0","sha256":"x","installed_at":1}}})");
  // This program is not in the new archive. An install replaces the programs the archive brings
  // and must leave others in the folder as they are.
  till.put(till.roots.uv().parent_path() / "uvx.exe", "old uvx");
  till.release("uv", till.publish_file("uv-0.5.0.zip", uv_zip(), "0.5.0"));
  const fs::path cache = till.roots.deploy_dir() / "cache" / "uv";
  // The pruning keeps the version just installed and the one it replaced, 0.5.0 and 0.4.0. The
  // other two folders must go, whether or not their names look like versions. Pruning takes
  // folders, so the loose file next to them stays.
  for (const char* kept : {"0.4.0", "0.3.0", "stray"}) till.mkdir(cache / kept);
  till.put(cache / "note.txt", "left alone");
  // The wall clock supplies the installation time in the record, which is compared below to the
  // second.
  till.clock.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(planned(*report),
            (std::vector<Entry>{
                {"uv", "0.4.0", "0.5.0", "updated", {}, {}},
                {"gateway", {}, {}, "skipped", {"not in the manifest"}, {}},
                {"startup", {}, {}, "skipped", {"not in the manifest"}, {}},
                {"bridge",
                 {},
                 {},
                 "skipped",
                 {"no scale: no bridge installed and no " + display(till.roots.scale_dir)},
                 {}}}));
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->reboot, "not needed");
  const fs::path uv_dir = till.roots.uv().parent_path();
  EXPECT_EQ(till.read(uv_dir / "uv.exe"), "new uv");
  // The replaced program is kept beside the new one under an added .old.
  EXPECT_EQ(till.read(uv_dir / "uv.exe.old"), "old uv");
  EXPECT_EQ(till.read(uv_dir / "uvw.exe"), "new uvw");
  EXPECT_EQ(till.read(uv_dir / "uvx.exe"), "old uvx");
  // Staging is for the time of the install and is removed after a successful one, so the next run
  // starts with none.
  EXPECT_FALSE(till.exists(till.roots.staging("uv")));
  auto state = state::State::load(till.files, till.state_path());
  ASSERT_TRUE(state);
  // Version, archive digest, time of installation, and the version replaced. The digest is that of
  // the whole archive and not of uv.exe, and the last field comes from the earlier record's 0.4.0.
  EXPECT_EQ(state->components.at("uv"),
            (state::Installed{"0.5.0", sha_of(uv_zip()), 1'700'000'000, "0.4.0"}));
  EXPECT_TRUE(till.exists(cache / "0.5.0" / "uv-0.5.0.zip"));
  EXPECT_TRUE(till.exists(cache / "0.4.0"));
  EXPECT_FALSE(till.exists(cache / "0.3.0"));
  EXPECT_FALSE(till.exists(cache / "stray"));
  EXPECT_EQ(till.read(cache / "note.txt"), "left alone");
  // Asked once before the download (hours) and once before installing (payments, hours).
  EXPECT_EQ(till.platform.log("local_hour").size(), 2u);
  EXPECT_EQ(till.asked.size(), 1u);
}

// uv found on the till at the release's version with no record (installed.json lost) is recorded
// by a real run, with the release's digest; a dry run records nothing, and a uv of another version
// is updated as before.
TEST(Engine, UvFoundWithoutARecordIsRecordedWhenItsVersionMatches) {
  for (const char* found : {"uv 0.5.0\n", "uv 0.4.0\n"}) {
    // Four combinations. Only a matching version in a real run leads to the note and a record
    // without an install. With 0.4.0 a dry run predicts the update and a real run does it, which
    // records uv in the usual way.
    for (bool dry : {true, false}) {
      SCOPED_TRACE(std::string(found) + (dry ? " dry" : " real"));
      Till till;
      till.release("uv", till.publish_file("uv-0.5.0.zip", uv_zip(), "0.5.0"));
      till.make_uv(found);
      till.opts.dry_run = dry;
      till.clock.wall_time =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
      auto report = till.go();
      ASSERT_TRUE(report) << report.error().message;
      // uv comes first in the fixed order, so it is entry 0 even though the run was not limited to
      // it.
      const Entry& uv = report->components[0];
      const bool same = std::string(found) == "uv 0.5.0\n";
      EXPECT_EQ(uv.action, same ? "unchanged" : dry ? "would-update" : "updated");
      const bool recorded = same && !dry;
      EXPECT_EQ(uv.notes, recorded ? std::vector<std::string>{"found on this till without a "
                                                              "record; recorded as 0.5.0"}
                                   : std::vector<std::string>{});
      if (dry) {
        EXPECT_FALSE(till.exists(till.state_path()));
        // A dry run writes no state file, so there is nothing to load below.
        continue;
      }
      auto state = state::State::load(till.files, till.state_path());
      ASSERT_TRUE(state);
      EXPECT_EQ(state->components.at("uv").version, "0.5.0");
      // The digest is the release's for both versions found: the update installs that archive,
      // while for a uv that was already there it is taken over from the manifest because the
      // versions agree.
      EXPECT_EQ(state->components.at("uv").sha256, sha_of(uv_zip()));
    }
  }
}

// Holds: --version wins over a hold for one run, a hold over the site's pin; a hold the manifest
// no longer lists fails its component as an unknown pin does; a --hold of such a release is not
// recorded; a dry run records nothing and says what it would hold or let go of.
TEST(Engine, HoldsComeBetweenTheCommandLinesPinAndTheSites) {
  const std::string since = "2023-11-14T22:13:20Z";  // 1'700'000'000
  const std::string held = "uv held at 0.4.0 on this till since " + since;
  struct Case {
    const char* what;
    // The holds as an earlier run left them, in seconds since 1970. 1700000000 is the time that
    // the report and the notes show as 2023-11-14T22:13:20Z.
    std::string stored;  // holds.json, or none
    std::function<void(Opts&)> options;
    Entry want;
    // The holds the report lists, which differ from the file in a dry run: a hold asked for is
    // listed although it was not written, and one released is left out although it is still on
    // disk.
    std::vector<HeldRelease> holds;
  };
  const Case cases[] = {
      {"a hold wins over the site's pin",
       R"({"uv":{"version":"0.4.0","since":1700000000}})",
       [](Opts&) {},
       {"uv", "0.4.0", "0.4.0", "unchanged", {held}, {}},
       {{"uv", "0.4.0", since}}},
      {"--version wins over the hold for this run",
       R"({"uv":{"version":"0.4.0","since":1700000000}})",
       [](Opts& o) { o.versions["uv"] = "0.5.0"; },
       {"uv", "0.4.0", "0.5.0", "would-update", {held + "; --version 0.5.0 wins for this run"}, {}},
       {{"uv", "0.4.0", since}}},
      {"a hold the manifest no longer lists",
       R"({"uv":{"version":"0.2.0","since":1700000000}})",
       [](Opts&) {},
       {"uv",
        "0.4.0",
        "0.4.0",
        "failed",
        {},
        "uv 0.2.0 is not in the manifest (current or previous); uv held at 0.2.0 on this till "
        "since " +
            since + ": --release-hold uv lets it go"},
       {{"uv", "0.2.0", since}}},
      {"a new hold of a release the manifest lacks",
       "",
       [](Opts& o) { o.holds["uv"] = "0.9.9"; },
       {"uv",
        "0.4.0",
        "0.4.0",
        "failed",
        {},
        "uv 0.9.9 is not in the manifest (current or previous); no hold recorded"},
       {}},
      {"a new hold in a dry run",
       "",
       [](Opts& o) { o.holds["uv"] = "0.5.0"; },
       {"uv",
        "0.4.0",
        "0.5.0",
        "would-update",
        {"uv would be held at 0.5.0 on this till from this run on (a dry run records no hold)"},
        {}},
       {{"uv", "0.5.0", "2027-01-15T08:00:00Z"}}},
      {"a hold released in a dry run",
       R"({"uv":{"version":"0.4.0","since":1700000000}})",
       [](Opts& o) { o.release_holds = {"uv"}; },
       {"uv",
        "0.4.0",
        "0.3.0",
        "would-update",
        {"uv would no longer be held at 0.4.0 on this till"},
        {}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    // Three releases make each source of a version visible: 0.5.0 is current, 0.4.0 is installed
    // and mostly the held one, and 0.3.0 is the site's pin. The version aimed at tells which rule
    // decided.
    till.release("uv", {"0.5.0", "uv.zip", std::string(64, 'a')});
    till.manifest.components["uv"].previous = {{"0.4.0", "uv4.zip", std::string(64, 'b')},
                                               {"0.3.0", "uv3.zip", std::string(64, 'c')}};
    // Below a hold in rank. With the hold of 0.4.0 released, the plan falls back to this pin and
    // not to the current release, so uv would go from 0.4.0 to 0.3.0.
    till.manifest.sites["north"].pins["uv"] = "0.3.0";
    till.make_uv("uv 0.4.0\n");
    // Later than the stored holds, so a new hold shows 2027-01-15T08:00:00Z and cannot be confused
    // with an old one whose time was kept.
    till.clock.wall_time =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    if (!c.stored.empty()) till.put(till.roots.holds_file(), c.stored);
    till.opts.dry_run = true;
    till.opts.site = "north";
    till.opts.only = std::vector<std::string>{"uv"};
    c.options(till.opts);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->components.size(), 1u);
    EXPECT_EQ(report->components[0], c.want);
    // Compared apart from the entry, because a hold that can no longer be met fails its component
    // and yet stays in force, while a new hold that the manifest cannot meet is refused and not
    // listed.
    EXPECT_EQ(report->holds, c.holds);
    // A dry run writes no hold.
    EXPECT_EQ(till.exists(till.roots.holds_file()), !c.stored.empty());
  }
}

// A hold lasts: recorded by the run that is given it, kept by the plain runs after it, released
// by --release-hold, after which the run updates; holds.json goes once no hold is left.
TEST(Engine, AHoldLastsUntilItIsReleased) {
  Till till;
  till.release("uv", till.publish_file("uv-0.5.0.zip", uv_zip(), "0.5.0"));
  // The held version has to be listed, if only as a previous one. Without this line the first run
  // would fail uv and record no hold.
  till.manifest.components["uv"].previous = {{"0.4.0", "uv4.zip", std::string(64, 'b')}};
  till.make_uv("uv 0.4.0\n");
  till.put(till.state_path(),
           R"({"components":{"uv":{"version":"0.4.0","sha256":"x","installed_at":1}}})");
  till.clock.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  till.opts.only = std::vector<std::string>{"uv"};
  till.opts.holds["uv"] = "0.4.0";
  const std::string note = "uv held at 0.4.0 on this till since 2027-01-15T08:00:00Z";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[0], (Entry{"uv", "0.4.0", "0.4.0", "unchanged", {note}, {}}));
    EXPECT_TRUE(report->ok);
    auto holds = state::load_holds(till.files, till.roots.holds_file());
    ASSERT_TRUE(holds) << holds.error();
    EXPECT_EQ(*holds, (state::Holds{{"uv", {"0.4.0", 1'800'000'000}}}));
    // Only the first run is given --hold. The next two must find the hold in the file.
    till.opts.holds.clear();
    // A day passes between runs while the expected note and time stay the same: a hold that is
    // kept is not dated anew.
    till.clock.wall_time += std::chrono::hours(24);
  }
  till.opts.release_holds = {"uv"};
  auto released = till.go();
  ASSERT_TRUE(released) << released.error().message;
  // Installed 0.4.0 equals the held version, so no run before this one changed uv. With the hold
  // gone the current 0.5.0 is installed in the same run that releases it.
  EXPECT_EQ(
      released->components[0],
      (Entry{"uv", "0.4.0", "0.5.0", "updated", {"uv no longer held at 0.4.0 on this till"}, {}}));
  EXPECT_TRUE(released->holds.empty());
  EXPECT_FALSE(till.exists(till.roots.holds_file()));
}

// A holds or failed-checks file that cannot be read refuses the run before anything changes, as
// a damaged installed.json does, saying what deleting it means.
TEST(Engine, ADamagedHoldsOrFailedChecksFileRefusesTheRun) {
  for (bool holds : {true, false}) {
    Till till;
    till.all_four();
    const fs::path file = holds ? till.roots.holds_file() : till.roots.failed_checks_file();
    // Well-formed JSON that lacks a field, so the error names the entry, "startup", and not a
    // position in the text. The same content is incomplete for both files.
    till.put(file, R"({"startup":{"version":"1.4.0"}})");
    auto report = till.go();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().status, EXIT_REFUSED);
    EXPECT_TRUE(report.error().message.starts_with(display(file) + ": \"startup\": no "))
        << report.error().message;
    // Deleting the file costs something different in each case, and the refusal has to say which:
    // holds are let go, or releases that failed their check are tried again.
    EXPECT_NE(report.error().message.find(holds ? "release every hold" : "try every release"),
              std::string::npos);
  }
}

// A till held in memory whose artifacts come from the network handed in: the engine reaches
// neither a disk nor a server, and its download retries go through that network too.
TEST(Engine, DownloadsThroughTheNetworkItIsHanded) {
  const std::string url = "https://h.example/deploy/uv-0.5.0.zip";
  const struct {
    int failures;  // of the artifact's location before it serves
    std::string action;
    std::optional<std::string> error;
    // A download makes at most three attempts, so opens is failures + 1 up to that limit: 0 gives
    // 1, 2 gives 3, and a location that always fails gives 3 and then a failed entry.
    int opens;
  } cases[] = {
      {0, "updated", {}, 1},
      {2, "updated", {}, 3},
      {fetch::MemNetwork::ALWAYS, "failed", url + ": HTTP status 503", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    // A path that exists in memory only. The last check of the loop looks for it on the real disk,
    // which is how a file operation that bypasses the run's own would show.
    const fs::path root = "/kestrun-engine-test-till";
    const Roots roots{root / "pf", root / "pd", root / "users", root / "scale"};
    files::MemFileOps till;
    till.put(roots.uv(), "old uv");
    platform::FakePlatform platform;
    // Any program started answers as uv 0.4.0, which makes the plan an update. The answer does not
    // depend on the file's content, so it stays the same after the install.
    platform.on_run = [](const platform::Cmd&) {
      return Result<platform::Output>(platform::Output{"uv 0.4.0\n", "", 0});
    };
    FakeClock clock;
    RecordingStatus status;
    fetch::MemNetwork network;
    network.serve(url, uv_zip());
    if (c.failures > 0) network.fail(url, "HTTP status 503", c.failures);
    Machine machine{platform,
                    till,
                    clock,
                    network,
                    [](const SocketAddr&) {
                      return Result<Answer>(Answer{Answer::Kind::NoGateway, {}});
                    },
                    status};
    Opts opts;
    opts.only = std::vector<std::string>{"uv"};
    RunContext ctx{roots, opts, machine};
    manifest::Manifest manifest;
    manifest.schema = 1;
    // The location is relative. It is resolved against the manifest's own, given to run() below,
    // so the archive is looked for beside the manifest.
    manifest.components["uv"].current = {"0.5.0", "uv-0.5.0.zip", sha_of(uv_zip())};

    auto report = deploy::run(ctx, manifest, "https://h.example/deploy/manifest.json");
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[0].action, c.action);
    EXPECT_EQ(report->components[0].error, c.error);
    EXPECT_EQ(network.opens(url), c.opens);
    // The same count over every location: the engine opened nothing but the archive. The manifest
    // is handed in already read.
    EXPECT_EQ(network.all_opens(), c.opens);
    const fs::path cached = roots.cache("uv", "0.5.0") / "uv-0.5.0.zip";
    if (c.action == "updated") {
      EXPECT_EQ(till.get(cached), uv_zip());
      EXPECT_EQ(till.get(roots.uv()), "new uv");
    } else {
      // A download that fails leaves nothing under the archive's name in the cache, so a later run
      // cannot take a partial file for the release.
      EXPECT_EQ(till.get(cached), std::nullopt);
      EXPECT_EQ(till.get(roots.uv()), "old uv");
    }
    EXPECT_FALSE(fs::exists(root));  // nothing on the disk
  }
}

TEST(Engine, GuardsRefuseBeforeAnythingChanges) {
  {
    SCOPED_TRACE("noon: refused before any download");
    Till till;
    till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"));
    // Noon is inside shop hours, and the first hours check comes before the downloads. Hence no
    // cache folder exists and the payment guard has not been reached.
    till.platform.hour = 12;
    auto report = till.go();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().status, 3);
    EXPECT_EQ(report.error().reason, "business_hours");
    EXPECT_TRUE(report.error().message.ends_with("or pass --force); nothing touched"));
    EXPECT_FALSE(till.exists(till.roots.deploy_dir()));
    EXPECT_TRUE(till.asked.empty());
  }
  {
    SCOPED_TRACE("a payment in flight refuses a forced run after the download");
    Till till;
    till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"));
    // --force lifts the hours guard but not the one on payments.
    till.opts.force = true;
    till.opts.wait_idle = std::chrono::seconds(3);
    till.answer = [](const SocketAddr&) { return Result<Answer>(in_flight({"sale 7 on kasse1"})); };
    auto report = till.go();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().status, 3);
    EXPECT_EQ(report.error().reason, "payment_in_flight");
    // The time waited is part of the message, here the full 3 seconds. "Nothing touched" speaks of
    // what is installed: the archive has been downloaded by now, so the test looks at uv and the
    // state, not at the cache.
    EXPECT_EQ(report.error().message,
              "payment in flight: sale 7 on kasse1; waited 3s; nothing touched");
    EXPECT_FALSE(till.exists(till.roots.uv()));
    EXPECT_FALSE(till.exists(till.state_path()));
  }
  {
    SCOPED_TRACE("a gateway that runs and does not answer has a reason of its own");
    Till till;
    till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"));
    // With no wait the gateway is polled once, and the message still says how long was waited,
    // "0s".
    till.opts.wait_idle = std::chrono::seconds(0);
    till.platform.running = {"payment_gateway.exe"};
    till.answer = [](const SocketAddr&) { return Result<Answer>(Answer{}); };
    auto report = till.go();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().status, 3);
    // The two doubts about payments call for different action, waiting or looking at the gateway,
    // so a caller can tell them apart by the reason without reading the message.
    EXPECT_EQ(report.error().reason, "gateway_not_answering");
    EXPECT_EQ(report.error().message,
              "a gateway is running but does not answer on 127.0.0.1:9310 (the listen address of "
              "gateway.toml); waited 0s; nothing touched");
  }
  {
    SCOPED_TRACE("nothing changing asks no guard and still saves the site");
    Till till;
    till.make_uv("uv 0.5.0\n");
    till.release("uv", {"0.5.0", "uv.zip", "aa"});
    // Noon would refuse any change. uv is already at the release's version, so the run passes
    // without looking at the clock, and the site must still reach the state file.
    till.platform.hour = 12;
    till.opts.site = "north";
    till.opts.only = std::vector<std::string>{"uv"};
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->site, "north");
    EXPECT_TRUE(till.platform.log("local_hour").empty());
    auto state = state::State::load(till.files, till.state_path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->site, "north");
  }
}

TEST(Engine, ADownloadFailureFailsThatComponentOnly) {
  Till till;
  till.release("uv", {"0.5.0", "missing.zip", std::string(64, 'a')});
  till.opts.only = std::vector<std::string>{"uv"};
  auto report = till.go();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->components[0].action, "failed");
  // The planned version stays in the entry after a failure, so the report shows what was
  // attempted.
  EXPECT_EQ(report->components[0].after, "0.5.0");
  EXPECT_TRUE(report->components[0].error->find("missing.zip") != std::string::npos);
  EXPECT_FALSE(report->ok);
  EXPECT_TRUE(till.asked.empty());  // nothing downloaded: no second guard
}

TEST(InstallUv, AnInstallThatStopsHalfWayLeavesTheOldVersionToBeSeen) {
  // The next run plans uv from what uv.exe says: while any program of the release is not yet in
  // place, uv.exe must still be the old one, so that the next run installs the release again.
  Till till;
  till.make_uv("uv 0.4.0\n");
  till.release("uv", till.publish_file("uv-0.5.0.zip", uv_zip(), "0.5.0"));
  const fs::path uv_dir = till.roots.uv().parent_path();
  files::FaultyFileOps faulty(till.files);
  // The second program's swap cannot read it: the swap copies through one pinned handle.
  faulty.fail(files::FaultyFileOps::Op::OpenPinned,
              till.roots.staging("uv") / "uv-x86_64" / "uvw.exe");
  // A machine like the till's own but with these files, so that the engine's file operations go
  // through the wrapper while the test still reads the till directly.
  Machine machine = till.machine_over(faulty);
  RunContext ctx{till.roots, till.opts, machine};
  auto report = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(report) << report.error().message;
  // The archive lists UV.EXE first, yet the failure on uvw.exe finds uv.exe not swapped, so the
  // order is the installer's own. Were uv.exe swapped first, the next run would read 0.5.0, plan
  // "unchanged" and leave uvw.exe missing for good.
  EXPECT_EQ(report->components[0].action, "failed");
  EXPECT_EQ(till.read(uv_dir / "uv.exe"), "old uv");
  EXPECT_FALSE(till.exists(uv_dir / "uvw.exe"));
}

TEST(InstallUv, ArchiveProblems) {
  {
    SCOPED_TRACE("no uv.exe inside");
    Till till;
    till.release("uv", till.publish_file("uv.zip", uv_zip(false), "0.5.0"));
    auto report = till.go();
    ASSERT_TRUE(report);
    const fs::path archive = till.roots.cache("uv", "0.5.0") / "uv.zip";
    EXPECT_EQ(report->components[0].error, display(archive) + ": no uv.exe inside");
    // The archive is looked through before the target folder is created, so an unusable archive
    // leaves no empty uv folder.
    EXPECT_FALSE(till.exists(till.roots.uv().parent_path()));
  }
  {
    SCOPED_TRACE("the cached archive changed after its download");
    Till till;
    // The plan is built by hand and given straight to the installer. In a whole run the check of
    // the cached copy would notice the wrong digest first and download again, so the installer's
    // own check would not be reached.
    Plan plan;
    plan.entry.name = "uv";
    plan.artifact = manifest::Artifact{"0.5.0", "uv.zip", sha_of("the real one")};
    plan.file = till.root / "uv.zip";
    till.put(*plan.file, uv_zip());
    auto done = install_uv(till.ctx, plan);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), display(*plan.file) + ": sha256 is " + sha_of(uv_zip()) +
                                ", the manifest says " + sha_of("the real one") +
                                "; nothing installed");
    // The digest is compared before anything is extracted, so a changed archive does not get as
    // far as the staging folder.
    EXPECT_FALSE(till.exists(till.roots.staging("uv")));
  }
}

// Every opening of a file for reading through the run's files, in order, by how the file was
// read: "read" straight through (a digest), "read_at" at offsets (the ZIP reader, a digest or a
// copy through a pinned handle), "unread"; an opening with open_pinned is marked "pinned ".
class ReadLog final : public files::FileOpsWrapper {
 public:
  using FileOpsWrapper::FileOpsWrapper;

  // Opens through the wrapped files first and logs what came of it, so the engine sees the same
  // results and errors as without the log.
  OsResult<std::unique_ptr<files::InFile>> open(const fs::path& path) override {
    return logged(path, inner_.open(path), false);
  }
  OsResult<std::unique_ptr<files::InFile>> open_pinned(const fs::path& path) override {
    return logged(path, inner_.open_pinned(path), true);
  }

  // Describes each opening as it has been used up to now, so it is called after the run, when the
  // handles have done their reading. A path that was not opened gives an empty list. Paths are
  // normalised here and when logged, so two spellings of one file meet in one list.
  std::vector<std::string> of(const fs::path& path) {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& use : opened_[path.lexically_normal()]) {
      out.push_back(std::string(use->pinned ? "pinned " : "") + (use->straight && use->at_offsets
                                                                     ? "read+read_at"
                                                                 : use->straight   ? "read"
                                                                 : use->at_offsets ? "read_at"
                                                                                   : "unread"));
    }
    return out;
  }

 private:
  // How one opening was used. It is shared by the log and the handle: the handle sets the flags as
  // it reads, long after the opening was logged, and the log keeps them after the handle is
  // closed.
  struct Use {
    bool pinned = false;
    bool straight = false;
    bool at_offsets = false;
  };

  OsResult<std::unique_ptr<files::InFile>> logged(const fs::path& path,
                                                  OsResult<std::unique_ptr<files::InFile>> file,
                                                  bool pinned) {
    // A failed opening is passed on and leaves no trace in the log, which lists openings that gave
    // a handle.
    if (!file) return file;
    auto use = std::make_shared<Use>();
    use->pinned = pinned;
    {
      std::lock_guard guard(mutex_);
      // Logged at the opening and not at the first read, so the list is in order of opening and a
      // file opened but not read still appears, as "unread".
      opened_[path.lexically_normal()].push_back(use);
    }
    // The log already holds its own share of use, so moving this one into the handle leaves the
    // entry alive.
    return std::make_unique<Logged>(std::move(*file), std::move(use));
  }

  // Passes every call on unchanged and notes which way of reading was chosen. size() sets no flag,
  // so asking for the size alone leaves the opening "unread".
  class Logged final : public files::InFile {
   public:
    Logged(std::unique_ptr<files::InFile> inner, std::shared_ptr<Use> use)
        : inner_(std::move(inner)), use_(std::move(use)) {}
    std::uint64_t size() const override { return inner_->size(); }
    OsResult<std::size_t> read(std::span<char> out) override {
      use_->straight = true;
      return inner_->read(out);
    }
    OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override {
      use_->at_offsets = true;
      return inner_->read_at(offset, out);
    }

   private:
    std::unique_ptr<files::InFile> inner_;
    std::shared_ptr<Use> use_;
  };

  std::mutex mutex_;
  std::map<fs::path, std::vector<std::shared_ptr<Use>>> opened_;
};

// The archive is digested once per use: a fresh download is digested while it is written, and
// a copy found in the cache once by the check that spares the download; the extraction then
// digests it through the pinned handle it extracts from, so that what is extracted is what was
// checked. Each program taken from it is digested once before its swap, and its copy is made
// through one pinned handle on the program, digested as it is written, and not read again.
TEST(InstallUv, EveryFileIsDigestedOncePerUse) {
  const struct {
    const char* what;
    std::optional<std::string> cached;  // what the cache holds before the run
    // False leaves the archive out of the place downloads come from. The run can then succeed only
    // with the cached copy, which shows that no download was needed.
    bool published;
    // The first "read" is the digest of a cached copy, so it is missing for a fresh download,
    // whose digest was taken while writing. "pinned read_at" is the installer's one opening, for
    // its digest and the extraction together.
    std::vector<std::string> archive_reads;
  } cases[] = {
      {"a fresh download", std::nullopt, true, {"pinned read_at"}},
      {"the release already in the cache", uv_zip(), false, {"read", "pinned read_at"}},
      {"a cached copy that differs, downloaded again",
       "stale bytes",
       true,
       {"read", "pinned read_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.make_uv("uv 0.4.0\n");
    const manifest::Artifact artifact{"0.5.0", "uv-0.5.0.zip", sha_of(uv_zip())};
    if (c.published) till.publish_file(artifact.url, uv_zip(), artifact.version);
    till.release("uv", artifact);
    const fs::path archive = till.roots.cache("uv", "0.5.0") / "uv-0.5.0.zip";
    if (c.cached) till.put(archive, *c.cached);
    ReadLog reads(till.files);
    Machine machine = till.machine_over(reads);
    RunContext ctx{till.roots, till.opts, machine};

    auto report = deploy::run(ctx, till.manifest, till.location());
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->components[0].action, "updated") << report->components[0].error.value_or("");
    // For the stale copy this shows the download replaced it: its digest did not match, so it was
    // fetched anew under the same name.
    EXPECT_EQ(till.read(archive), uv_zip());
    EXPECT_EQ(reads.of(archive), c.archive_reads);
    const fs::path staged = till.roots.staging("uv") / "uv-x86_64";
    const fs::path uv_dir = till.roots.uv().parent_path();
    for (const char* name : {"UV.EXE", "uvw.exe"}) {
      SCOPED_TRACE(name);
      // Two openings per program: straight through for the digest, then pinned for the copy. The
      // staged names keep the archive's spelling, while the copies checked below have the
      // installed one.
      EXPECT_EQ(reads.of(staged / name), (std::vector<std::string>{"read", "pinned read_at"}));
    }
    for (const char* copy : {"uv.exe.new", "uvw.exe.new"}) {
      SCOPED_TRACE(copy);
      // The copy written beside the target before the swap is not opened for reading at all: its
      // digest is taken from the bytes on their way out.
      EXPECT_EQ(reads.of(uv_dir / copy), std::vector<std::string>{});
    }
  }
}

TEST(Completion, Reboots) {
  struct Case {
    const char* what;
    std::function<void(Till&)> setup;
    std::string reboot;
    // Whether a reboot is still to be seen to after the run. It is false once one is scheduled and
    // true when it was held back, deferred or failed.
    bool needs_reboot;
    std::string launchers;
    // A reboot held back by --no-reboot is what was asked for and leaves the run ok. One deferred
    // by a guard or refused by the system makes it not ok, although the install itself succeeded.
    bool ok;
    std::vector<std::string> kills;
    std::vector<std::string> scheduled;
    bool owed;  // the owed-reboot mark is left for the next run
  };
  // The programs stopped for a reboot, compared in this order and followed by the scheduling. The
  // list is empty in each case where the reboot is not attempted.
  const std::vector<std::string> six{"kill scale-bridge.exe", "kill scale-bridge-main.exe",
                                     "kill pos.exe",          "kill uvw.exe",
                                     "kill uv.exe",           "kill python.exe"};
  const Case cases[] = {
      {"scheduled",
       [](Till&) {},
       "scheduled in 20s",
       false,
       "stopped: for the reboot",
       true,
       six,
       {"schedule_reboot 20"},
       false},
      {"not allowed",
       [](Till& t) { t.opts.no_reboot = true; },
       "needed",
       true,
       "untouched",
       true,
       {},
       {},
       true},
      // A forced daytime run: the payment guard is asked before anything is stopped, so the
      // point-of-sale program keeps running through a deferred reboot.
      {"deferred by a payment that starts after the install",
       [](Till& t) {
         t.opts.force = true;
         t.platform.hour = 12;
         t.answer = [&t](const SocketAddr&) {
           // The first question, before the install, finds nobody and lets it go on. A later one,
           // before the reboot, finds a payment. Without that change of answer the run would be
           // refused before installing.
           return Result<Answer>(t.asked.size() > 1 ? in_flight({"p"}) : Answer{});
         };
       },
       "deferred: payment in flight: p",
       true,
       "untouched",
       false,
       {},
       {},
       true},
      {"deferred by the hours that begin after the install",
       [](Till& t) {
         t.platform.hour = 7;
         t.answer = [&t](const SocketAddr&) {
           // The payment guard is asked before the hours. Moving the clock from 7 to 8 at the
           // second question therefore lets the install pass and makes the hours check right after
           // it object to the reboot.
           if (t.asked.size() > 1) t.platform.hour = 8;
           return Result<Answer>(Answer{});
         };
       },
       "deferred: it is 08:00-08:59 local time, within business hours 08:00-22:00 (run it before "
       "08:00 or after 22:00, or pass --force)",
       true,
       "untouched",
       false,
       {},
       {},
       true},
      {"scheduling fails",
       [](Till& t) { t.platform.fail("schedule_reboot", "shutdown: no"); },
       "failed: shutdown: no; the till's programs stay stopped until the till is restarted",
       true,
       "stopped: for the reboot",
       false,
       six,
       {"schedule_reboot 20"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"), /*reboot=*/true);
    till.opts.only = std::vector<std::string>{"uv"};
    c.setup(till);
    auto report = till.go();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->components[0].action, "installed");
    EXPECT_EQ(report->reboot, c.reboot);
    EXPECT_EQ(report->needs_reboot, c.needs_reboot);
    EXPECT_EQ(report->launchers, c.launchers);
    EXPECT_EQ(report->ok, c.ok);
    EXPECT_EQ(till.platform.log("kill"), c.kills);
    EXPECT_EQ(till.platform.log("schedule_reboot"), c.scheduled);
    // The mark outlives the run in each case but the one where the reboot was scheduled.
    EXPECT_EQ(till.exists(till.roots.reboot_owed_file()), c.owed);
  }
}

TEST(Completion, AFailedSaveKeepsTheRebootAndFailsTheRun) {
  Till till;
  till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"), /*reboot=*/true);
  till.opts.only = std::vector<std::string>{"uv"};
  // A folder where the state file should be: every save fails.
  till.mkdir(till.state_path() / "x");
  till.put(till.state_path() / "x" / "y", "");
  auto report = till.go();
  ASSERT_FALSE(report);  // a folder is not a readable state either
  ASSERT_TRUE(till.files.remove_tree(till.state_path()));
  // Make the state file loadable but not replaceable: its temporary name is a folder.
  fs::path temp = till.state_path();
  // Replacing the extension turns installed.json into installed.json.tmp, the name the state is
  // written under before it takes its final place. A folder there, not empty, blocks the write
  // while loading still works, as a missing state file is no error.
  temp.replace_extension("json.tmp");
  till.mkdir(temp / "x");
  report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok);
  // A reboot is not scheduled when the record of what was installed could not be saved. The report
  // names the file and keeps needs_reboot, and the till's programs are left running.
  EXPECT_TRUE(
      report->reboot.starts_with("not scheduled: " + display(till.state_path()) + " not saved: "))
      << report->reboot;
  EXPECT_TRUE(report->needs_reboot);
  EXPECT_TRUE(till.platform.log("kill").empty());
  EXPECT_TRUE(till.platform.log("schedule_reboot").empty());
}

}  // namespace
}  // namespace kestrun::deploy

namespace kestrun::deploy {
namespace {

using namespace testing_till;

// A till on which an earlier run installed what it needs and died before its reboot was
// scheduled: only the owed mark says so.
void owing(Till& till, std::string_view mark = "{\n  \"since\": 1\n}\n") {
  // uv already has the release's version, so the run has nothing to install, and a reboot in its
  // report can come from the mark alone.
  till.make_uv("uv 0.5.0\n");
  till.release("uv", {"0.5.0", "uv.zip", std::string(64, 'a')});
  till.opts.only = std::vector<std::string>{"uv"};
  till.put(till.roots.reboot_owed_file(), mark);
}

TEST(Completion, AnOwedRebootIsScheduledByTheNextRunThatMay) {
  const std::vector<std::string> six{"kill scale-bridge.exe", "kill scale-bridge-main.exe",
                                     "kill pos.exe",          "kill uvw.exe",
                                     "kill uv.exe",           "kill python.exe"};
  const struct Case {
    const char* what;
    std::function<void(Till&)> setup;
    // Set where the run ends in a refusal. The texts for the report are then unused, while the
    // kills and the mark are checked for both outcomes.
    std::optional<std::string> refused;  // the refusal's reason, or a report
    std::string reboot;
    std::vector<std::string> kills;
    bool owed;
  } cases[] = {
      {"at night", [](Till&) {}, {}, "scheduled in 20s", six, false},
      {"a mark that is not JSON is owed too",
       [](Till& t) { owing(t, "\x01 torn"); },
       {},
       "scheduled in 20s",
       six,
       false},
      {"--no-reboot keeps it owed",
       [](Till& t) { t.opts.no_reboot = true; },
       {},
       "needed",
       {},
       true},
      {"a dry run only says so",
       [](Till& t) { t.opts.dry_run = true; },
       {},
       "would be scheduled",
       {},
       true},
      {"a dry run with --no-reboot",
       [](Till& t) { t.opts.dry_run = t.opts.no_reboot = true; },
       {},
       "needed",
       {},
       true},
      {"in shop hours it is refused like a change",
       [](Till& t) { t.platform.hour = 12; },
       "business_hours",
       "",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Till till;
    owing(till);
    // After owing(), so that a case can replace the mark or change the options.
    c.setup(till);
    auto report = till.go();
    if (c.refused) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().reason, c.refused);
    } else {
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->components[0].action, "unchanged");
      EXPECT_EQ(report->reboot, c.reboot);
      EXPECT_TRUE(report->ok);
    }
    // Checked after a refusal as well: at noon nothing is stopped and the mark stays, so a later
    // run at night can still do the reboot.
    EXPECT_EQ(till.platform.log("kill"), c.kills);
    EXPECT_EQ(till.exists(till.roots.reboot_owed_file()), c.owed);
  }
}

TEST(Completion, ARebootNotScheduledStaysOwedUntilARunSchedulesIt) {
  Till till;
  till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"), /*reboot=*/true);
  till.opts.only = std::vector<std::string>{"uv"};
  till.platform.fail("schedule_reboot", "shutdown: no");
  auto first = till.go();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->reboot,
            "failed: shutdown: no; the till's programs stay stopped until the till is restarted");
  EXPECT_TRUE(till.exists(till.roots.reboot_owed_file()));

  // The next run finds uv installed and nothing else to do, and reboots the till all the same.
  till.platform.heal("schedule_reboot");
  // The fake platform answers for uv and does not run the file just installed, so the version the
  // next run will see has to be set by hand.
  till.make_uv("uv 0.5.0\n");
  auto second = till.go();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->components[0].action, "unchanged");
  EXPECT_EQ(second->reboot, "scheduled in 20s");
  EXPECT_TRUE(second->ok);
  // The mark goes once the reboot is scheduled. Left in place, it would have the next run reboot
  // the till again.
  EXPECT_FALSE(till.exists(till.roots.reboot_owed_file()));
}

TEST(Completion, AMarkThatCannotBeWrittenIsAFailedSave) {
  Till till;
  till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"), /*reboot=*/true);
  till.opts.only = std::vector<std::string>{"uv"};
  files::FaultyFileOps faulty(till.files);
  // The mark is made to fail on the step that puts the finished file in its place. Without a mark,
  // a run that died before scheduling would leave no trace of the reboot, so this counts like a
  // state that could not be saved.
  faulty.fail(files::FaultyFileOps::Op::Replace, till.roots.reboot_owed_file(), "disk full");
  Machine machine = till.machine_over(faulty);
  RunContext ctx{till.roots, till.opts, machine};
  auto report = deploy::run(ctx, till.manifest, till.location());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->ok);
  EXPECT_TRUE(report->reboot.starts_with(
      "not scheduled: " + display(till.roots.reboot_owed_file()) + " not saved: "))
      << report->reboot;
  EXPECT_TRUE(till.platform.log("schedule_reboot").empty());
  EXPECT_TRUE(till.platform.log("kill").empty());
}

TEST(Completion, WithoutARebootANewGatewaySaysWhenItTakesEffect) {
  Till till;
  till.opts.only = std::vector<std::string>{"gateway"};
  till.opts.zvt_password = 1234;
  till.opts.terminal = "192.168.20.123";
  // No reboot will restart the till's programs, so the report has to tell when the new gateway
  // starts to be used. The note is added last, after those from the install.
  till.opts.no_reboot = true;
  till.release("gateway", till.publish_file("payment_gateway.exe", "gateway 2.0.0", "2.0.0"),
               /*reboot=*/true);
  auto report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  const Entry& gateway = report->components.at(0);
  ASSERT_EQ(gateway.action, "installed") << gateway.error.value_or("");
  ASSERT_FALSE(gateway.notes.empty());
  EXPECT_EQ(gateway.notes.back(), GATEWAY_NEXT_START_NOTE);
  EXPECT_EQ(report->reboot, "needed");
  EXPECT_TRUE(till.exists(till.roots.reboot_owed_file()));

  // Nothing new the next time: no note, and the reboot is still owed.
  report = till.go();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->components.at(0).action, "unchanged");
  EXPECT_EQ(std::ranges::count(report->components.at(0).notes, GATEWAY_NEXT_START_NOTE), 0);
  // The release's reboot flag has no effect in this run, as nothing is installed. "needed" comes
  // from the mark the first run left.
  EXPECT_EQ(report->reboot, "needed");
  EXPECT_TRUE(till.platform.log("kill").empty());
}

TEST(Guards, TheSecondGuardRefusesWhenShopHoursBeginDuringTheDownloads) {
  Till till;
  till.release("uv", till.publish_file("uv.zip", uv_zip(), "0.5.0"));
  // The last hour before the shop opens: the first guard passes and the downloads go ahead.
  till.platform.hour = 7;
  // The payment guard is asked after the downloads, just before the hours are asked again.
  till.answer = [&till](const SocketAddr&) {
    till.platform.hour = 8;
    return Result<Answer>(Answer{});
  };
  auto report = till.go();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().status, EXIT_GUARDED);
  EXPECT_EQ(report.error().reason, "business_hours");
  EXPECT_TRUE(report.error().message.starts_with("it is 08:00-08:59 local time"))
      << report.error().message;
  EXPECT_TRUE(report.error().message.ends_with("; nothing touched"));
  // The archive has been downloaded by this time, but the second guard stands before the first
  // change, so neither uv nor a state file may exist.
  EXPECT_FALSE(till.exists(till.roots.uv()));
  EXPECT_FALSE(till.exists(till.state_path()));
}

}  // namespace
}  // namespace kestrun::deploy
