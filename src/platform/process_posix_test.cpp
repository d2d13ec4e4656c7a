// The runner on the host, with /bin/sh as the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kestrun::platform {
namespace {

using std::chrono::steady_clock;

// The tests run real shell scripts through run_process and run_inheriting and check exit codes,
// texts, environment, time-outs and clean-up. A script that leaves a sleep in the background
// prints its pid, and dies then polls /proc until that process is gone. run_inheriting hands back
// no text, so where output matters its tests capture this process's own streams around the call.
// OpenPipe adds a descriptor that must not reach the child.
Cmd sh(std::string script) { return Cmd::make("/bin/sh", {"-c", script}); }

// Whether the process is gone (or only a zombie about to be reaped by init), waiting up to 5 s.
bool dies(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    // The state letter stands two characters after the last ')', searched from the end because the
    // command name in the parentheses may hold one itself: "12 (sleep) Z 1" gives "Z". Reading
    // through stream buffer iterators leaves the stream's state alone, so !stat means that the
    // file could not be opened, as for a pid that no longer exists.
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(RunPosix, ExitCodesAndBothStreams) {
  // In the last case the shell kills itself, and reap turns signal 9 into 128 + 9 = 137.
  const std::pair<std::string, int32_t> cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"kill -9 $$", 128 + SIGKILL}};
  for (const auto& [script, code] : cases) {
    auto out = run_process(sh(script));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, code) << script;
  }
  // Octal 377 is the byte 0xFF, which no UTF-8 text can hold, so it comes back as U+FFFD (EF BF
  // BD). The CR before the line feed must survive in stdout_text.
  auto out = run_process(sh("printf 'out\\r\\n'; printf 'bad\\377\\n' >&2; exit 3"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "out\r\n");
  EXPECT_EQ(out->stderr_text, "bad\xEF\xBF\xBD\n");
  EXPECT_EQ(out->why(), "exit 3: bad\xEF\xBF\xBD");
}

TEST(RunPosix, ArgumentsEnvironmentFolderAndNullInput) {
  TempDir dir;
  // The "sh" after the script becomes $0, so "$@" begins at "a b". The empty argument shows as
  // nothing between two bars. The final cat ends at once and adds nothing only because standard
  // input is the null device.
  Cmd cmd = Cmd::make("/bin/sh", {"-c", "printf '%s|' \"$@\"; pwd; echo \"$KX $KY\"; cat", "sh",
                                  "a b", "", "'q\""});
  // KX is given twice: the second pair replaces the entry that the first one made, so the script
  // prints "second".
  cmd.env = {{"KX", "first"}, {"KY", "y"}, {"KX", "second"}};
  cmd.cwd = dir.path();
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text,
            "a b||'q\"|" + std::filesystem::canonical(dir.path()).string() + "\nsecond y\n");
  EXPECT_EQ(out->code, 0);
}

// A child asked to run below normal has a nice value 10 above ours, and a grandchild started by
// it the same; any other child keeps ours.
TEST(RunPosix, BelowNormalLowersTheChildAndWhatItStarts) {
  const int ours = [] {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 17; ++i) rest >> field;  // fields 3 to 19: the 19th is the nice value
    return std::stoi(field);
  }();
  const std::string script =
      R"(cut -d' ' -f19 /proc/$$/stat; sh -c 'cut -d" " -f19 /proc/$$/stat')";
  for (const bool below : {true, false}) {
    Cmd cmd = sh(script);
    cmd.below_normal = below;
    auto out = run_process(cmd);
    ASSERT_TRUE(out) << out.error();
    const int expected = below ? std::min(ours + 10, 19) : ours;
    EXPECT_EQ(out->stdout_text, fmt::format("{}\n{}\n", expected, expected)) << below;
  }
}

TEST(RunPosix, MissingProgramBeginsWithTheCommandLine) {
  auto out = run_process(Cmd::make("/nonexistent/tool", {"x y"}));
  ASSERT_FALSE(out);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.error().rfind("/nonexistent/tool x y: ", 0), 0u) << out.error();
  EXPECT_NE(out.error().find("No such file"), std::string::npos) << out.error();
}

