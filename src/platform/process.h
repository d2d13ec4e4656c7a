// Child processes: what to run (Cmd), what it left behind (Output), the runner, and the tool's
// one-line failure reasons for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace kestrun::platform {

class Platform;

// A command to run. A plain record: callers set fields directly after `make`.
struct Cmd {
  // The program file, as a full path; never looked up through the search path.
  std::filesystem::path program;
  // Each element reaches the child as exactly one argument.
  std::vector<std::string> args;
  // Set for the child on top of the tool's own environment (less what child_environment leaves
  // out), in order (a later pair wins).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; absent means the program's own folder (working_folder), never
  // the operator's.
  std::optional<std::filesystem::path> cwd;
  // How long the child may run before its whole process tree is killed.
  std::chrono::seconds timeout{600};
  // The child, and every process it starts, runs below the normal priority (Windows:
  // BELOW_NORMAL_PRIORITY_CLASS, which its own children take on; POSIX: a nice value of 10), so
  // that work done by day leaves the till's programs the processor first.
  bool below_normal = false;

  static Cmd make(std::filesystem::path program, std::initializer_list<std::string_view> args = {});
  template <std::ranges::input_range R>
  static Cmd make(std::filesystem::path program, const R& args) {
    Cmd cmd;
    cmd.program = std::move(program);
    for (const auto& arg : args) cmd.args.emplace_back(arg);
    return cmd;
  }

  // The program path and every argument separated by one space, nothing quoted; for messages.
  std::string line() const;
};

// What a finished child left behind. Both texts are the captured bytes as text, line by line: a
// line that is valid UTF-8 as it is, any other in the console's code page (child_text in
// capture.h; on the host build as UTF-8 with each invalid sequence replaced by U+FFFD); line ends
// stay as the child wrote them.
struct Output {
  std::string stdout_text;
  std::string stderr_text;
  // The exit code (a Windows code above 2147483647 reads negative); absent when the child was
  // killed for outliving its time-out.
  std::optional<int32_t> code;

  // The one-line reason of a failed run: "exit {}: {}" or "timed out: {}" with the last three
  // non-blank lines of stderr (of stdout when stderr is blank) joined by " | ", as outside_text
  // holds them (control characters escaped, at most OUTSIDE_TEXT_BYTES and a mark).
  std::string why() const;
};

// Whether a variable of the tool's own environment is left out of every child's: those of the
// operator's shell that steer the programs kestrun runs as administrator, so that a run does
// what the manifest and kestrun's own settings say whoever's shell it was started from. They are
// every UV_* (kestrun sets the ones it means through Cmd::env), VIRTUAL_ENV, PYTHONPATH,
// PYTHONHOME, PYTHONSTARTUP and CONDA_PREFIX. Every other variable stays: the proxy settings
// (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY, in either case), SystemRoot, TEMP and PATH
// among them. Names compare without regard to ASCII case, as Windows compares them.
bool left_out_of_children(std::string_view name);

// The environment a child gets: the entries ("NAME=value") of the tool's own environment that
// left_out_of_children keeps, in their order, with each pair of `set` on top in order: a pair
// replaces the entry of the same name (without regard to ASCII case), else it is added, so a
// later pair with the same name wins. Entries whose name begins with "=" (a drive's current
// folder on Windows) are kept as they are. For char and wchar_t (the Windows block).
template <class Char>
std::vector<std::basic_string<Char>> child_environment(
    const std::vector<std::basic_string<Char>>& inherited,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& set);

// The folder a child starts in: the Cmd's own, else the program's folder (a system tool's is the
// system folder, uv's and a kestrun copy's are administrators-only folders of kestrun's). Never
// the tool's working folder, which is the operator's: a program started there could load what
// someone left in it. Absent only for a program given without a folder, which no caller does.
std::optional<std::filesystem::path> working_folder(const Cmd& cmd);

// How long a child's output is still read once the child and its tree have ended: what they
// wrote is in the pipes by then, and only a process that left the tree (a daemon that made itself
// a session of its own; on Windows a process outside the job, where the system refused one) can
// still hold them open, for as long as it likes.
inline constexpr std::chrono::seconds OUTPUT_GRACE{2};

// Starts the child (standard input from the null device, both outputs captured by one thread
// each), waits for it within its time-out and returns its Output. A non-zero exit is no error;
// the error ("{command line}: {reason}") is for a child that could not be started, or the bare
// system text when waiting for it failed. On time-out, and when waiting failed, the child's
// whole process tree is killed and waited for. Whatever the child left running of its tree
// (its process group on POSIX, its job on Windows) is ended before this returns. The time-out
// bounds the whole call, the output included: it returns at most OUTPUT_GRACE (and a moment)
// after the time-out even when a process that left the tree keeps the pipes open, with the
// output read until then; no thread of the call outlives it.
Result<Output> run_process(const Cmd& cmd);

// Starts the child on the tool's own standard input, output and error (no other handle or
// descriptor of ours passes to it), with the environment of child_environment and the folder of
// working_folder, as run_process does, and waits for it within its time-out. Returns its exit code
// (a Windows code above 2147483647 reads negative), or absent when it outlived the time-out: its
// whole process tree has then been ended. The error, "{program}: {reason}", is for a child that
// could not be started or waited for. Whatever the child left running of its tree is ended before
// this returns.
Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd);

// Runs the command through the platform and requires exit code 0; otherwise the error is
// "{command line}: {Output::why}". An error of the run itself comes back unchanged.
Result<void> checked(Platform& platform, const Cmd& cmd);

// The code of the system's internal error (ERROR_INTERNAL_ERROR). Wine fails a process start with
// it now and then while the machine is loaded, and the same start succeeds a moment later; on
// Windows a start failing so is as transient. Such a start is tried once more after
// START_RETRY_PAUSE, never more: a start that fails so twice is reported.
inline constexpr long START_INTERNAL_ERROR = 1359;
inline constexpr std::chrono::milliseconds START_RETRY_PAUSE{250};

// `start()` (an expected whose error has the system's `code`); when it fails with
// START_INTERNAL_ERROR, `pause(START_RETRY_PAUSE)` and `start()` once more, whose outcome stands.
template <class Start, class Pause>
auto start_retrying(Start&& start, Pause&& pause) {
  auto started = start();
  if (!started && started.error().code == START_INTERNAL_ERROR) {
    pause(START_RETRY_PAUSE);
    started = start();
  }
  return started;
}

// The Windows command line that makes the child's C runtime split out exactly these arguments:
// the program between double quotes, then each argument, quoted only when it is empty or holds a
// space, tab or double quote, with double quotes and the backslashes before them escaped.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);
// One argument quoted by those rules.
std::string windows_quote(std::string_view arg);

}  // namespace kestrun::platform
