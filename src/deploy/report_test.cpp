// The report's two printed forms.
#include "deploy/report.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

// Compares both printed forms with whole expected strings, so any change in key order, spacing or
// escaping fails a test. sample() supplies a shared report with one component that had no earlier
// version and one with notes that need escaping; each call returns a fresh report, so a test may
// alter its own. The other tests fill a Report by hand and leave unset members at their defaults,
// which then show up in the expected output.
Report sample() {
  Report r;
  r.deployer = "0.2.1";
  r.manifest = "2026-12-01T10:00:00Z";
  r.reboot = "not needed";
  r.launchers = "untouched";
  r.ok = true;
  r.components.push_back({"gateway", std::nullopt, "1.3.0", "installed", {}, std::nullopt});
  r.components.push_back({"startup", "2.0.0", "2.1.0", "updated",
                          {"carried over pos_config", "kasse \"1\"\t\x01 é"}, std::nullopt});
  return r;
}

TEST(ReportJson, MembersInOrderWithNullsAndOmissions) {
  EXPECT_EQ(report_json(sample()),
            R"({"deployer":"0.2.1","manifest":"2026-12-01T10:00:00Z","site":null,"dry_run":false,)"
            R"("components":[{"name":"gateway","before":null,"after":"1.3.0","action":"installed",)"
            R"("error":null},{"name":"startup","before":"2.0.0","after":"2.1.0","action":"updated",)"
            R"("notes":["carried over pos_config","kasse \"1\"\t\u0001 é"],"error":null}],)"
            R"("reboot":"not needed","needs_reboot":false,"launchers":"untouched","ok":true})");
}

TEST(ReportJson, HandedOverRunCarriesUpdatedFromAfterDeployer) {
  Report r;
  r.deployer = "0.2.2";
  r.updated_from = "0.2.1";
  r.site = "nord";
  r.dry_run = true;
  // The expected text is a raw string, so \n there is a backslash and a letter: the control
  // characters are escaped and the report stays on one line.
  r.components.push_back({"uv", "0.4", "0.4", "unchanged", {}, "boom\b\f\n\r"});
  EXPECT_EQ(report_json(r),
            R"({"deployer":"0.2.2","updated_from":"0.2.1","manifest":"","site":"nord",)"
            R"("dry_run":true,"components":[{"name":"uv","before":"0.4","after":"0.4",)"
            R"("action":"unchanged","error":"boom\b\f\n\r"}],"reboot":"","needs_reboot":false,)"
            R"("launchers":"","ok":false})");
}

TEST(ReportText, AlignedLinesNotesErrorsAndFailedMark) {
  Report r = sample();
  EXPECT_EQ(report_text(r),
            "gateway                     - -> 1.3.0                installed\n"
            "startup                 2.0.0 -> 2.1.0                updated\n"
            "         carried over pos_config\n"
            "         kasse \"1\"\t\x01 é\n"
            "reboot: not needed\n");
  // A version of 28 characters overruns its column and is printed whole, pushing the rest of the
  // line right.
  r.ok = false;
  r.components = {{"bridge", "1.0.0-very-long-version-text", std::nullopt, "failed", {}, "x: y"}};
  EXPECT_EQ(report_text(r),
            "bridge   1.0.0-very-long-version-text -> -                    failed\n"
            "         ERROR x: y\n"
            "reboot: not needed   FAILED\n");
}

TEST(Report, ADryRunSaysWhichNewerKestrunWouldTakeOver) {
  Report r;
  r.deployer = "0.2.1";
  r.takes_over = "0.3.0";
  r.dry_run = true;
  r.reboot = "not needed";
  r.ok = true;
  EXPECT_EQ(report_json(r),
            R"({"deployer":"0.2.1","takes_over":"0.3.0","manifest":"","site":null,)"
            R"("dry_run":true,"components":[],"reboot":"not needed","needs_reboot":false,)"
            R"("launchers":"","ok":true})");
  // With no entries, the takeover line stands directly above the reboot line.
  EXPECT_EQ(report_text(r), "kestrun 0.3.0 would take over a real run\nreboot: not needed\n");
}

TEST(Report, TheRunsNotesComeAfterTheSiteAndBeforeTheRebootLine) {
  Report r;
  r.deployer = "0.2.1";
  r.site = "nosuchsite";
  r.notes = {"site nosuchsite has no pins in the manifest"};
  r.reboot = "not needed";
  r.ok = true;
  EXPECT_EQ(report_json(r),
            R"({"deployer":"0.2.1","manifest":"","site":"nosuchsite",)"
            R"("notes":["site nosuchsite has no pins in the manifest"],)"
            R"("dry_run":false,"components":[],"reboot":"not needed","needs_reboot":false,)"
            R"("launchers":"","ok":true})");
  // A run's note starts at the margin with "note: ", unlike an entry's notes, which are indented
  // without a prefix.
  EXPECT_EQ(report_text(r),
            "note: site nosuchsite has no pins in the manifest\nreboot: not needed\n");
}

TEST(ReportText, NoEntriesPrintsOnlyTheRebootLine) {
  Report r;
  r.reboot = "scheduled in 20s";
  // ok starts out false in a Report, and a failed run's reboot line ends in FAILED.
  r.ok = true;
  EXPECT_EQ(report_text(r), "reboot: scheduled in 20s\n");
}

}  // namespace
}  // namespace kestrun
