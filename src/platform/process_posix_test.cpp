// The runner on the host, with /bin/sh as the child.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kestrun::platform {
namespace {

using std::chrono::steady_clock;

Cmd sh(std::string script) { return Cmd::make("/bin/sh", {"-c", script}); }

// Whether the process is gone (or only a zombie about to be reaped by init), waiting up to 5 s.
bool dies(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(RunPosix, ExitCodesAndBothStreams) {
  const std::pair<std::string, int32_t> cases[] = {
      {"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"kill -9 $$", 128 + SIGKILL}};
  for (const auto& [script, code] : cases) {
    auto out = run_process(sh(script));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, code) << script;
  }
  auto out = run_process(sh("printf 'out\\r\\n'; printf 'bad\\377\\n' >&2; exit 3"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "out\r\n");
  EXPECT_EQ(out->stderr_text, "bad\xEF\xBF\xBD\n");
  EXPECT_EQ(out->why(), "exit 3: bad\xEF\xBF\xBD");
}

TEST(RunPosix, ArgumentsEnvironmentFolderAndNullInput) {
  TempDir dir;
  Cmd cmd = Cmd::make("/bin/sh", {"-c", "printf '%s|' \"$@\"; pwd; echo \"$KX $KY\"; cat", "sh",
                                  "a b", "", "'q\""});
  cmd.env = {{"KX", "first"}, {"KY", "y"}, {"KX", "second"}};
  cmd.cwd = dir.path();
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text,
            "a b||'q\"|" + std::filesystem::canonical(dir.path()).string() + "\nsecond y\n");
  EXPECT_EQ(out->code, 0);
}

TEST(RunPosix, MissingProgramBeginsWithTheCommandLine) {
  auto out = run_process(Cmd::make("/nonexistent/tool", {"x y"}));
  ASSERT_FALSE(out);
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
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t grandchild = std::stoi(out->stdout_text);
  EXPECT_TRUE(dies(grandchild));
}

TEST(RunPosix, WhatTheChildLeftRunningEndsWithIt) {
  auto start = steady_clock::now();
  auto out = run_process(sh("sleep 30 & echo $!"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(dies(std::stoi(out->stdout_text)));
}

TEST(RunPosix, BothPipesBeyondTheirBuffersWithoutDeadlock) {
  // 1 MiB to stderr first, then 1 MiB to stdout: reading one pipe after the other would hang.
  Cmd cmd =
      sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  cmd.timeout = std::chrono::seconds(20);
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(1 << 20, 'e'));
}

}  // namespace
}  // namespace kestrun::platform
