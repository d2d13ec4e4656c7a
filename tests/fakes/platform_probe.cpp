// Performs one Platform operation of the real Windows implementation, named on the command line,
// and prints its result as one JSON line, so end-to-end tests can drive each operation in a till.
//
//   platform_probe is_admin | is_running IMAGE | kill IMAGE | local_hour | system_tool FILE
//   platform_probe grant_modify FOLDER ACCOUNT | schedule_reboot SECONDS | inherit PATH
//   platform_probe lock_down FOLDER yes|no [keep]
//   platform_probe shortcut LINK TARGET ARGUMENTS WORKING_DIR DESCRIPTION STYLE [ICON]
//   platform_probe firewall_loopback RULE PROGRAM PORT [OLDER...]
//   platform_probe run|checked TIMEOUT_SECONDS PROGRAM [ARGS...]
//   platform_probe run_hex TIMEOUT_SECONDS PROGRAM [HEX...]   (each argument as hex of UTF-8,
//                                                               so it passes Wine untouched)
//
// Prints {"value": ...} (true/false, a number, a text, or null for nothing), or {"error": "..."};
// run prints {"stdout": ..., "stderr": ..., "code": N or null, "ms": elapsed} or {"error": ...}.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/wine_acl.h"
#include "platform/windows_platform.h"
#include "util/console.h"
#include "util/text.h"

using kestrun::path_from_utf8;
using kestrun::Result;
using namespace kestrun::platform;
using nlohmann::json;

namespace {

json of(const Result<void>& r) {
  if (!r) return {{"error", r.error()}};
  return {{"value", nullptr}};
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

json probe(const std::vector<std::string>& a) {
  Windows w(test_till_acl());
  const std::string& op = a.at(0);
  if (op == "is_admin") return {{"value", w.is_admin()}};
  if (op == "is_running") return {{"value", w.is_running(a.at(1))}};
  if (op == "kill") {
    w.kill(a.at(1));
    return {{"value", nullptr}};
  }
  if (op == "local_hour") {
    auto hour = w.local_hour();
    if (!hour) return {{"error", hour.error()}};
    return {{"value", *hour}};
  }
  if (op == "system_tool") return {{"value", kestrun::display(system_tool(a.at(1)))}};
  if (op == "grant_modify") return of(w.grant_modify(path_from_utf8(a.at(1)), a.at(2)));
  if (op == "schedule_reboot") {
    return of(w.schedule_reboot(static_cast<uint32_t>(std::stoul(a.at(1)))));
  }
  if (op == "inherit") return of(w.inherit(path_from_utf8(a.at(1))));
  if (op == "lock_down") {
    const Below below = a.size() > 3 && a.at(3) == "keep" ? Below::Keep : Below::Inherit;
    return of(w.lock_down(path_from_utf8(a.at(1)), a.at(2) == "yes", below));
  }
  if (op == "shortcut") {
    Shortcut s{path_from_utf8(a.at(1)),
               path_from_utf8(a.at(2)),
               a.at(3),
               path_from_utf8(a.at(4)),
               a.at(5),
               std::nullopt,
               static_cast<uint8_t>(std::stoul(a.at(6)))};
    if (a.size() > 7) s.icon = path_from_utf8(a.at(7));
    return of(w.shortcut(s));
  }
  if (op == "firewall_loopback") {
    std::vector<std::string> older(a.begin() + 4, a.end());
    return of(w.firewall_loopback(a.at(1), older, path_from_utf8(a.at(2)),
                                  static_cast<uint16_t>(std::stoul(a.at(3)))));
  }
  if (op == "run" || op == "checked" || op == "run_hex") {
    std::vector<std::string> args(a.begin() + 3, a.end());
    if (op == "run_hex") {
      for (auto& arg : args) arg = unhex(arg);
    }
    Cmd cmd = Cmd::make(path_from_utf8(a.at(2)), args);
    cmd.timeout = std::chrono::seconds(std::stoul(a.at(1)));
    if (op == "checked") return of(checked(w, cmd));
    auto start = std::chrono::steady_clock::now();
    auto out = w.run(cmd);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (!out) return {{"error", out.error()}, {"ms", ms}};
    json code = nullptr;
    if (out->code) code = *out->code;
    return {{"stdout", out->stdout_text}, {"stderr", out->stderr_text}, {"code", code}, {"ms", ms}};
  }
  return {{"error", "unknown operation " + op}};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring w(argv[i]);
    args.push_back(kestrun::utf16_to_utf8(std::u16string(w.begin(), w.end())));
  }
  if (args.empty()) {
    kestrun::write_stderr("usage: platform_probe OPERATION [ARGS...]\n");
    return 2;
  }
  kestrun::write_stdout(probe(args).dump() + "\n");
  return 0;
}
