// The runner under Windows (Wine in the tests). The test binary is its own child: started with
// KESTRUN_RUNNER_CHILD set, it acts out that part before any test runs and exits.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "platform/os.h"
#include "platform/process.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

using std::chrono::steady_clock;

// Starts the test binary as its own child process and checks what run_process and run_inheriting
// report: exit codes, output, environment, folder, time-outs and handles. child() builds a command
// that names a part in KESTRUN_RUNNER_CHILD. In the child, the initialiser of CHILD reads that
// name before main, passes it to act() and exits with the result, so no test runs there. act()
// writes its findings with put(), and the waiting test compares them. self() gives the path both
// for the child and for the grandchild that "tree" starts.
std::filesystem::path self() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(buffer, n));
}

// WriteFile goes straight to the handle, so nothing is left in a C runtime buffer when ExitProcess
// ends the child, and no newline translation changes the bytes the tests compare.
void put(DWORD which, const std::string& text) {
  DWORD done = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

std::string env_utf8(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, so 1023 characters is the longest value that fits. An empty value also gives 0 and
  // reads as "(unset)".
  if (n == 0 || n >= 1024) return "(unset)";
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
}

// What the child does, by the variable's value: "exit:N", "flood", "tree", "sleep", "env".
int act(const std::string& part) {
  if (part.rfind("exit:", 0) == 0) return static_cast<int>(std::stoul(part.substr(5)));
  if (part == "flood") {
    // Standard error beyond its pipe's buffer first, then standard output.
    put(STD_ERROR_HANDLE, std::string(1 << 20, 'e'));
    put(STD_OUTPUT_HANDLE, std::string(1 << 20, 'o'));
    return 0;
  }
  if (part == "tree") {
    // A grandchild that inherits both pipes, then wait for longer than any test's time-out.
    SetEnvironmentVariableW(L"KESTRUN_RUNNER_CHILD", L"sleep");
    std::wstring program = self().native();
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
      return 99;
    }
    put(STD_OUTPUT_HANDLE, std::to_string(pi.dwProcessId) + "\n");
    put(STD_ERROR_HANDLE, "started\n");
    Sleep(30000);
    return 0;
  }
  if (part == "inherit") {
    // Both of the parent's streams, its folder and variables, and a try at a handle the parent
    // holds that must not have been passed on.
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    put(STD_OUTPUT_HANDLE,
        env_utf8(L"KX") + "\n" +
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(cwd), n)) + "\n");
    put(STD_ERROR_HANDLE, "err\n");
    HANDLE leak = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::stoull(env_utf8(L"KESTRUN_LEAK_HANDLE"))));
    DWORD done = 0;
    WriteFile(leak, "leaked", 6, &done, nullptr);
    return 7;
  }
  if (part == "priority") {
    // Its own priority class, then that of a child it starts without naming one.
    std::string line = std::to_string(GetPriorityClass(GetCurrentProcess()));
    if (env_utf8(L"KESTRUN_RUNNER_GRANDCHILD") == "(unset)") {
      SetEnvironmentVariableW(L"KESTRUN_RUNNER_GRANDCHILD", L"1");
      std::wstring self_line = L"\"" + self().native() + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(self().c_str(), self_line.data(), nullptr, nullptr, FALSE,
                         CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
        line += " " + std::to_string(GetPriorityClass(pi.hProcess));
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
      }
    }
    put(STD_OUTPUT_HANDLE, line + "\n");
    return 0;
  }
  if (part == "sleep") {
    Sleep(30000);
    return 0;
  }
  if (part == "escape" || part == "escape-and-sleep") {
    // A process outside the job (the test itself, named by KESTRUN_HOLDER_PID) is given both
    // write ends, as a grandchild outside a job that could not be made keeps them; their values
    // there go to standard output, so that the test can close them.
    const DWORD holder_pid = static_cast<DWORD>(std::stoul(env_utf8(L"KESTRUN_HOLDER_PID")));
    HANDLE holder = OpenProcess(PROCESS_DUP_HANDLE, FALSE, holder_pid);
    if (holder == nullptr) return 97;
    std::string held;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), holder, &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return 96;
      }
      held += std::to_string(reinterpret_cast<std::uintptr_t>(copy)) + " ";
    }
    CloseHandle(holder);
    put(STD_OUTPUT_HANDLE, held + "\n");
    put(STD_ERROR_HANDLE, part == "escape" ? "done\n" : "started\n");
    if (part == "escape-and-sleep") Sleep(30000);
    return 0;
  }
  if (part == "codepage") {
    // A system tool's words as it writes them, in the console's code page, then a line of UTF-8.
    const std::wstring words = L"Zugriff verweigert: ung\u00fcltige Gr\u00f6\u00dfe\r\n";
    char bytes[256];
    const int n =
        WideCharToMultiByte(os::console_code_page(), 0, words.c_str(),
                            static_cast<int>(words.size()), bytes, sizeof bytes, nullptr, nullptr);
    put(STD_ERROR_HANDLE, std::string(bytes, n > 0 ? n : 0) + "K\u00e4sse \u2714\r\n");
    return 5;
  }
  if (part == "steer") {
    // What steers uv and Python, a proxy, the system's variables and the folder it started in.
    std::string line;
    for (const wchar_t* name : {L"UV_INDEX_URL", L"uv_cache_dir", L"VIRTUAL_ENV", L"PYTHONPATH",
                                L"HTTPS_PROXY", L"UV_NO_CONFIG"}) {
      line += env_utf8(name) + " ";
    }
    const bool system = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0) > 0 &&
                        GetEnvironmentVariableW(L"PATH", nullptr, 0) > 0;
    line += system ? "system" : "no-system";
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    put(STD_OUTPUT_HANDLE,
        line + "\n" +
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(cwd), n)) + "\n");
    return 0;
  }
  if (part == "env") {
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    put(STD_OUTPUT_HANDLE,
        env_utf8(L"KX") + " " + env_utf8(L"KY") + "\n" +
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(cwd), n)) + "\n");
    char c = 0;
    DWORD got = 0;
    // Standard input is the null device: it reads as ended at once.
    BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
    put(STD_OUTPUT_HANDLE, ok && got == 0 ? "stdin ended\n" : "stdin open\n");
    return 0;
  }
  return 98;
}

