// PowerShell scripts: built as text with quoted values, handed over Base64-encoded.
#include "platform/powershell.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/base64.h"
#include "util/text.h"

namespace kestrun::platform {

Cmd powershell(std::string_view script) {
  std::u16string units = utf8_to_utf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return Cmd::make(system_tool("WindowsPowerShell\\v1.0\\powershell.exe"),
                   {"-NoProfile", "-NonInteractive", "-EncodedCommand", base64_encode(bytes)});
}

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size()) {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  out += '\'';
  return out;
}

std::string shortcut_script(const Shortcut& s) {
  std::string icon_line;
  if (s.icon) icon_line = fmt::format("$s.IconLocation={}\n", ps_quote(display(*s.icon)));
  return fmt::format(
      "$ErrorActionPreference='Stop'\n"
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut({})\n"
      "$s.TargetPath={}\n"
      "$s.Arguments={}\n"
      "$s.WorkingDirectory={}\n"
      "$s.WindowStyle={}\n"
      "$s.Description={}\n"
      "{}$s.Save()\n",
      ps_quote(display(s.link)), ps_quote(display(s.target)), ps_quote(s.arguments),
      ps_quote(display(s.working_dir)), static_cast<unsigned>(s.window_style),
      ps_quote(s.description), icon_line);
}

std::string firewall_script(std::string_view rule, std::span<const std::string> older,
                            const std::filesystem::path& program, uint16_t port) {
  std::string script = "$ErrorActionPreference='Stop'\n";
  auto remove = [&](std::string_view name) {
    script += fmt::format(
        "Get-NetFirewallRule -DisplayName {} -ErrorAction SilentlyContinue | "
        "Remove-NetFirewallRule\n",
        ps_quote(name));
  };
  for (const auto& name : older) remove(name);
  remove(rule);
  script += fmt::format(
      "New-NetFirewallRule -DisplayName {} -Direction Inbound -Action Allow -Enabled True "
      "-Profile Any -Program {} -Protocol TCP -LocalAddress 127.0.0.1 -RemoteAddress 127.0.0.1 "
      "-LocalPort {} | Out-Null\n",
      ps_quote(rule), ps_quote(display(program)), port);
  return script;
}

Result<void> make_firewall_rule(Platform& platform, std::string_view rule,
                                std::span<const std::string> older,
                                const std::filesystem::path& program, uint16_t port) {
  auto done = checked(platform, powershell(firewall_script(rule, older, program, port)));
  if (!done) return fail(fmt::format("firewall: {}", done.error()));
  return {};
}

}  // namespace kestrun::platform