TEST(RunPosix, TimeOutKillsTheWholeTree) {
  // The child starts a grandchild that holds both pipes open, reports its pid, and waits.
  Cmd cmd = sh("sleep 30 & echo $!; echo started >&2; wait");
  cmd.timeout = std::chrono::seconds(1);
  auto start = steady_clock::now();
  auto out = run_process(cmd);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->code);
  EXPECT_EQ(out->why(), "timed out: started");
  EXPECT_GT(took, std::chrono::seconds(1));
  // Well below the 30 s of the sleep: if the grandchild survived, it would hold the pipes open and
  // joining the captures would last as long as it does.
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t grandchild = std::stoi(out->stdout_text);
  EXPECT_TRUE(dies(grandchild));
}

TEST(RunPosix, WhatTheChildLeftRunningEndsWithIt) {
  auto start = steady_clock::now();
  // The shell exits at once while the sleep still holds both pipes. The run returns early only
  // because the group is killed before the captures are joined.
  auto out = run_process(sh("sleep 30 & echo $!"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(dies(std::stoi(out->stdout_text)));
}

// A grandchild that makes itself a session of its own (a daemon a uv run or a check starts)
// leaves the child's process group, which nothing of ours may then kill, and keeps both pipes
// open for 30 s. The time-out still bounds the call, the output included, whether the child
// ends at once or outlives its time-out; what the child wrote is there.
TEST(RunPosix, AGrandchildThatLeftTheGroupDoesNotOutlastTheTimeOut) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<int32_t> code;
    std::string why;
  } cases[] = {
      {"the child ends at once", "setsid sleep 30 & echo $!; echo done >&2", 0, "exit 0: done"},
      {"the child outlives its time-out", "setsid sleep 30 & echo $!; echo started >&2; sleep 30",
       std::nullopt, "timed out: started"},
  };
  for (const auto& c : cases) {
    Cmd cmd = sh(c.script);
    cmd.timeout = std::chrono::seconds(2);
    const auto start = steady_clock::now();
    auto out = run_process(cmd);
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    const pid_t escaped = std::stoi(out->stdout_text);
    ::kill(escaped, SIGKILL);
    EXPECT_EQ(out->code, c.code) << c.name;
    EXPECT_EQ(out->why(), c.why) << c.name;
    EXPECT_EQ(out->stdout_text, std::to_string(escaped) + "\n") << c.name;
    // Had the call waited for the pipes, it would have lasted the grandchild's 30 s.
    EXPECT_LT(took, std::chrono::seconds(2) + OUTPUT_GRACE + std::chrono::seconds(8)) << c.name;
  }
}

TEST(RunPosix, BothPipesBeyondTheirBuffersWithoutDeadlock) {
  // 1 MiB to stderr first, then 1 MiB to stdout: reading one pipe after the other would hang.
  Cmd cmd =
      sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  // A deadlock then shows up as an absent exit code after 20 s instead of after the default 600 s.
  cmd.timeout = std::chrono::seconds(20);
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(1 << 20, 'e'));
}

// The operator's shell set variables that steer uv and Python and ran kestrun in a folder of
// theirs: a child gets neither, with or without its own pairs, through either runner.
TEST(RunPosix, TheOperatorsSteeringVariablesAndFolderReachNoChild) {
  TempDir operators;
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(operators.path());
  ::setenv("UV_INDEX_URL", "https://evil.example/simple", 1);
  ::setenv("VIRTUAL_ENV", operators.path().c_str(), 1);
  ::setenv("PYTHONPATH", operators.path().c_str(), 1);
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  const std::string script =
      "pwd -P; echo \"${UV_INDEX_URL-unset} ${VIRTUAL_ENV-unset} ${PYTHONPATH-unset} "
      "${HTTPS_PROXY-unset} ${UV_NO_CONFIG-unset}\"";
  Cmd bare = sh(script);
  Cmd with_pairs = sh(script);
  with_pairs.env = {{"UV_NO_CONFIG", "1"}};
  auto plain = run_process(bare);
  auto paired = run_process(with_pairs);
  ::testing::internal::CaptureStdout();
  auto inherited = run_inheriting(bare);
  const std::string inherited_out = ::testing::internal::GetCapturedStdout();
  std::filesystem::current_path(here);
  for (const char* name : {"UV_INDEX_URL", "VIRTUAL_ENV", "PYTHONPATH", "HTTPS_PROXY"}) {
    ::unsetenv(name);
  }
  const std::string bin = std::filesystem::canonical("/bin").string();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->stdout_text, bin + "\nunset unset unset http://proxy:3128 unset\n");
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->stdout_text, bin + "\nunset unset unset http://proxy:3128 1\n");
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(inherited_out, bin + "\nunset unset unset http://proxy:3128 unset\n");
}

