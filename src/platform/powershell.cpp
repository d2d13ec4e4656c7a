// PowerShell scripts: built as text with quoted values, handed over Base64-encoded.
#include "platform/powershell.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/base64.h"
#include "util/text.h"

namespace kestrun::platform {

// Builds PowerShell scripts as text and runs them through the platform. Paths and text values
// spliced into a script pass through ps_quote first, then powershell encodes the whole script so
// that it travels as one argument. The make_ functions join these steps, run the command with
// checked, and put the shortcut or the firewall in front of any error.
Cmd powershell(std::string_view script) {
  std::u16string units = utf8_to_utf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first, as UTF-16LE requires: U+2019 becomes 19 20.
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
      // Compared as unsigned, because a plain char may be signed and 0x98 would then be negative
      // and miss the range.
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        // With the loop's own step this passes all three bytes; stopping short would copy the tail
        // of the character again.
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
  // Brings its own line break, so without an icon the script has no blank line.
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
  // Errors end the script, except in the removals below, which must pass over a rule that does not
  // exist yet.
  std::string script = "$ErrorActionPreference='Stop'\n";
  auto remove = [&](std::string_view name) {
    script += fmt::format(
        "Get-NetFirewallRule -DisplayName {} -ErrorAction SilentlyContinue | "
        "Remove-NetFirewallRule\n",
        ps_quote(name));
  };
  for (const auto& name : older) remove(name);
  // The current name goes too, so running the script again leaves one rule rather than a
  // duplicate.
  remove(rule);
  script += fmt::format(
      "New-NetFirewallRule -DisplayName {} -Direction Inbound -Action Allow -Enabled True "
      "-Profile Any -Program {} -Protocol TCP -LocalAddress 127.0.0.1 -RemoteAddress 127.0.0.1 "
      "-LocalPort {} | Out-Null\n",
      ps_quote(rule), ps_quote(display(program)), port);
  return script;
}

namespace {

constexpr std::string_view CLIXML_HEAD = "#< CLIXML";
constexpr std::string_view ERROR_STRING = "<S S=\"Error\">";
constexpr std::string_view OBJS_END = "</Objs>";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 of one code point; one that is no character (a surrogate, beyond U+10FFFF, 0) is
// U+FFFD.
std::string code_point_utf8(char32_t c) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  std::u16string units;
  if (c >= 0x10000) {
    units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    units += static_cast<char16_t>(c);
  }
  return utf16_to_utf8(units);
}

// The text of an XML text node: the five named entities and numeric references decoded; an
// entity it does not know stays as written.
std::string xml_text(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> NAMED[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    bool done = false;
    for (const auto& [entity, c] : NAMED) {
      if (raw.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    const std::size_t semi = raw.find(';', i);
    if (raw.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i <= 10) {
      const bool hex = raw.substr(i, 3) == "&#x";
      const std::string_view digits = raw.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
      char32_t value = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        const int v = hex ? hex_digit(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0 || value > 0x10FFFF) ok = false;
        if (!ok) break;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (ok) {
        out += code_point_utf8(value);
        i = semi + 1;
        continue;
      }
    }
    out += raw[i++];
  }
  return out;
}

// PowerShell's escapes in a serialized string: "_xHHHH_" is one UTF-16 code unit (two in a row
// may be a surrogate pair; a lone surrogate becomes U+FFFD).
std::string ps_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u16string units;
  auto flush = [&] {
    if (units.empty()) return;
    out += utf16_to_utf8(units);
    units.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 2) == "_x" && i + 7 <= text.size() && text[i + 6] == '_') {
      char32_t unit = 0;
      bool ok = true;
      for (std::size_t k = i + 2; k < i + 6 && ok; ++k) {
        const int v = hex_digit(text[k]);
        ok = v >= 0;
        unit = unit * 16 + static_cast<char32_t>(ok ? v : 0);
      }
      if (ok) {
        units += static_cast<char16_t>(unit);
        i += 7;
        continue;
      }
    }
    flush();
    out += text[i++];
  }
  flush();
  return out;
}

// The error view's text in one <Objs> element: its <S S="Error"> strings, decoded, in order.
std::string error_strings(std::string_view xml) {
  std::string view;
  for (std::size_t at = xml.find(ERROR_STRING); at != std::string_view::npos;
       at = xml.find(ERROR_STRING, at)) {
    at += ERROR_STRING.size();
    // Element content holds no "<" (it is escaped), so the next one is the end tag's.
    const std::size_t end = std::min(xml.find('<', at), xml.size());
    view += ps_unescape(xml_text(xml.substr(at, end - at)));
    at = end;
  }
  return view;
}

bool starts_with_plus(std::string_view line) { return !line.empty() && line.front() == '+'; }

// The message of each record of PowerShell's error view, one line each (see clixml_errors): a
// record's message lines run up to its position line, which is the line just before the first
// "+ " line at the start of a line (the script's text), or up to its indented "+ CategoryInfo"
// lines, or a blank line.
std::string record_messages(std::string_view view) {
  std::vector<std::string_view> lines;
  while (!view.empty()) {
    const std::size_t end = view.find('\n');
    std::string_view line = view.substr(0, end);
    view = end == std::string_view::npos ? std::string_view() : view.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  std::string out;
  std::string message;
  auto flush = [&] {
    if (message.empty()) return;
    if (!out.empty()) out += '\n';
    out += message;
    message.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    const bool position = i + 1 < lines.size() && starts_with_plus(lines[i + 1]);
    if (line.empty() || starts_with_plus(line) || position) {
      flush();
      continue;
    }
    if (!message.empty()) message += ' ';
    message += line;
  }
  flush();
  return out;
}

// Where a line that begins with `head` starts in `text`, or npos.
std::size_t line_starting(std::string_view text, std::string_view head) {
  for (std::size_t at = text.find(head); at != std::string_view::npos;
       at = text.find(head, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> clixml_errors(std::string_view text) {
  const std::size_t head = line_starting(text, CLIXML_HEAD);
  if (head == std::string_view::npos) return std::nullopt;
  std::string_view xml = text.substr(head + CLIXML_HEAD.size());
  std::string_view after;
  if (const std::size_t end = xml.find(OBJS_END); end != std::string_view::npos) {
    after = xml.substr(end + OBJS_END.size());
    xml = xml.substr(0, end);
  }
  std::string out;
  for (const std::string& part : {record_messages(text.substr(0, head)),
                                  record_messages(error_strings(xml)), record_messages(after)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

Result<void> run_script(Platform& platform, std::string_view script) {
  const Cmd cmd = powershell(script);
  const std::string program = display(cmd.program);
  auto out = platform.run(cmd);
  if (!out) {
    // A start that failed is "{command line}: {reason}"; the line holds the encoded script.
    const std::string line = cmd.line();
    if (out.error().starts_with(line)) return fail(program + out.error().substr(line.size()));
    return fail(out.error());
  }
  if (out->code == 0) return {};
  Output shown = std::move(*out);
  if (auto errors = clixml_errors(shown.stderr_text)) shown.stderr_text = std::move(*errors);
  if (auto errors = clixml_errors(shown.stdout_text)) shown.stdout_text = std::move(*errors);
  return fail(fmt::format("{}: {}", program, shown.why()));
}

Result<void> make_firewall_rule(Platform& platform, std::string_view rule,
                                std::span<const std::string> older,
                                const std::filesystem::path& program, uint16_t port) {
  auto done = run_script(platform, firewall_script(rule, older, program, port));
  if (!done) return fail(fmt::format("firewall: {}", done.error()));
  return {};
}

}  // namespace kestrun::platform
