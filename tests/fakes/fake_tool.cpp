// One stand-in for every outside program an end-to-end test needs (whoami, icacls, tasklist,
// taskkill, shutdown, powershell, ...). It is copied into the till under each program's name.
//
// Every start appends one JSON line to the file named by KESTRUN_FAKE_LOG:
//   {"tool": "icacls", "cmdline": "<raw command line>", "args": [...], "cwd": "...",
//    "env": {"UV_CACHE_DIR": "...", ...}, "pid": 1234}
// where "pid" is the start's Windows process id and "env" holds the environment variables whose
// names begin with "UV_" (uv's settings).
// What it then does is read from KESTRUN_FAKE_DIR\<tool>.json, either one object or a list of
// objects used in turn (the last one repeats):
//   {"stdout": "...", "stderr": "...", "exit": 0, "sleep_ms": 0,
//    "by_arg0": {"sync": {"exit": 2, "stderr": "..."}}, "hold": "C:\\path\\file"}
// An entry of "by_arg0" named by the first argument replaces the whole object for that start,
// so that one sub-command of a tool can behave differently from the others.
// "list_cwd": true (in the object or its "by_arg0" entry) adds "cwd_entries" to the start's log
// line: the names in its working folder when it started, sorted.
// A start at a priority class other than normal has it in its log line: "priority":
// "below_normal" (or the class's number).
// "fail_online_sync": true (in the object, whatever "by_arg0" says) makes every `sync` without
// "--offline" end with exit 2 and uv's words for an index it cannot reach, as on a night when the
// shop's line is down; an offline sync goes on as it would.
// "hold" opens that file for reading, sharing reading only (no writing, no deleting, so that
// no one can rename or replace it), writes "holding" to standard output once it is open, and
// keeps it open through "sleep_ms"; a file that cannot be opened ends the start with exit 3.
// "codepage": N writes "stdout" and "stderr" in code page N (850 as a German till's system tools
// and Windows PowerShell do) instead of UTF-8.
// Without such a file it prints nothing and exits 0.
// As uv, `sync --locked` does what uv does with the project's lock (the folder after --project,
// else the working folder) before anything else: without a uv.lock there it ends with exit 2 and
// uv's "Unable to find lockfile" error, and with one that does not lock the project's name and
// version as pyproject.toml's [project] has them, with exit 2 and uv's "needs to be updated"
// error (uv's own texts, crates/uv/src/commands/project/mod.rs, 0.12.5).
// As powershell, a start that ends with exit 0 and was given a shortcut script
// (-EncodedCommand with "CreateShortcut('PATH')" and "$s.Save()") saves the .lnk as the shell
// would: it writes the script, as UTF-8, to PATH.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buf, n);
}

std::wstring tool_name() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  std::wstring path(buf, n);
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::size_t dot = file.rfind(L'.');
  if (dot != std::wstring::npos) file.resize(dot);
  for (wchar_t& c : file) c = static_cast<wchar_t>(towlower(c));
  return file;
}

void write_handle(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left), &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

// The UTF-8 text in a code page's bytes.
std::string in_code_page(const std::string& text, UINT code_page) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  const int m = WideCharToMultiByte(code_page, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), n, bytes.data(), m, nullptr, nullptr);
  return bytes;
}

// How many times this tool was started before, counted from the log.
std::size_t earlier_starts(const std::wstring& log, const std::string& tool) {
  std::ifstream in{std::filesystem::path(log)};
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("tool", "") == tool) ++n;
  }
  return n;
}