// The initialiser has side effects, so it runs during static initialisation, before main starts
// the tests. Code reached from act() must therefore not count on static objects of other source
// files being ready.
[[maybe_unused]] const bool CHILD = [] {
  std::string part = env_utf8(L"KESTRUN_RUNNER_CHILD");
  if (part == "(unset)") return false;
  ExitProcess(static_cast<UINT>(act(part)));
}();

// The assignment replaces the whole variable list, so a test adds its own variables afterwards.
// args only lengthen the command line, as act() looks at nothing but the part.
Cmd child(std::string part, std::vector<std::string> args = {}) {
  Cmd cmd = Cmd::make(self(), args);
  cmd.env = {{"KESTRUN_RUNNER_CHILD", std::move(part)}};
  return cmd;
}

// Codes come back as signed 32-bit values: 3221225477 - 4294967296 = -1073741819.
TEST(RunWin32, ExitCodesIncludingNtStatusAsNegative) {
  const std::pair<std::string, int32_t> cases[] = {
      {"exit:0", 0}, {"exit:1", 1}, {"exit:3221225477", -1073741819}};
  for (const auto& [part, code] : cases) {
    auto out = run_process(child(part));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, code) << part;
  }
}

// A child asked to run below normal is started in BELOW_NORMAL_PRIORITY_CLASS, and a child it
// starts without naming a class takes that class on ("the child process receives the default
// priority class of the calling process", CreateProcess's documentation); any other child is
// normal. Wine 8 gives every new process the normal class whatever its parent's, so there the
// grandchild is not looked at.
TEST(RunWin32, BelowNormalLowersTheChildAndWhatItStarts) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (const bool below : {true, false}) {
    Cmd cmd = child("priority");
    cmd.below_normal = below;
    auto out = run_process(cmd);
    ASSERT_TRUE(out) << out.error();
    const DWORD expected = below ? BELOW_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
    const std::string text = out->stdout_text;
    EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(expected)) << below;
    if (!wine) {
      EXPECT_EQ(text, fmt::format("{} {}\n", expected, expected)) << below;
    }
  }
}

