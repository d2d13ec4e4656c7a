// Output::why, Cmd::line, checked, Windows argument quoting and the start's one retry (portable
// parts of the runner).
#include "platform/process.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"
#include "util/file.h"

namespace kestrun::platform {
namespace {

// The tests check the runner's texts and its retry rule without starting a process. Output::why,
// Cmd::line and the quoting work on plain values, checked gets its Output from a FakePlatform
// through on_run, and start_retrying replays a list of prepared outcomes. The tables pair each
// input with the expected result and print the input or a label when a case fails.
Output out(std::string stdout_text, std::string stderr_text, std::optional<int32_t> code) {
  return Output{std::move(stdout_text), std::move(stderr_text), code};
}

TEST(OutputWhy, LastThreeNonBlankLinesOfTheRightStream) {
  struct Case {
    Output output;
    std::string why;
  } cases[] = {
      {out("", "a\n\n  b  \nc\nd\n", 2), "exit 2:   b   | c | d"},
      {out("", "a\r\n\r\n  b  \r\nc\r\nd\r\n", 2), "exit 2:   b   | c | d"},
      {out("from stdout\n", " \n\t\n", 1), "exit 1: from stdout"},
      {out("", "", 1), "exit 1: "},
      {out("x\n", "only\n", -1073741819), "exit -1073741819: only"},
      {out("", "one\ntwo", std::nullopt), "timed out: one | two"},
      {out("", "", std::nullopt), "timed out: "},
      // A lone CR inside a line is the child's own and stays, written as its escape.
      {out("", "a\rb\n", 3), "exit 3: a\\rb"},
      // The child's words never steer the console: escape sequences (C1 too) as escapes.
      {out("",
           "\x1b[2J\xc2\x9b"
           "31mred\tx\n",
           1),
       R"(exit 1: \u{1b}[2J\u{9b}31mred\tx)"},
      // One line of a megabyte is cut, with a mark of how much.
      {out("", std::string(1 << 20, 'y') + "\n", 4),
       "exit 4: " + std::string(4096, 'y') + "... [1044480 bytes cut]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.output.why(), c.why) << c.output.stderr_text;
  }
}

TEST(CmdLine, ProgramAndArgumentsUnquoted) {
  // The empty argument adds its separating space and nothing else, hence the two spaces before c.
  Cmd cmd = Cmd::make("/opt/tool", {"a b", "", "c"});
  EXPECT_EQ(cmd.line(), "/opt/tool a b  c");
  EXPECT_EQ(Cmd::make("/opt/tool").line(), "/opt/tool");
  std::vector<std::string> args = {"x", "y"};
  // A vector takes the template overload of make, while the braced lists above take the
  // initializer_list one; both must copy the arguments in order.
  Cmd from_vector = Cmd::make("/p", args);
  EXPECT_EQ(from_vector.args, args);
  EXPECT_EQ(from_vector.timeout, std::chrono::seconds(600));
  EXPECT_FALSE(from_vector.cwd);
  EXPECT_TRUE(from_vector.env.empty());
}

// The operator's variables in, the child's environment out: what steers uv or the Python it runs
// is left out (every UV_* whatever its case, the virtual environment and Python's own paths),
// kestrun's own pairs go on top, and everything else, proxies and the system's folders included,
// passes in its order.
TEST(ChildEnvironment, WhatTheOperatorsShellSetsThatSteersUvOrPythonIsLeftOut) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Vars = std::vector<std::string>;
  const struct {
    const char* what;
    Vars in;
    Pairs set;
    Vars out;
  } cases[] = {
      {"uv's own settings, in any case",
       {"UV_INDEX_URL=https://evil.example/simple", "uv_config_file=C:\\Users\\op\\uv.toml",
        "Uv_Python=C:\\py", "UV_=x", "UVX=kept", "PATH=C:\\Windows\\system32"},
       {},
       {"UVX=kept", "PATH=C:\\Windows\\system32"}},
      {"a virtual environment, Python's paths and start-up file, conda",
       {"VIRTUAL_ENV=C:\\Users\\op\\venv", "PYTHONPATH=C:\\Users\\op\\lib", "PythonHome=C:\\py",
        "PYTHONSTARTUP=C:\\op\\start.py", "CONDA_PREFIX=C:\\conda", "PYTHONPATHS=kept",
        "MY_VIRTUAL_ENV=kept", "PYTHONUTF8=1"},
       {},
       {"PYTHONPATHS=kept", "MY_VIRTUAL_ENV=kept", "PYTHONUTF8=1"}},
      {"proxies in either case and the system's variables stay",
       {"HTTP_PROXY=http://proxy:3128", "https_proxy=http://proxy:3128", "NO_PROXY=localhost",
        "all_proxy=socks5://proxy", "SystemRoot=C:\\Windows", "TEMP=C:\\Windows\\Temp",
        "Path=C:\\Windows"},
       {},
       {"HTTP_PROXY=http://proxy:3128", "https_proxy=http://proxy:3128", "NO_PROXY=localhost",
        "all_proxy=socks5://proxy", "SystemRoot=C:\\Windows", "TEMP=C:\\Windows\\Temp",
        "Path=C:\\Windows"}},
      {"kestrun's pairs on top: they replace an entry of any case in place, a later one wins",
       {"UV_CACHE_DIR=C:\\Users\\op\\cache", "temp=C:\\op", "PATH=C:\\bin"},
       {{"UV_CACHE_DIR", "C:\\ProgramData\\uv"},
        {"TEMP", "C:\\t1"},
        {"UV_NO_CONFIG", "1"},
        {"Temp", "C:\\t2"}},
       {"Temp=C:\\t2", "PATH=C:\\bin", "UV_CACHE_DIR=C:\\ProgramData\\uv", "UV_NO_CONFIG=1"}},
      {"a drive's current folder and an entry without a value stay as they are",
       {"=C:=C:\\Users\\op", "=UV_X=y", "ODD", "UV_ODD"},
       {},
       {"=C:=C:\\Users\\op", "=UV_X=y", "ODD", "UV_ODD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(child_environment(c.in, c.set), c.out) << c.what;
  // The Windows block's wide entries follow the same rules.
  EXPECT_EQ(child_environment(std::vector<std::wstring>{L"uv_index=x", L"PATH=C:\\bin"},
                              std::vector<std::pair<std::wstring, std::wstring>>{{L"UV_A", L"1"}}),
            (std::vector<std::wstring>{L"PATH=C:\\bin", L"UV_A=1"}));
  EXPECT_TRUE(left_out_of_children("uv_python_install_dir"));
  EXPECT_FALSE(left_out_of_children("HTTPS_PROXY"));
}

// A child with no folder of its own starts in its program's folder, never in the tool's (which
// is the operator's).
TEST(WorkingFolder, TheCmdsOwnElseTheProgramsFolder) {
  Cmd tool = Cmd::make("/sys/System32/icacls.exe", {"x"});
  EXPECT_EQ(working_folder(tool), std::filesystem::path("/sys/System32"));
  tool.cwd = "/deploy";
  EXPECT_EQ(working_folder(tool), std::filesystem::path("/deploy"));
  EXPECT_EQ(working_folder(Cmd::make("tool.exe")), std::nullopt);
}

TEST(Checked, ExitZeroOnlyAndTheFailureTexts) {
  FakePlatform fake;
  Cmd cmd = Cmd::make("/bin/tool", {"--flag"});
  EXPECT_TRUE(checked(fake, cmd));

  fake.on_run = [](const Cmd&) -> Result<Output> { return Output{"", "no\nway\n", 5}; };
  EXPECT_EQ(checked(fake, cmd).error(), "/bin/tool --flag: exit 5: no | way");

  // An absent code does not compare equal to 0, so a time-out counts as a failure. With stderr
  // blank, the reason comes from stdout.
  fake.on_run = [](const Cmd&) -> Result<Output> { return Output{"working\n", "", std::nullopt}; };
  EXPECT_EQ(checked(fake, cmd).error(), "/bin/tool --flag: timed out: working");

  // An error of the run itself comes back unchanged.
  fake.fail("run", "/bin/tool --flag: No such file or directory");
  EXPECT_EQ(checked(fake, cmd).error(), "/bin/tool --flag: No such file or directory");
}

TEST(WindowsQuote, ByTheCRuntimeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless a quote follows; before the closing quote they double.
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"trailing\\\\", "trailing\\\\"},
      {"x\\ y\\\\", "\"x\\ y\\\\\\\\\""},
  };
  for (const auto& [in, quoted] : cases) EXPECT_EQ(windows_quote(in), quoted) << in;
  EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {"a", "", "b c"}),
            "\"C:\\Program Files\\x.exe\" a \"\" \"b c\"");
}

TEST(StartRetrying, OnceMoreAfterAPauseOnTheInternalErrorOnly) {
  const OsError internal{"Internal error. (os error 1359)", false, false, START_INTERNAL_ERROR};
  const OsError denied{"Access is denied. (os error 5)", false, false, 5};
  struct Case {
    const char* what;
    std::vector<OsResult<int>> tries;  // what each start returns, in turn
    int starts;                        // how many starts are made
    std::optional<std::string> error;  // the failure reported, or none
  };
  const Case cases[] = {
      {"a start that succeeds", {7}, 1, std::nullopt},
      {"the internal error once, then a start", {std::unexpected(internal), 7}, 2, std::nullopt},
      {"the internal error twice is reported",
       {std::unexpected(internal), std::unexpected(internal), 7},
       2,
       internal.text},
      {"the internal error, then another failure",
       {std::unexpected(internal), std::unexpected(denied)},
       2,
       denied.text},
      {"any other failure is not tried again", {std::unexpected(denied), 7}, 1, denied.text},
  };
  for (const Case& c : cases) {
    std::size_t starts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    auto started = start_retrying([&] { return c.tries.at(starts++); },
                                  [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    EXPECT_EQ(starts, static_cast<std::size_t>(c.starts)) << c.what;
    EXPECT_EQ(pauses.size(), starts - 1) << c.what;
    for (std::chrono::milliseconds pause : pauses) EXPECT_EQ(pause, START_RETRY_PAUSE) << c.what;
    if (c.error) {
      ASSERT_FALSE(started) << c.what;
      EXPECT_EQ(started.error().text, *c.error) << c.what;
    } else {
      ASSERT_TRUE(started) << c.what;
      EXPECT_EQ(*started, 7) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrun::platform
