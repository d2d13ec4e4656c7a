// PowerShell quoting, the encoded launcher and the exact scripts.
#include "platform/powershell.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/fake_platform.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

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
  Cmd cmd = powershell("a");
  EXPECT_EQ(cmd.program, system_tool("WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "YQA="}));
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(600));
  EXPECT_FALSE(cmd.cwd);
  EXPECT_TRUE(cmd.env.empty());
  // "é" is U+00E9 (E9 00); "😀" a surrogate pair (3D D8 00 DE).
  EXPECT_EQ(powershell("\u00e9\U0001F600").args[3], "6QA92ADe");
}

TEST(ShortcutScript, ExactTemplateWithAndWithoutIcon) {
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
  EXPECT_EQ(shortcut_script(s), head + "$s.Save()\n");
  s.icon = path_from_utf8("C:\\apps\\startup\\kasse.ico");
  EXPECT_EQ(shortcut_script(s),
            head + "$s.IconLocation='C:\\apps\\startup\\kasse.ico'\n$s.Save()\n");
}

TEST(FirewallScript, FourLinesForTheGatewayRule) {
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
  EXPECT_EQ(fw.error(),
            "firewall: " + sent.line() + ": exit 1: New-NetFirewallRule : Access is denied.");
}

}  // namespace
}  // namespace kestrun::platform
