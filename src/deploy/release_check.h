// A release's check: the start-up test a release names, run on the release's own files before
// it goes live, and the one message of a check that fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apps/uv.h"
#include "files/roots.h"
#include "platform/platform.h"
#include "util/expected.h"

namespace kestrun::deploy {

// How long a check may run before its whole process tree is ended and it counts as failed.
inline constexpr std::chrono::seconds CHECK_TIMEOUT{120};

// Whether kestrun runs the checks this component's releases name: the gateway's and the
// applications'; never uv's, nor those of a name that is no component.
bool runs_checks(std::string_view component);

// Runs `cmd` as a check. Exit code 0 passes. Otherwise the error is "check failed: {status}"
// followed by ": {line}" when the check printed anything: the status "exit status N" (a
// negative Windows code as 0x and eight hex digits) or "timed out after Ns" (the command's
// time-out), the line the last non-blank one of its standard error, or of its standard output
// when the error output is blank. A check that could not be run at all fails with
// "check failed: {the run's error}".
Result<void> run_check(platform::Platform& platform, const platform::Cmd& cmd);

// An application's check: the till's uv with "run --offline --no-sync" and the check's arguments,
// started in the release's staging folder with the environment of the release's uv runs
// (apps::uv_env), within CHECK_TIMEOUT. It
// runs once uv has built the release there and before anything of the running release is
// carried in, so that the folder Python puts first on sys.path holds the release's own files and
// what uv built, nothing a till user wrote; nothing is installed or fetched.
platform::Cmd app_check_cmd(const Roots& roots, const std::filesystem::path& staging,
                            const apps::UvProject& project, const std::vector<std::string>& args);

// The gateway's check: the program with the check's arguments, started in the program's own
// folder (the administrators', never the data folder the till user may change: Windows looks for
// a program's DLLs in its working folder too), within CHECK_TIMEOUT.
platform::Cmd gateway_check_cmd(const std::filesystem::path& program,
                                const std::vector<std::string>& args);

}  // namespace kestrun::deploy
