// The child-process runner on Windows: CreateProcessW with null input and two output pipes, the
// child in a Job Object that ends its whole tree, taskkill and TerminateProcess on time-out.
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "util/file.h"
#include "util/nt_win32.h"
#include "util/text.h"

namespace kestrun::platform {

namespace {

using std::chrono::steady_clock;

constexpr DWORD POLL_MS = 200;

// A handle closed when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring wide(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

// The child's environment block: the tool's own environment as child_environment leaves it for
// a child, with the pairs set on top.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::wstring> own;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) own.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::pair<std::wstring, std::wstring>> set;
  set.reserve(pairs.size());
  for (const auto& [name, value] : pairs) set.emplace_back(wide(name), wide(value));
  const std::vector<std::wstring> vars = child_environment(own, set);
  std::wstring out;
  for (const auto& var : vars) {
    out += var;
    out += L'\0';
  }
  if (vars.empty()) out += L'\0';
  out += L'\0';
  return out;
}

Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

// One try of spawn.
OsResult<PROCESS_INFORMATION> spawn_once(const std::wstring& program, std::wstring command_line,
                                         const std::wstring* env, const std::wstring* cwd,
                                         HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;

  // Only these handles pass to the child, so a pipe of ours never stays open in someone else.
  std::vector<HANDLE> inherit = {in};
  if (out != in) inherit.push_back(out);
  if (err != in && err != out) inherit.push_back(err);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool have_list = size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size);
  if (have_list) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      si.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }

  // The file code's held folders are let go of: the program may rename or delete any of them.
  nt::let_go_all();
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           flags | CREATE_UNICODE_ENVIRONMENT,
                           env ? const_cast<wchar_t*>(env->c_str()) : nullptr,
                           cwd ? cwd->c_str() : nullptr, &si.StartupInfo, &pi);
  OsError error = ok ? OsError{} : last_os_error();
  if (have_list) DeleteProcThreadAttributeList(list);
  if (!ok) return std::unexpected(std::move(error));
  return pi;
}

// Starts a process whose three standard handles are the given ones and which inherits no other
// handle of ours, tried once more on the system's internal error (see start_retrying). Returns
// its information, or the system's error text.
std::expected<PROCESS_INFORMATION, std::string> spawn(const std::wstring& program,
                                                      const std::wstring& command_line,
                                                      const std::wstring* env,
                                                      const std::wstring* cwd, HANDLE in,
                                                      HANDLE out, HANDLE err, DWORD flags) {
  auto started = start_retrying(
      [&] { return spawn_once(program, command_line, env, cwd, in, out, err, flags); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  if (!started) return std::unexpected(std::move(started.error().text));
  return *started;
}

// A job that kills every process in it when its last handle closes. Null where the system
// refuses one; taskkill then remains the only way to end a tree.
Handle tree_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    job.reset();
  }
  return job;
}

// Ends the child's tree the way an administrator would: taskkill /F /T /PID from the system
// folder, waited for without a limit, its outcome ignored. Its output goes to the null device,
// never to the operator's console.
void taskkill_tree(DWORD pid) {
  std::filesystem::path program = system_tool("taskkill.exe");
  std::wstring line =
      wide(windows_command_line(display(program), {"/F", "/T", "/PID", std::to_string(pid)}));
  Handle in = open_null(GENERIC_READ);
  Handle out = open_null(GENERIC_WRITE);
  if (!in || !out) return;
  const std::wstring env = environment_block({});
  const std::wstring folder = program.parent_path().native();
  auto pi = spawn(program.native(), line, &env, &folder, in.get(), out.get(), out.get(), 0);
  if (!pi) return;
  CloseHandle(pi->hThread);
  WaitForSingleObject(pi->hProcess, INFINITE);
  CloseHandle(pi->hProcess);
}

// A child started suspended, put in a tree job and resumed.
struct Started {
  Handle process;
  // Null where the system refused one.
  Handle job;
  DWORD pid = 0;
};

// Starts the command (see spawn) so that not even its first grandchild escapes the job. The error
// is the system's text.
std::expected<Started, std::string> start_in_job(const Cmd& cmd, HANDLE in, HANDLE out,
                                                 HANDLE err) {
  // Every child gets its environment and folder from us, never the operator's shell's as they
  // are (child_environment, working_folder).
  const std::wstring env = environment_block(cmd.env);
  const std::optional<std::filesystem::path> folder = working_folder(cmd);
  std::wstring cwd;
  if (folder) cwd = folder->native();
  Handle job = tree_job();
  auto pi = spawn(cmd.program.native(), wide(windows_command_line(display(cmd.program), cmd.args)),
                  &env, folder ? &cwd : nullptr, in, out, err,
                  CREATE_SUSPENDED | (cmd.below_normal ? BELOW_NORMAL_PRIORITY_CLASS : 0));
  if (!pi) return std::unexpected(pi.error());
  Handle process(pi->hProcess), thread(pi->hThread);
  // Windows takes the class from the creation flag; Wine 8 ignores that flag and takes it only
  // from SetPriorityClass, set here too while the child is still suspended. A failure leaves it
  // at normal priority, which costs the till responsiveness, never a result.
  if (cmd.below_normal) (void)SetPriorityClass(process.get(), BELOW_NORMAL_PRIORITY_CLASS);
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string why = last_os_error().text;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(std::move(why));
  }
  return Started{std::move(process), std::move(job), pi->dwProcessId};
}