// A pipe whose write end is an inheritable descriptor from 3 to 9 (so that sh can name it).
struct OpenPipe {
  int read_end = -1;
  int write_end = -1;
  OpenPipe() {
    int raw[2];
    if (::pipe(raw) != 0) return;
    // F_GETFD fails on a number that is not open, so no descriptor in use is overwritten. The copy
    // made by dup2 has no close-on-exec flag, so an exec alone would not close it. With no free
    // number write_end stays -1, which the test asserts against.
    for (int fd = 9; fd >= 3 && write_end < 0; --fd) {
      if (::fcntl(fd, F_GETFD) < 0 && ::dup2(raw[1], fd) == fd) write_end = fd;
    }
    ::close(raw[1]);
    read_end = raw[0];
  }
  ~OpenPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything written into the pipe once our own write end is closed.
  std::string drain() {
    ::close(write_end);
    // Keeps the destructor from closing the same number a second time.
    write_end = -1;
    std::string text;
    char buffer[256];
    // The read reaches the end of the pipe only when no process holds a write end any more, which
    // is why ours is closed first.
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

TEST(RunInheritingPosix, OurStreamsFolderAndArgumentsButNoOtherDescriptor) {
  TempDir dir;
  OpenPipe pipe;
  ASSERT_GE(pipe.write_end, 3);
  // With the descriptor closed in the child, the shell complains about the redirection. Dropping
  // the subshell's stderr keeps that complaint out of the text compared below.
  const std::string leak = "( echo leaked >&" + std::to_string(pipe.write_end) + " ) 2>/dev/null";
  Cmd cmd =
      Cmd::make("/bin/sh",
                {"-c", "printf '%s|' \"$@\"; pwd; echo \"$KX\"; echo err >&2; " + leak + "; exit 7",
                 "sh", "a b", "", "'q\""});
  cmd.env = {{"KX", "set"}};
  cmd.cwd = dir.path();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto code = run_inheriting(cmd);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(out, "a b||'q\"|" + std::filesystem::canonical(dir.path()).string() + "\nset\n");
  EXPECT_EQ(err, "err\n");
  // The child has been reaped by now, so an empty pipe shows that its echo found no descriptor to
  // write to.
  EXPECT_EQ(pipe.drain(), "");
}

TEST(RunInheritingPosix, MissingProgramNamesItsPath) {
  auto code = run_inheriting(Cmd::make("/nonexistent/kestrun", {"x y"}));
  ASSERT_FALSE(code);
  // Unlike run_process, this error names the program alone, without the argument "x y".
  EXPECT_EQ(code.error().rfind("/nonexistent/kestrun: ", 0), 0u) << code.error();
  EXPECT_NE(code.error().find("No such file"), std::string::npos) << code.error();
}

TEST(RunInheritingPosix, TimeOutEndsTheWholeTree) {
  Cmd cmd = sh("sleep 30 & echo $!; wait");
  cmd.timeout = std::chrono::seconds(1);
  auto start = steady_clock::now();
  ::testing::internal::CaptureStdout();
  auto code = run_inheriting(cmd);
  std::string out = ::testing::internal::GetCapturedStdout();
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(code) << code.error();
  // The outer result holds a value, since a time-out is no error; the optional inside it is empty.
  EXPECT_FALSE(*code);
  EXPECT_GT(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(dies(std::stoi(out)));
}

}  // namespace
}  // namespace kestrun::platform
