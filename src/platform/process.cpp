// The portable half of the runner: Cmd and Output helpers, checked, and Windows argument quoting.
#include "platform/process.h"

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/text.h"

namespace kestrun::platform {

Cmd Cmd::make(std::filesystem::path program, std::initializer_list<std::string_view> args) {
  return make<std::initializer_list<std::string_view>>(std::move(program), args);
}

std::string Cmd::line() const {
  std::string out = display(program);
  for (const auto& arg : args) {
    out += ' ';
    out += arg;
  }
  return out;
}

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

std::string Output::why() const {
  std::string_view text = blank(stderr_text) ? stdout_text : stderr_text;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) lines.push_back(line);
  }
  std::string joined;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += " | ";
    joined += lines[i];
  }
  // The child's words: bounded and escaped, whatever it printed on one line.
  if (code) return fmt::format("exit {}: {}", *code, outside_text(joined));
  return fmt::format("timed out: {}", outside_text(joined));
}

Result<void> checked(Platform& platform, const Cmd& cmd) {
  Output out = TRY(platform.run(cmd));
  if (out.code == 0) return {};
  return fail(fmt::format("{}: {}", cmd.line(), out.why()));
}

std::string windows_quote(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them: then each one is doubled,
    // and the quote itself is escaped.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the trailing backslashes must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  // The C runtime reads the program name up to the next double quote without any escapes, and
  // a Windows path cannot hold a double quote, so plain quotes around it are always right.
  std::string out = fmt::format("\"{}\"", program);
  for (const auto& arg : args) {
    out += ' ';
    out += windows_quote(arg);
  }
  return out;
}

}  // namespace kestrun::platform
