// The report's two printed forms.
#include "deploy/report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrun {
namespace {

// Pins the printed output of report_json and report_text against Report values built by hand,
// mostly by comparing whole strings, so a moved member, a changed column width or a lost escape
// fails a test. sample() supplies a successful run with one fresh install and one update. Each
// test alters its own copy or starts from a default Report, whose optionals are empty and whose ok
// is false. No state is shared, so the tests may run in any order.
Report sample() {
  Report r;
  r.deployer = "0.2.1";
  r.manifest = "2026-12-01T10:00:00Z";
  r.reboot = "not needed";
  r.launchers = "untouched";
  r.ok = true;
  // With no before, the entry prints null in JSON and "-" in text. Its empty notes drop out of the
  // JSON entirely, while its empty error stays as null.
  r.components.push_back({"gateway", std::nullopt, "1.3.0", "installed", {}, std::nullopt});
  // The second note mixes cases: the quotes are escaped by the JSON writer alone, the tab and \x01
  // by escape_controls in both forms, and é passes through unchanged.
  r.components.push_back({"startup",
                          "2.0.0",
                          "2.1.0",
                          "updated",
                          {"carried over pos_config", "kasse \"1\"\t\x01 é"},
                          std::nullopt});
  return r;
}

TEST(ReportJson, MembersInOrderWithNullsAndOmissions) {
  // Backslashes are doubled because escape_controls first turns the tab into a backslash and a t,
  // and the JSON writer then escapes that backslash. A parser gets back the visible escape, not a
  // tab.
  EXPECT_EQ(
      report_json(sample()),
      R"({"deployer":"0.2.1","manifest":"2026-12-01T10:00:00Z","site":null,"dry_run":false,)"
      R"("components":[{"name":"gateway","before":null,"after":"1.3.0","action":"installed",)"
      R"("error":null},{"name":"startup","before":"2.0.0","after":"2.1.0","action":"updated",)"
      R"("notes":["carried over pos_config","kasse \"1\"\\t\\u{1} é"],"error":null}],)"
      R"("reboot":"not needed","needs_reboot":false,"launchers":"untouched","ok":true})");
}

TEST(ReportJson, HandedOverRunCarriesUpdatedFromAfterDeployer) {
  Report r;
  r.deployer = "0.2.2";
  r.updated_from = "0.2.1";
  r.site = "nord";
  r.dry_run = true;
  r.components.push_back({"uv", "0.4", "0.4", "unchanged", {}, "boom\b\f\n\r"});
  // Plain strings left unset print as "", unlike an unset optional.
  EXPECT_EQ(
      report_json(r),
      R"({"deployer":"0.2.2","updated_from":"0.2.1","manifest":"","site":"nord",)"
      R"("dry_run":true,"components":[{"name":"uv","before":"0.4","after":"0.4",)"
      R"("action":"unchanged","error":"boom\\u{8}\\u{c}\\n\\r"}],"reboot":"","needs_reboot":false,)"
      R"("launchers":"","ok":false})");
}

TEST(ReportText, AlignedLinesNotesErrorsAndFailedMark) {
  Report r = sample();
  // The name is padded to 8, before is right-aligned to 20 and after left-aligned to 20.
  EXPECT_EQ(report_text(r),
            "gateway                     - -> 1.3.0                installed\n"
            "startup                 2.0.0 -> 2.1.0                updated\n"
            "         carried over pos_config\n"
            "         kasse \"1\"\\t\\u{1} é\n"
            "reboot: not needed\n");
  r.ok = false;
  // The 28-character version exceeds its column of 20, so it prints whole and pushes the rest of
  // the line right.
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
  EXPECT_EQ(report_text(r),
            "note: site nosuchsite has no pins in the manifest\nreboot: not needed\n");
}

// Whatever a gateway or a child put into a note or an error, the printed lines hold no control
// character but their own line ends, in either form: an escape sequence, a C1 CSI (U+009B) and
// a line end that would forge a report line are all written in the quoted form's escapes.
TEST(Report, NoControlCharacterOfANoteOrErrorIsPrinted) {
  Report r = sample();
  // The literal is split because a \x escape takes every hex digit that follows, so 31 would
  // otherwise join \x9b.
  const std::string hostile =
      "\x1b[2J\xc2\x9b"
      "31m\x7f\nreboot: scheduled";
  r.notes = {hostile};
  r.components[0].notes = {hostile};
  r.components[0].error = hostile;
  r.reboot = hostile;
  const std::string escaped = R"(\u{1b}[2J\u{9b}31m\u{7f}\nreboot: scheduled)";
  const std::string text = report_text(r);
  const std::string json = report_json(r);
  for (const std::string* printed : {&text, &json}) {
    for (std::size_t i = 0; i < printed->size(); ++i) {
      const auto c = static_cast<unsigned char>((*printed)[i]);
      EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n') << i << " in " << *printed;
      // U+0080 to U+009F are encoded as C2 and a byte below A0; é, starting with C3, passes.
      EXPECT_FALSE(c == 0xc2 && i + 1 < printed->size() &&
                   static_cast<unsigned char>((*printed)[i + 1]) < 0xa0)
          << i << " in " << *printed;
    }
  }
  EXPECT_NE(text.find("         ERROR " + escaped + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("note: " + escaped + "\n"), std::string::npos) << text;
  // This holds only while ok is true, as a failed run appends its mark after the reboot text.
  EXPECT_TRUE(text.ends_with("reboot: " + escaped + "\n")) << text;
  // Three lines for gateway, three for startup, one run note and the reboot line make 8; the four
  // raw line ends would make it 12.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
  EXPECT_NE(json.find(R"("error":"\\u{1b}[2J\\u{9b}31m\\u{7f}\\nreboot: scheduled")"),
            std::string::npos)
      << json;
}

TEST(ReportText, NoEntriesPrintsOnlyTheRebootLine) {
  Report r;
  r.reboot = "scheduled in 20s";
  // Without this the default false would add the FAILED mark.
  r.ok = true;
  EXPECT_EQ(report_text(r), "reboot: scheduled in 20s\n");
}

}  // namespace
}  // namespace kestrun
