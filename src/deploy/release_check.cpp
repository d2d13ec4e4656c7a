// Running a release's check and describing one that fails.
#include "deploy/release_check.h"

#include <fmt/format.h>

#include <cstdint>

#include "apps/uv.h"
#include "deploy/components.h"
#include "util/text.h"

namespace kestrun::deploy {

namespace fs = std::filesystem;

namespace {

// The last line of `text` with anything but white space in it, trimmed; empty when there is
// none.
std::string_view last_line(std::string_view text) {
  // Works backwards, cutting one line off the end at each turn. For "a\n \n" it sees an empty
  // line, then a blank one, then "a". When no line break is left the text becomes empty, which
  // ends the loop.
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n');
    const std::string_view line =
        trim(start == std::string_view::npos ? text : text.substr(start + 1));
    text = text.substr(0, start == std::string_view::npos ? 0 : start);
    if (!line.empty()) return line;
  }
  return {};
}

std::string status_of(const platform::Output& out, std::chrono::seconds timeout) {
  // No exit code means the run was ended by its time-out.
  if (!out.code) return fmt::format("timed out after {}s", timeout.count());
  if (*out.code < 0) {
    // Without the cast a negative number would print with a minus sign; -1073741819 becomes
    // 0xC0000005.
    return fmt::format("exit status 0x{:08X}", static_cast<std::uint32_t>(*out.code));
  }
  return fmt::format("exit status {}", *out.code);
}

}  // namespace

bool runs_checks(std::string_view component) {
  const ComponentInfo* info = find_component(component);
  return info != nullptr && info->checked;
}

Result<void> run_check(platform::Platform& platform, const platform::Cmd& cmd) {
  auto out = platform.run(cmd);
  if (!out) return fail(fmt::format("check failed: {}", out.error()));
  // A missing code is not equal to 0, so a time-out goes on to fail below.
  if (out->code == 0) return {};
  // `line` points into the text held by `out`, so `out` must live until the message is made.
  std::string_view line = last_line(out->stderr_text);
  if (line.empty()) line = last_line(out->stdout_text);
  const std::string status = status_of(*out, cmd.timeout);
  if (line.empty()) return fail(fmt::format("check failed: {}", status));
  return fail(fmt::format("check failed: {}: {}", status, outside_text(line)));
}

platform::Cmd app_check_cmd(const Roots& roots, const fs::path& staging,
                            const apps::UvProject& project, const std::vector<std::string>& args) {
  std::vector<std::string> run = {"run", "--offline", "--no-sync"};
  // The check's own arguments come after uv's options, so the first of them is the command uv
  // runs.
  run.insert(run.end(), args.begin(), args.end());
  return apps::uv_cmd(roots, staging, project, run, CHECK_TIMEOUT);
}

platform::Cmd gateway_check_cmd(const fs::path& program, const std::vector<std::string>& args) {
  platform::Cmd cmd = platform::Cmd::make(program, args);
  cmd.cwd = program.parent_path();
  cmd.timeout = CHECK_TIMEOUT;
  return cmd;
}

}  // namespace kestrun::deploy
