// The portable half of the runner: Cmd and Output helpers, checked, and Windows argument quoting.
#include "platform/process.h"

#include <type_traits>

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

// The variables of the operator's shell that steer uv and the Python it runs (see
// left_out_of_children); UV_ is a prefix of a whole family.
constexpr std::string_view LEFT_OUT_PREFIX = "UV_";
constexpr std::string_view LEFT_OUT[] = {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP",
                                         "CONDA_PREFIX"};

template <class Char>
char32_t upper_ascii(Char c) {
  const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
  return u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u;
}

// Whether `name` starts with the ASCII text `prefix` (and equals it with `whole`), ASCII case
// aside.
template <class Char>
bool name_starts(std::basic_string_view<Char> name, std::string_view prefix, bool whole) {
  if (name.size() < prefix.size() || (whole && name.size() != prefix.size())) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upper_ascii(name[i]) != upper_ascii(prefix[i])) return false;
  }
  return true;
}

template <class Char>
bool is_left_out(std::basic_string_view<Char> name) {
  if (name_starts(name, LEFT_OUT_PREFIX, false)) return true;
  for (std::string_view dropped : LEFT_OUT) {
    if (name_starts(name, dropped, true)) return true;
  }
  return false;
}

template <class Char>
bool same_env_name(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}

// The name of an environment entry: up to its first "=" after the first character (a name
// that begins with "=" is a drive's current folder), or none for an entry without one.
template <class Char>
std::optional<std::basic_string_view<Char>> env_entry_name(std::basic_string_view<Char> entry) {
  const std::size_t eq = entry.find(Char('='), 1);
  if (eq == std::basic_string_view<Char>::npos) return std::nullopt;
  return entry.substr(0, eq);
}

}  // namespace

bool left_out_of_children(std::string_view name) { return is_left_out(name); }

template <class Char>
std::vector<std::basic_string<Char>> child_environment(
    const std::vector<std::basic_string<Char>>& inherited,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& set) {
  using View = std::basic_string_view<Char>;
  std::vector<std::basic_string<Char>> vars;
  vars.reserve(inherited.size() + set.size());
  for (const auto& entry : inherited) {
    const auto name = env_entry_name(View(entry));
    if (name && name->front() != Char('=') && is_left_out(*name)) continue;
    vars.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::basic_string<Char> entry = name;
    entry += Char('=');
    entry += value;
    bool replaced = false;
    for (auto& var : vars) {
      const auto have = env_entry_name(View(var));
      if (have && same_env_name(*have, View(name))) {
        var = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) vars.push_back(std::move(entry));
  }
  return vars;
}

template std::vector<std::string> child_environment(
    const std::vector<std::string>&, const std::vector<std::pair<std::string, std::string>>&);
template std::vector<std::wstring> child_environment(
    const std::vector<std::wstring>&, const std::vector<std::pair<std::wstring, std::wstring>>&);

std::optional<std::filesystem::path> working_folder(const Cmd& cmd) {
  if (cmd.cwd) return cmd.cwd;
  std::filesystem::path folder = cmd.program.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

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
