// The child-process runner on Windows: CreateProcessW with null input and two output pipes, the
// child in a Job Object that ends its whole tree, taskkill and TerminateProcess on time-out.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "util/file.h"
#include "util/nt_win32.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::platform {

namespace {

using std::chrono::steady_clock;

constexpr DWORD POLL_MS = 200;
// How long an ending process (taskkill, or a child being terminated) is waited for.
constexpr DWORD END_WAIT_MS = 30000;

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

// Our end of one output pipe, read with overlapped I/O so that a read can wait within a bound:
// an anonymous pipe's read blocks until data or the end comes, which a process outside the job
// holding the write end may put off for ever. A read still in flight when the capture stops is
// cancelled and its completion waited for, since the system writes into its OVERLAPPED and
// buffer until then; the two live on the heap, so that a cancel that never completed (which the
// system does not do) would leave them to it rather than free them under it.
class PipeReader {
 public:
  PipeReader(Handle pipe, Handle event)
      : pipe_(std::move(pipe)), event_(std::move(event)), io_(std::make_unique<Io>()) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &io_->overlapped);
    if (WaitForSingleObject(event_.get(), END_WAIT_MS) != WAIT_OBJECT_0) {
      (void)io_.release();
      (void)event_.release();
      (void)pipe_.release();
    }
  }

  // As Capture::ReadSome.
  std::ptrdiff_t read(char* out, std::size_t size, std::chrono::milliseconds wait) {
    if (!pending_) {
      io_->overlapped = OVERLAPPED{};
      io_->overlapped.hEvent = event_.get();
      ResetEvent(event_.get());
      const DWORD want = static_cast<DWORD>(std::min(size, sizeof io_->buffer));
      if (!ReadFile(pipe_.get(), io_->buffer, want, nullptr, &io_->overlapped) &&
          GetLastError() != ERROR_IO_PENDING) {
        return 0;  // the end (ERROR_BROKEN_PIPE) or an error
      }
      pending_ = true;
    }
    if (WaitForSingleObject(event_.get(), static_cast<DWORD>(wait.count())) == WAIT_TIMEOUT) {
      return Capture::NOTHING_YET;
    }
    DWORD n = 0;
    const BOOL done = GetOverlappedResult(pipe_.get(), &io_->overlapped, &n, FALSE);
    if (!done && GetLastError() == ERROR_IO_INCOMPLETE) return Capture::NOTHING_YET;
    pending_ = false;
    if (!done) return 0;
    // A writer's empty write completes a read with nothing; the pipe goes on.
    if (n == 0) return Capture::NOTHING_YET;
    std::memcpy(out, io_->buffer, n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  struct Io {
    OVERLAPPED overlapped{};
    char buffer[16384];
  };
  Handle pipe_;
  Handle event_;
  std::unique_ptr<Io> io_;
  bool pending_ = false;
};

// One output pipe: our end for overlapped reads, never inherited, and the child's end,
// inheritable, for plain writes. A named pipe, since an anonymous one cannot be read
// overlapped; its name is this process's id and 16 random bytes, made as the name's first
// instance (a pipe someone made under that name first fails the start) for one client, which is
// connected at once. The pipe's default rules let only its creator, administrators and SYSTEM
// open it for writing.
struct OutputPipe {
  Handle ours;
  Handle event;
  Handle theirs;
};

std::expected<OutputPipe, std::string> output_pipe() {
  std::array<std::uint8_t, 16> random{};
  random_bytes(random);
  const std::wstring name =
      wide(fmt::format("\\\\.\\pipe\\kestrun-{}-{}", GetCurrentProcessId(), hex(random)));
  OutputPipe pipe;
  pipe.ours = Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
  if (!pipe.ours) return std::unexpected(last_os_error().text);
  pipe.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe.event) return std::unexpected(last_os_error().text);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  pipe.theirs = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.theirs) return std::unexpected(last_os_error().text);
  // The instance is taken by the client just opened; a server end still waiting for one would
  // say so here (ERROR_IO_PENDING) and is not ours.
  OVERLAPPED connect{};
  connect.hEvent = pipe.event.get();
  if (!ConnectNamedPipe(pipe.ours.get(), &connect) && GetLastError() != ERROR_PIPE_CONNECTED) {
    std::string why = last_os_error().text;
    CancelIoEx(pipe.ours.get(), &connect);
    DWORD n = 0;
    GetOverlappedResult(pipe.ours.get(), &connect, &n, TRUE);
    return std::unexpected(std::move(why));
  }
  return pipe;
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
// folder, waited for END_WAIT_MS at most, its outcome ignored. Its output goes to the null device,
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
  // taskkill is the system's and ends at once; one that does not is ended itself, and the tree
  // is left to TerminateProcess and the job.
  if (WaitForSingleObject(pi->hProcess, END_WAIT_MS) != WAIT_OBJECT_0) {
    TerminateProcess(pi->hProcess, 1);
    WaitForSingleObject(pi->hProcess, END_WAIT_MS);
  }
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
    WaitForSingleObject(process.get(), END_WAIT_MS);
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

// Ends a child that outlived its time-out, or could no longer be watched, with its whole tree,
// and waits for the child itself.
void end_tree(const Started& child) {
  taskkill_tree(child.pid);
  TerminateProcess(child.process.get(), 1);
  WaitForSingleObject(child.process.get(), END_WAIT_MS);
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
  auto out_pipe = output_pipe();
  if (!out_pipe) return start_failed(out_pipe.error());
  auto err_pipe = output_pipe();
  if (!err_pipe) return start_failed(err_pipe.error());
  Handle in = open_null(GENERIC_READ);
  if (!in) return start_failed(last_os_error().text);

  auto child = start_in_job(cmd, in.get(), out_pipe->theirs.get(), err_pipe->theirs.get());
  if (!child) return start_failed(child.error());
  // Only the child holds the write ends now, so the captures end when the child's tree does.
  in.reset();
  out_pipe->theirs.reset();
  err_pipe->theirs.reset();

  auto reader = [](OutputPipe& pipe) {
    return [r = std::make_shared<PipeReader>(std::move(pipe.ours), std::move(pipe.event))](
               char* buffer, std::size_t size, std::chrono::milliseconds wait) {
      return r->read(buffer, size, wait);
    };
  };
  Capture out(reader(*out_pipe));
  Capture err(reader(*err_pipe));

  // A wait that failed ends the child's tree as a time-out does: nothing of ours is left running.
  auto ended = wait_within(child->process.get(), cmd.timeout);
  Output result;
  std::optional<std::string> failure;
  if (!ended) failure = ended.error();
  if (!ended || !*ended) {
    end_tree(*child);
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(child->process.get(), &code)) {
      result.code = static_cast<int32_t>(code);
    } else {
      failure = last_os_error().text;
    }
  }
  // Closing the job ends whatever the child left running, which also closes the pipes. A process
  // outside the job (where the system refused one) may hold them for as long as it likes, so they
  // are read for OUTPUT_GRACE more at most.
  child->job.reset();
  const auto read_until = steady_clock::now() + OUTPUT_GRACE;
  result.stdout_text = out.join_by(read_until);
  result.stderr_text = err.join_by(read_until);
  if (failure) return fail(std::move(*failure));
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