// The variables whose names begin with "UV_", by name.
nlohmann::json uv_variables() {
  nlohmann::json out = nlohmann::json::object();
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring pair(p);
    const std::size_t eq = pair.find(L'=', 1);  // "=C:=C:\" style entries start with "="
    if (eq == std::wstring::npos || pair.compare(0, 3, L"UV_") != 0) continue;
    out[narrow(pair.substr(0, eq))] = narrow(pair.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// The bytes of standard Base64 text; nothing for text that is not.
std::string unbase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t at = alphabet.find(c);
    if (at == std::string::npos) return {};
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The names in a folder, sorted; none when it cannot be listed.
nlohmann::json entries_of(const std::wstring& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Saves the shortcut a PowerShell shortcut script makes, as the shell's object would.
void save_shortcut(int argc, wchar_t** argv) {
  if (argc != 5 || std::wstring(argv[3]) != L"-EncodedCommand") return;
  const std::string bytes = unbase64(narrow(argv[4]));
  std::wstring script;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    script += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  const std::wstring open = L"CreateShortcut('";
  const std::size_t start = script.find(open);
  if (start == std::wstring::npos || script.find(L"$s.Save()") == std::wstring::npos) return;
  // PowerShell takes U+2018 to U+201B for single quotes too; each is doubled in a literal.
  auto quote = [](wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); };
  std::wstring path;
  for (std::size_t i = start + open.size(); i < script.size(); ++i) {
    if (quote(script[i])) {
      if (i + 1 < script.size() && script[i + 1] == script[i]) {
        path += script[i];
        ++i;
        continue;
      }
      break;
    }
    path += script[i];
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = narrow(script);
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  CloseHandle(h);
}

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::wstring& path) {
  std::ifstream in{std::filesystem::path(path), std::ios::binary};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key = "..."` in the [table] of a TOML text, read line by line; empty if none.
std::string toml_string(const std::string& text, const std::string& table, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      inside = line == "[" + table + "]";
      continue;
    }
    if (!inside || !line.starts_with(key)) continue;
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (line.find('=') == std::string::npos || open == std::string::npos || close <= open) continue;
    if (line.substr(0, line.find('=')).find_last_not_of(' ') + 1 != key.size()) continue;
    return line.substr(open + 1, close - open - 1);
  }
  return {};
}

// A package name as uv compares names: lower case, "_" and "." read as "-".
std::string normalized(std::string name) {
  for (char& c : name) {
    if (c == '_' || c == '.') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// What uv's `sync --locked` says of the project's lock: nothing when it is up to date.
std::string lock_error(int argc, wchar_t** argv, const std::wstring& cwd) {
  bool locked = false;
  std::wstring project = cwd;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring(argv[i]) == L"--locked") locked = true;
    if (std::wstring(argv[i]) == L"--project" && i + 1 < argc) project = argv[i + 1];
  }
  if (!locked) return {};
  const std::wstring lock_path = project + L"\\uv.lock";
  if (GetFileAttributesW(lock_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "error: Unable to find lockfile at `uv.lock`, but `--locked` was provided. To create a "
           "lockfile, run `uv lock` or `uv sync` without the flag.\r\n";
  }
  const std::string pyproject = read_file(project + L"\\pyproject.toml");
  const std::string name = normalized(toml_string(pyproject, "project", "name"));
  const std::string version = toml_string(pyproject, "project", "version");
  // The lock's [[package]] entries, each its name and version.
  std::istringstream in(read_file(lock_path));
  std::string line;
  std::string package;
  bool in_package = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_package = line == "[[package]]";
      package.clear();
      continue;
    }
    if (!in_package) continue;
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) continue;
    const std::string value = line.substr(open + 1, close - open - 1);
    if (line.starts_with("name ")) package = normalized(value);
    if (line.starts_with("version ") && !name.empty() && package == name && value == version) {
      return {};
    }
  }
  return "Resolved 3 packages in 12ms\r\nerror: The lockfile at `uv.lock` needs to be updated, "
         "but `--locked` was provided. To update the lockfile, run `uv lock`.\r\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string tool = narrow(tool_name());
  const std::wstring log = env(L"KESTRUN_FAKE_LOG");
  const std::size_t index = log.empty() ? 0 : earlier_starts(log, tool);

  nlohmann::json behaviour = nlohmann::json::object();
  const std::wstring dir = env(L"KESTRUN_FAKE_DIR");
  if (!dir.empty()) {
    std::ifstream in(std::filesystem::path(dir + L"\\" + tool_name() + L".json"));
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      if (j.is_array() && !j.empty()) {
        behaviour = j[index < j.size() ? index : j.size() - 1];
      } else if (j.is_object()) {
        behaviour = j;
      }
    }
  }
  bool list_cwd = behaviour.value("list_cwd", false);
  const bool fail_online_sync = behaviour.value("fail_online_sync", false);
  if (argc > 1 && behaviour.contains("by_arg0") && behaviour["by_arg0"].is_object()) {
    const std::string first = narrow(argv[1]);
    if (behaviour["by_arg0"].contains(first)) behaviour = behaviour["by_arg0"][first];
  }
  list_cwd = list_cwd || behaviour.value("list_cwd", false);

  wchar_t cwd[MAX_PATH * 4];
  DWORD cwd_len = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  nlohmann::json record = {{"tool", tool},
                           {"cmdline", narrow(GetCommandLineW())},
                           {"args", nlohmann::json::array()},
                           {"cwd", narrow(std::wstring(cwd, cwd_len))},
                           {"env", uv_variables()},
                           {"pid", GetCurrentProcessId()}};
  for (int i = 1; i < argc; ++i) record["args"].push_back(narrow(argv[i]));
  if (list_cwd) record["cwd_entries"] = entries_of(std::wstring(cwd, cwd_len));
  if (const DWORD priority = GetPriorityClass(GetCurrentProcess());
      priority != NORMAL_PRIORITY_CLASS) {
    record["priority"] = priority == BELOW_NORMAL_PRIORITY_CLASS ? nlohmann::json("below_normal")
                                                                 : nlohmann::json(priority);
  }
  if (!log.empty()) {
    HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::string line = record.dump() + "\n";
      DWORD done = 0;
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
      CloseHandle(h);
    }
  }

  if (tool == "uv" && argc > 1 && std::wstring(argv[1]) == L"sync") {
    const std::string refused = lock_error(argc, argv, std::wstring(cwd, cwd_len));
    if (!refused.empty()) {
      write_handle(STD_ERROR_HANDLE, refused);
      return 2;
    }
    bool offline = false;
    for (int i = 2; i < argc; ++i) offline = offline || std::wstring(argv[i]) == L"--offline";
    if (fail_online_sync && !offline) {
      // Shaped as uv's report of an index it cannot reach.
      write_handle(STD_ERROR_HANDLE,
                   "error: Request failed after 3 retries\r\n  Caused by: Failed to fetch: "
                   "`https://pypi.org/simple/pydantic/`\r\n  Caused by: dns error: failed to "
                   "lookup address information: No such host is known. (os error 11001)\r\n");
      return 2;
    }
  }

  HANDLE held = INVALID_HANDLE_VALUE;
  if (behaviour.contains("hold")) {
    const std::string target = behaviour["hold"].get<std::string>();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(target.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(target.size()), wide.data(), n);
    held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 3;
    write_handle(STD_OUTPUT_HANDLE, "holding\r\n");
  }
  if (behaviour.contains("sleep_ms")) Sleep(behaviour["sleep_ms"].get<DWORD>());
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  std::string out = behaviour.value("stdout", "");
  std::string err = behaviour.value("stderr", "");
  if (behaviour.contains("codepage")) {
    const UINT code_page = behaviour["codepage"].get<UINT>();
    out = in_code_page(out, code_page);
    err = in_code_page(err, code_page);
  }
  write_handle(STD_OUTPUT_HANDLE, out);
  write_handle(STD_ERROR_HANDLE, err);
  const int exit_code = behaviour.value("exit", 0);
  if (tool == "powershell" && exit_code == 0) save_shortcut(argc, argv);
  return exit_code;
}
