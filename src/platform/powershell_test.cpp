// PowerShell quoting, the encoded launcher and the exact scripts.
#include "platform/powershell.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/fake_platform.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

// Compares quoting, encoding and both scripts with exact text, so a change of a single character
// in a template fails here. The script builders are checked alone first; the last test then sends
// their output through FakePlatform, which records commands and lets on_run choose the result.
// That test compares the recorded arguments with a freshly encoded script rather than with Base64
// literals.
TEST(PsQuote, DoublesEveryKindOfSingleQuoteOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"it\u2019s", "'it\u2019\u2019s'"},
      {"\u2018\u201A\u201B", "'\u2018\u2018\u201A\u201A\u201B\u201B'"},
      {"$env:x `n \"q\"\nline", "'$env:x `n \"q\"\nline'"},
      // U+201C (a double quotation mark) and other E2 80 xx characters pass unchanged.
      {"\u201C\u2014", "'\u201C\u2014'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ps_quote(in), out) << in;
}

TEST(Powershell, FourArgumentsWithTheScriptAsBase64OfUtf16) {
  // The letter is U+0061, so its bytes are 61 00 and Base64 gives YQA=, padded once because two
  // bytes do not fill a group of three.
  Cmd cmd = powershell("a");
  EXPECT_EQ(cmd.program, system_tool("WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "YQA="}));
  // The script commands keep this time-out, since powershell sets none of its own.
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(600));
  EXPECT_FALSE(cmd.cwd);
  EXPECT_TRUE(cmd.env.empty());
  // "é" is U+00E9 (E9 00); "😀" a surrogate pair (3D D8 00 DE).
  EXPECT_EQ(powershell("\u00e9\U0001F600").args[3], "6QA92ADe");
}

TEST(ShortcutScript, ExactTemplateWithAndWithoutIcon) {
  // The quotes in the arguments and the U+2019 marks in the description must come out doubled.
  Shortcut s{path_from_utf8("C:\\Users\\Public\\Desktop\\Kasse.lnk"),
             path_from_utf8("C:\\Program Files\\uv\\uvw.exe"),
             "run --project 'C:\\apps\\startup'",
             path_from_utf8("C:\\apps\\startup"),
             "Kasse \u2019Nord\u2019",
             std::nullopt,
             7};
  const std::string head =
      "$ErrorActionPreference='Stop'\n"
      "$s=(New-Object -ComObject "
      "WScript.Shell).CreateShortcut('C:\\Users\\Public\\Desktop\\Kasse.lnk')\n"
      "$s.TargetPath='C:\\Program Files\\uv\\uvw.exe'\n"
      "$s.Arguments='run --project ''C:\\apps\\startup'''\n"
      "$s.WorkingDirectory='C:\\apps\\startup'\n"
      "$s.WindowStyle=7\n"
      "$s.Description='Kasse \u2019\u2019Nord\u2019\u2019'\n";
  // head ends after the description line, so the optional icon line has to fall between it and
  // Save.
  EXPECT_EQ(shortcut_script(s), head + "$s.Save()\n");
  s.icon = path_from_utf8("C:\\apps\\startup\\kasse.ico");
  EXPECT_EQ(shortcut_script(s),
            head + "$s.IconLocation='C:\\apps\\startup\\kasse.ico'\n$s.Save()\n");
}

TEST(FirewallScript, FourLinesForTheGatewayRule) {
  // The older name's removal must come before that of the current name, and both before the new
  // rule.
  std::vector<std::string> older = {"Orvel payment gateway (loopback)"};
  std::string script = firewall_script(
      "Orvanta payment gateway (loopback)", older,
      path_from_utf8("C:\\Program Files\\Orvanta\\gateway\\payment_gateway.exe"), 20007);
  EXPECT_EQ(script,
            "$ErrorActionPreference='Stop'\n"
            "Get-NetFirewallRule -DisplayName 'Orvel payment gateway (loopback)' -ErrorAction "
            "SilentlyContinue | Remove-NetFirewallRule\n"
            "Get-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -ErrorAction "
            "SilentlyContinue | Remove-NetFirewallRule\n"
            "New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' -Direction "
            "Inbound -Action Allow -Enabled True -Profile Any -Program "
            "'C:\\Program Files\\Orvanta\\gateway\\payment_gateway.exe' -Protocol TCP "
            "-LocalAddress 127.0.0.1 -RemoteAddress 127.0.0.1 -LocalPort 20007 | Out-Null\n");

  // An empty list of older names leaves a single removal, and the quote in the name is doubled in
  // both places where it is used.
  std::string alone = firewall_script("r'1", {}, path_from_utf8("C:\\p.exe"), 1);
  EXPECT_EQ(alone,
            "$ErrorActionPreference='Stop'\n"
            "Get-NetFirewallRule -DisplayName 'r''1' -ErrorAction SilentlyContinue | "
            "Remove-NetFirewallRule\n"
            "New-NetFirewallRule -DisplayName 'r''1' -Direction Inbound -Action Allow -Enabled "
            "True -Profile Any -Program 'C:\\p.exe' -Protocol TCP -LocalAddress 127.0.0.1 "
            "-RemoteAddress 127.0.0.1 -LocalPort 1 | Out-Null\n");
}

// The shortcut script is run by Windows::shortcut (windows_platform_test.cpp), which wraps its
// failure the same way.
TEST(PowershellOperations, RunEncodedScriptsAndWrapFailures) {
  FakePlatform fake;
  std::vector<std::string> older;
  fake.on_run = [](const Cmd&) -> Result<Output> {
    return Output{"", "New-NetFirewallRule : Access is denied.\r\n", 1};
  };
  auto fw = make_firewall_rule(fake, "r", older, path_from_utf8("C:\\p.exe"), 5);
  ASSERT_EQ(fake.commands.size(), 1u);
  Cmd sent = fake.commands.back();
  EXPECT_EQ(sent.args,
            powershell(firewall_script("r", older, path_from_utf8("C:\\p.exe"), 5)).args);
  EXPECT_EQ(fw.error(), "firewall: " + display(sent.program) +
                            ": exit 1: New-NetFirewallRule : Access is denied.");
}

// What Windows PowerShell 5.1 writes to its redirected error output when started with
// -EncodedCommand: "#< CLIXML", then the whole <Objs> element on one line (here split for
// reading), the error view one <S S="Error"> string per line.
const std::string OBJS =
    "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">";
const std::string PROGRESS =
    "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject"
    "</T><T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing "
    "modules for first use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR>"
    "<SD> </SD></PR></MS></Obj>";

std::string error_line(const std::string& line) {
  return "<S S=\"Error\">" + line + "_x000D__x000A_</S>";
}

std::string clixml(const std::vector<std::string>& lines, bool progress = true) {
  std::string out = "#< CLIXML\r\n" + OBJS + (progress ? PROGRESS : "");
  for (const auto& line : lines) out += error_line(line);
  return out + "</Objs>";
}

const std::vector<std::string> FIREWALL_DENIED = {
    "New-NetFirewallRule : Access is denied. ",
    "At line:4 char:1",
    "+ New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' ...",
    "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "    + CategoryInfo          : PermissionDenied: (MSFT_NetFirewallRule:root/standardcimv2/"
    "MSFT_NetFirewallRule) [New-NetFirewallRule], CimException",
    "    + FullyQualifiedErrorId : Windows System Error 5,New-NetFirewallRule",
    " "};

TEST(ClixmlErrors, TheMessageOfEachErrorRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> errors;
  } cases[] = {
      {"a firewall rule refused", clixml(FIREWALL_DENIED),
       "New-NetFirewallRule : Access is denied."},
      // Quotes as they are, "&", "<" and ">" escaped.
      {"a shortcut not saved",
       clixml(
           {"Exception calling \"Save\" with \"0\" argument(s): \"Unable to save shortcut "
            "\"C:\\ProgramData\\Orvanta\\deploy\\shortcuts\\Kasse 1 &amp; 2 &lt;Nord&gt;.lnk\".\"",
            "At line:8 char:1", "+ $s.Save()", "+ ~~~~~~~~~",
            "    + CategoryInfo          : NotSpecified: (:) [], MethodInvocationException",
            "    + FullyQualifiedErrorId : ComMethodTargetInvocation", " "}),
       "Exception calling \"Save\" with \"0\" argument(s): \"Unable to save shortcut "
       "\"C:\\ProgramData\\Orvanta\\deploy\\shortcuts\\Kasse 1 & 2 <Nord>.lnk\".\""},
      // The position line in the system's language: found by the script lines below it.
      {"a German position line",
       clixml({"New-NetFirewallRule : Zugriff verweigert", "In Zeile:4 Zeichen:1",
               "+ New-NetFirewallRule -DisplayName 'Orvanta payment gateway (loopback)' ...",
               "+ ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
               "    + CategoryInfo          : PermissionDenied: (MSFT_NetFirewallRule:root/"
               "standardcimv2/MSFT_NetFirewallRule) [New-NetFirewallRule], CimException",
               "    + FullyQualifiedErrorId : Windows System Error 5,New-NetFirewallRule", " "}),
       "New-NetFirewallRule : Zugriff verweigert"},
      // A message of two lines is one line; two records are two, in their order; a record
      // without a position (Write-Error) ends at its category lines.
      {"two records",
       clixml({"Write-Error 'first' : first",
               "    + CategoryInfo          : NotSpecified: (:) "
               "[Write-Error], WriteErrorException",
               "    + FullyQualifiedErrorId : Microsoft.PowerShell.Commands.WriteErrorException",
               " ", "Cannot bind parameter 'LocalPort'.",
               "Cannot convert value \"x\" to type \"System.UInt16\".", "At line:4 char:1",
               "+ New-NetFirewallRule -LocalPort x", "+                                 ~",
               "    + CategoryInfo          : InvalidArgument: (:) [New-NetFirewallRule], "
               "ParameterBindingException",
               "    + FullyQualifiedErrorId : CannotConvertArgumentNoMessage,New-NetFirewallRule",
               " "}),
       "Write-Error 'first' : first\nCannot bind parameter 'LocalPort'. Cannot convert value "
       "\"x\" to type \"System.UInt16\"."},
      // PowerShell's escapes: control characters (an escape sequence), "_x" itself, a character
      // beyond the BMP as its two surrogates, a lone surrogate; numeric references.
      {"escapes",
       "#< CLIXML\r\n" + OBJS +
           "<S S=\"Error\">_x001B_[91mboom_x001B_[0m _x005F_x0041_ &#x263A;&#9731; "
           "_xD83D__xDE00_ _xD800_! _x12_ &bogus; &#xZZ;_x000D__x000A_</S></Objs>",
       "\x1b[91mboom\x1b[0m _x0041_ \u263a\u2603 \U0001F600 \uFFFD! _x12_ &bogus; &#xZZ;"},
      {"progress only", clixml({}), ""},
      {"warnings are no errors",
       "#< CLIXML\r\n" + OBJS + "<S S=\"warning\">careful_x000D__x000A_</S></Objs>", ""},
      // What came before the CLIXML (a program's own words) and after it, as plain lines.
      {"text around it",
       "powershell.exe : starting\r\n" + clixml(FIREWALL_DENIED) + "\r\nafterwards\r\n",
       "powershell.exe : starting\nNew-NetFirewallRule : Access is denied.\nafterwards"},
      // Cut short (the child was ended): what is there.
      {"cut short",
       "#< CLIXML\r\n" + OBJS + error_line("New-NetFirewallRule : Access is denied.") +
           "<S S=\"Error\">At li",
       "New-NetFirewallRule : Access is denied. At li"},
      {"not CLIXML", "New-NetFirewallRule : Access is denied.\r\n", std::nullopt},
      {"the head only inside a line", "see #< CLIXML\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clixml_errors(c.text), c.errors) << c.name;
}

// A failed script reads as PowerShell's path and its error's message, never as the encoded
// script or CLIXML; a start that failed too.
TEST(RunScript, PowerShellsPathAndTheErrorsMessage) {
  const std::string program = display(powershell("x").program);
  struct Case {
    const char* name;
    Result<Output> output;
    std::string error;  // empty: succeeded
  } cases[] = {
      {"ran through", Output{"", "", 0}, ""},
      {"CLIXML", Output{"", clixml(FIREWALL_DENIED), 1},
       program + ": exit 1: New-NetFirewallRule : Access is denied."},
      {"CLIXML without an error: what it printed", Output{"the rule exists\r\n", clixml({}), 1},
       program + ": exit 1: the rule exists"},
      {"plain text as it is", Output{"", "Exception calling \"Save\"\r\n+ x\r\n", 1},
       program + ": exit 1: Exception calling \"Save\" | + x"},
      {"timed out", Output{"", clixml(FIREWALL_DENIED), std::nullopt},
       program + ": timed out: New-NetFirewallRule : Access is denied."},
      {"a start that failed",
       fail(powershell("x").line() + ": The system cannot find the file "
                                     "specified. (os error 2)"),
       program + ": The system cannot find the file specified. (os error 2)"},
      {"a wait that failed", fail("The handle is invalid. (os error 6)"),
       "The handle is invalid. (os error 6)"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.on_run = [&](const Cmd&) { return c.output; };
    auto done = run_script(fake, "x");
    ASSERT_EQ(fake.commands.size(), 1u) << c.name;
    EXPECT_EQ(fake.commands[0].args, powershell("x").args) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrun::platform