// Waits for the child for at most `timeout`: true when it ended, false when the time ran out.
// The error is the system's text.
std::expected<bool, std::string> wait_within(HANDLE process, std::chrono::seconds timeout) {
  const auto started = steady_clock::now();
  for (;;) {
    DWORD state = WaitForSingleObject(process, 0);
    if (state == WAIT_OBJECT_0) return true;
    if (state != WAIT_TIMEOUT) return std::unexpected(last_os_error().text);
    if (steady_clock::now() - started > timeout) return false;
    // Waiting on the child itself instead of sleeping: a quick child costs no poll interval.
    WaitForSingleObject(process, POLL_MS);
  }
}

// Ends a child that outlived its time-out with its whole tree, and waits for the child itself.
void end_tree(const Started& child) {
  taskkill_tree(child.pid);
  TerminateProcess(child.process.get(), 1);
  WaitForSingleObject(child.process.get(), INFINITE);
}

// An inheritable duplicate of one of our standard handles, or the null device where we have
// none. The error is the system's text.
std::expected<Handle, std::string> inheritable_std(DWORD which, DWORD null_access) {
  HANDLE ours = GetStdHandle(which);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE) {
    Handle null = open_null(null_access);
    if (!null) return std::unexpected(last_os_error().text);
    return null;
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_os_error().text);
  }
  return Handle(copy);
}

}  // namespace

Result<Output> run_process(const Cmd& cmd) {
  auto start_failed = [&](const std::string& why) {
    return fail(fmt::format("{}: {}", cmd.line(), why));
  };
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE raw[4] = {};
  if (!CreatePipe(&raw[0], &raw[1], &sa, 0)) return start_failed(last_os_error().text);
  Handle out_read(raw[0]), out_write(raw[1]);
  if (!CreatePipe(&raw[2], &raw[3], &sa, 0)) return start_failed(last_os_error().text);
  Handle err_read(raw[2]), err_write(raw[3]);
  // Our ends stay ours: a child holding them would keep its own pipe from ever ending.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = open_null(GENERIC_READ);
  if (!in) return start_failed(last_os_error().text);

  auto child = start_in_job(cmd, in.get(), out_write.get(), err_write.get());
  if (!child) return start_failed(child.error());
  // Only the child holds the write ends now, so the captures end when the child's tree does.
  in.reset();
  out_write.reset();
  err_write.reset();

  auto reader = [](Handle read_end) {
    return [h = std::make_shared<Handle>(std::move(read_end))](char* buffer, std::size_t size) {
      DWORD n = 0;
      if (!ReadFile(h->get(), buffer, static_cast<DWORD>(size), &n, nullptr)) return std::ptrdiff_t{-1};
      return static_cast<std::ptrdiff_t>(n);
    };
  };
  Capture out(reader(std::move(out_read)));
  Capture err(reader(std::move(err_read)));

  auto ended = wait_within(child->process.get(), cmd.timeout);
  if (!ended) return fail(ended.error());
  Output result;
  if (!*ended) {
    end_tree(*child);
  } else {
    DWORD code = 0;
    if (!GetExitCodeProcess(child->process.get(), &code)) return fail(last_os_error().text);
    result.code = static_cast<int32_t>(code);
  }
  // Closing the job ends whatever the child left running, which also closes the pipes.
  child->job.reset();
  result.stdout_text = out.join();
  result.stderr_text = err.join();
  return result;
}

Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) {
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("{}: {}", display(cmd.program), why));
  };
  auto in = inheritable_std(STD_INPUT_HANDLE, GENERIC_READ);
  if (!in) return failed(in.error());
  auto out = inheritable_std(STD_OUTPUT_HANDLE, GENERIC_WRITE);
  if (!out) return failed(out.error());
  auto err = inheritable_std(STD_ERROR_HANDLE, GENERIC_WRITE);
  if (!err) return failed(err.error());
  auto child = start_in_job(cmd, in->get(), out->get(), err->get());
  if (!child) return failed(child.error());
  in->reset();
  out->reset();
  err->reset();

  // A child we can no longer watch is ended rather than left to work on beside the caller;
  // closing the job on the way out ends whatever it left running.
  auto ended = wait_within(child->process.get(), cmd.timeout);
  if (!ended) {
    end_tree(*child);
    return failed(ended.error());
  }
  if (!*ended) {
    end_tree(*child);
    return std::optional<int32_t>();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child->process.get(), &code)) return failed(last_os_error().text);
  return std::optional<int32_t>(static_cast<int32_t>(code));
}

}  // namespace kestrun::platform
