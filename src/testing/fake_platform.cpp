// FakePlatform: records calls and answers what the test set.
#include "testing/fake_platform.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace kestrun::platform {

namespace {
// Stands in for the platform in tests by writing down what was asked and answering from fields the
// test sets. Each operation goes through record, which logs the call first and then looks up a
// planned failure for that operation's name. Where the result can carry an error, that failure is
// returned before any set answer or callback is used; is_admin, is_running and kill have no way to
// report one and drop it. This table therefore lists just the names fail accepts, and an operation
// that becomes able to fail must be added here.
constexpr std::string_view FALLIBLE[] = {"run",          "run_inheriting",    "shortcut",
                                         "grant_modify", "firewall_loopback", "schedule_reboot",
                                         "lock_down",    "local_hour",        "inherit"};
}  // namespace

// Joins with single spaces and no quoting: schedule_reboot with 5 gives "schedule_reboot 5". An
// empty argument still adds its space, and an argument containing spaces can't be told from two.
std::string FakePlatform::Call::text() const {
  std::string out = op;
  for (const auto& arg : args) {
    out += ' ';
    out += arg;
  }
  return out;
}

// The failure stays for every later call of the operation until heal removes it; a second fail for
// the same name replaces the message.
void FakePlatform::fail(std::string_view op, std::string message) {
  if (std::find(std::begin(FALLIBLE), std::end(FALLIBLE), op) == std::end(FALLIBLE)) {
    invariant_broken("FakePlatform::fail names an operation that can fail");
  }
  failures_[std::string(op)] = std::move(message);
}

void FakePlatform::heal(std::string_view op) {
  if (auto it = failures_.find(op); it != failures_.end()) failures_.erase(it);
}

std::vector<std::string> FakePlatform::log() const {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.text());
  return out;
}

std::vector<std::string> FakePlatform::log(std::string_view op) const {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (call.op == op) out.push_back(call.text());
  }
  return out;
}

// The call is logged before the failure lookup, so a call that fails still shows in the log.
Result<void> FakePlatform::record(std::string op, std::vector<std::string> args) {
  calls.push_back({op, std::move(args)});
  if (auto it = failures_.find(op); it != failures_.end()) return kestrun::fail(it->second);
  return {};
}

bool FakePlatform::is_admin() {
  (void)record("is_admin", {});
  return admin;
}

bool FakePlatform::is_running(std::string_view image) {
  (void)record("is_running", {std::string(image)});
  return std::any_of(running.begin(), running.end(),
                     [&](const std::string& name) { return ascii_iequal(name, image); });
}

void FakePlatform::kill(std::string_view image) {
  (void)record("kill", {std::string(image)});
  // Removes every entry that matches without regard to ASCII case, so is_running answers false for
  // that image afterwards.
  std::erase_if(running, [&](const std::string& name) { return ascii_iequal(name, image); });
}

Result<Output> FakePlatform::run(const Cmd& cmd) {
  // Kept ahead of record, so a command whose run is set to fail is still listed.
  commands.push_back(cmd);
  TRY(record("run", {cmd.line()}));
  if (on_run) return on_run(cmd);
  return Output{"", "", 0};
}

Result<std::optional<int32_t>> FakePlatform::run_inheriting(const Cmd& cmd) {
  commands.push_back(cmd);
  // Program and arguments are logged as separate entries, where run logs the whole command line as
  // one.
  std::vector<std::string> args = {display(cmd.program)};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  TRY(record("run_inheriting", std::move(args)));
  if (on_run_inheriting) return on_run_inheriting(cmd);
  return std::optional<int32_t>(0);
}

Result<void> FakePlatform::shortcut(const Shortcut& s) {
  TRY(record("shortcut",
             {display(s.link), display(s.target), s.arguments, display(s.working_dir),
              s.description, s.icon ? display(*s.icon) : "-", std::to_string(s.window_style)}));
  if (files == nullptr) return {};
  // calls.back() is the entry record has just added, so the file's content equals this call's log
  // text; nothing may record another call in between.
  if (auto written = files::write_whole(*files, s.link, calls.back().text()); !written) {
    return kestrun::fail(fmt::format("shortcut {}: {}", display(s.link), written.error()));
  }
  return {};
}

Result<void> FakePlatform::grant_modify(const std::filesystem::path& folder,
                                        std::string_view account) {
  return record("grant_modify", {display(folder), std::string(account)});
}

Result<void> FakePlatform::firewall_loopback(std::string_view rule,
                                             std::span<const std::string> older,
                                             const std::filesystem::path& program, uint16_t port) {
  // The older names become one comma-joined argument, "a,b" for two, which keeps program and port
  // at fixed positions; with no older names it is empty.
  std::string names;
  for (const auto& name : older) {
    if (!names.empty()) names += ',';
    names += name;
  }
  return record("firewall_loopback",
                {std::string(rule), names, display(program), std::to_string(port)});
}

Result<void> FakePlatform::schedule_reboot(uint32_t delay_seconds) {
  return record("schedule_reboot", {std::to_string(delay_seconds)});
}

Result<void> FakePlatform::lock_down(const std::filesystem::path& folder, bool users_read,
                                     Below below) {
  return record("lock_down", {display(folder), users_read ? "users_read=yes" : "users_read=no",
                              below == Below::Keep ? "below=keep" : "below=inherit"});
}

Result<int> FakePlatform::local_hour() {
  TRY(record("local_hour", {}));
  return hour;
}

Result<void> FakePlatform::inherit(const std::filesystem::path& path) {
  return record("inherit", {display(path)});
}

}  // namespace kestrun::platform