TEST(RunWin32, EnvironmentFolderAndNullInput) {
  TempDir dir;
  Cmd cmd = child("env");
  cmd.env.push_back({"KX", "first"});
  // Windows ignores case in variable names, so this is the same variable as KX above and the later
  // value must win. KY is not set and prints "(unset)".
  cmd.env.push_back({"kx", "second \u00e9"});
  cmd.cwd = dir.path();
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "second \u00e9 (unset)\n" + display(dir.path()) + "\nstdin ended\n");
}

// The operator's shell set variables that steer uv and Python (in any case, as Windows reads
// them) and ran kestrun in a folder of theirs: a child gets neither, through either runner; it
// starts in its program's folder with kestrun's own pairs, the proxy and the system's variables.
TEST(RunWin32, TheOperatorsSteeringVariablesAndFolderReachNoChild) {
  TempDir operators;
  wchar_t here[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, here);
  ASSERT_TRUE(SetCurrentDirectoryW(operators.path().c_str()));
  const std::pair<const wchar_t*, const wchar_t*> set[] = {
      {L"UV_INDEX_URL", L"https://evil.example/simple"},
      {L"UV_CACHE_DIR", L"C:\\Users\\op\\cache"},
      {L"VIRTUAL_ENV", operators.path().c_str()},
      {L"PythonPath", operators.path().c_str()},
      {L"HTTPS_PROXY", L"http://proxy:3128"}};
  for (const auto& [name, value] : set) SetEnvironmentVariableW(name, value);
  Cmd cmd = child("steer");
  cmd.env.push_back({"UV_NO_CONFIG", "1"});
  auto out = run_process(cmd);
  ::testing::internal::CaptureStdout();
  auto code = run_inheriting(cmd);
  const std::string inherited = ::testing::internal::GetCapturedStdout();
  SetCurrentDirectoryW(std::wstring(here, n).c_str());
  for (const auto& [name, value] : set) SetEnvironmentVariableW(name, nullptr);
  const std::string want = "(unset) (unset) (unset) (unset) http://proxy:3128 1 system\n" +
                           display(self().parent_path()) + "\n";
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, want);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(inherited, want);
}

// A tool writes the console's code page (850 on a German till), not UTF-8: its words read as
// text, and a UTF-8 line beside them as well.
TEST(RunWin32, AToolsCodePageReadsAsTextBesideUtf8) {
  auto out = run_process(child("codepage"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stderr_text,
            "Zugriff verweigert: ung\u00fcltige Gr\u00f6\u00dfe\r\nK\u00e4sse \u2714\r\n");
  EXPECT_EQ(out->why(),
            "exit 5: Zugriff verweigert: ung\u00fcltige Gr\u00f6\u00dfe | K\u00e4sse \u2714");
}

TEST(RunWin32, MissingProgramBeginsWithTheCommandLine) {
  auto out = run_process(Cmd::make(path_from_utf8("C:\\nonexistent\\tool.exe"), {"x y"}));
  ASSERT_FALSE(out);
  // rfind from position 0 tests for a prefix. The argument "x y" appears there without quotes.
  EXPECT_EQ(out.error().rfind("C:\\nonexistent\\tool.exe x y: ", 0), 0u) << out.error();
  EXPECT_NE(out.error().find("(os error "), std::string::npos) << out.error();
}

TEST(RunWin32, TimeOutKillsTheWholeTree) {
  Cmd cmd = child("tree");
  cmd.timeout = std::chrono::seconds(1);
  auto start = steady_clock::now();
  auto out = run_process(cmd);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  // A time-out is still a successful Result; it shows as an empty exit code, with the output
  // written so far kept.
  EXPECT_FALSE(out->code);
  EXPECT_EQ(out->why(), "timed out: started");
  EXPECT_GT(took, std::chrono::seconds(1));
  // The grandchild held both pipes: had it lived, the run would have lasted its 30 s.
  EXPECT_LT(took, std::chrono::seconds(20));
  DWORD pid = static_cast<DWORD>(std::stoul(out->stdout_text));
  // A null handle means the process is already gone, which passes. Otherwise the wait allows 5 s,
  // since an ended process may take a moment to become signalled.
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
    CloseHandle(grandchild);
  }
}

// A process outside the child's job holds both write ends open (on a till, a grandchild outside
// a job the system refused): closing the job cannot end it. The time-out still bounds the call,
// the output included, whether the child ends at once or outlives its time-out; what the child
// wrote is there.
TEST(RunWin32, AWriteEndOutsideTheJobDoesNotOutlastTheTimeOut) {
  struct Case {
    const char* part;
    std::optional<int32_t> code;
    std::string why;
  } cases[] = {
      {"escape", 0, "exit 0: done"},
      {"escape-and-sleep", std::nullopt, "timed out: started"},
  };
  for (const auto& c : cases) {
    Cmd cmd = child(c.part);
    cmd.env.push_back({"KESTRUN_HOLDER_PID", std::to_string(GetCurrentProcessId())});
    cmd.timeout = std::chrono::seconds(2);
    const auto start = steady_clock::now();
    auto out = run_process(cmd);
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(out) << c.part << ": " << out.error();
    std::istringstream held(out->stdout_text);
    for (std::uintptr_t handle = 0; held >> handle;) {
      EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(handle))) << c.part;
    }
    EXPECT_EQ(out->code, c.code) << c.part;
    EXPECT_EQ(out->why(), c.why) << c.part;
    // Without a bound the call would have lasted as long as this process held the ends.
    EXPECT_LT(took, std::chrono::seconds(2) + OUTPUT_GRACE + std::chrono::seconds(10)) << c.part;
  }
}

TEST(RunWin32, BothPipesBeyondTheirBuffersWithoutDeadlock) {
  Cmd cmd = child("flood");
  // Turns a deadlock into a failed comparison instead of a test that hangs.
  cmd.timeout = std::chrono::seconds(30);
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_text, std::string(1 << 20, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(1 << 20, 'e'));
}

TEST(RunInheritingWin32, OurStreamsFolderAndVariablesButNoOtherHandle) {
  TempDir dir;
  // An inheritable pipe of ours: had its write end reached the child, "leaked" would be in it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  Cmd cmd = child("inherit", {"a b", ""});
  cmd.env.push_back({"KX", "set \u00e9"});
  cmd.env.push_back(
      {"KESTRUN_LEAK_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(write_end))});
  cmd.cwd = dir.path();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto code = run_inheriting(cmd);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Our write end must close before the read, or ReadFile would block on an empty pipe that still
  // has a writer. With no writer left it fails at once, unless "leaked" is waiting in the pipe.
  CloseHandle(write_end);
  char buffer[16];
  DWORD got = 0;
  BOOL read = ReadFile(read_end, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(read_end);
  // Checked only after the capture has ended and both handles are closed, so a failure here leaves
  // nothing open.
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(out, "set \u00e9\n" + display(dir.path()) + "\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_FALSE(read && got > 0) << std::string(buffer, got);
}

TEST(RunInheritingWin32, MissingProgramNamesItsPath) {
  auto code = run_inheriting(Cmd::make(path_from_utf8("C:\\nonexistent\\kestrun.exe"), {"x"}));
  ASSERT_FALSE(code);
  // Unlike run_process, the message gives the path alone, without the argument "x".
  EXPECT_EQ(code.error().rfind("C:\\nonexistent\\kestrun.exe: ", 0), 0u) << code.error();
}

TEST(RunInheritingWin32, TimeOutEndsTheWholeTree) {
  Cmd cmd = child("tree");
  cmd.timeout = std::chrono::seconds(1);
  auto start = steady_clock::now();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto code = run_inheriting(cmd);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(code) << code.error();
  // As with run_process, a time-out is a success that holds no exit code.
  EXPECT_FALSE(*code);
  EXPECT_GT(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(20));
  DWORD pid = static_cast<DWORD>(std::stoul(out));
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
    CloseHandle(grandchild);
  }
}

}  // namespace
}  // namespace kestrun::platform
