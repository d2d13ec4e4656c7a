// The child-process runner on POSIX (the host build): posix_spawn into a process group of its
// own with null input and two output pipes; the group is killed on time-out and when the child
// ends, so nothing of its tree outlives the run.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/process.h"
#include "util/posix_error.h"
#include "util/text.h"

extern char** environ;

namespace kestrun::platform {

namespace {

using std::chrono::steady_clock;

constexpr int POLL_MS = 200;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The child's environment: the tool's own as child_environment leaves it for a child.
std::vector<std::string> environment(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  return child_environment(own, pairs);
}

// A descriptor that becomes readable when the child ends, where the kernel offers one.
Fd exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Whether the child has ended, without reaping it: its process group must stay reserved until
// the group has been killed. -1 on failure (errno set).
int ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? 1 : 0;
    }
    if (errno != EINTR) return -1;
  }
}

// Reaps the child; its exit code, or 128 plus the signal that ended it, as shells report it.
std::expected<int32_t, int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  // The working folder's text, kept alive until the spawn.
  std::string cwd;
};

// After the stream actions: the command's working folder (working_folder), and a process group
// of its own, so the whole tree can be killed at once; signals as a fresh program expects them.
void place(SpawnSetup& setup, const Cmd& cmd) {
  if (auto folder = working_folder(cmd)) {
    setup.cwd = folder->native();
    posix_spawn_file_actions_addchdir_np(&setup.actions, setup.cwd.c_str());
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts the command with these file actions and attributes: its pid, or an errno value.
std::expected<pid_t, int> spawn(const Cmd& cmd, const SpawnSetup& setup) {
  std::string program = cmd.program.native();
  std::vector<char*> argv = {program.data()};
  std::vector<std::string> args = cmd.args;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = environment(cmd.env);
  std::vector<char*> envp;
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  auto start = [&] {
    return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         envp.data());
  };
  int error = 0;
  if (!cmd.below_normal) {
    error = start();
  } else {
    // posix_spawn has no attribute for it, and lowering the child after the spawn races its
    // exec (and what it starts at once). On Linux the nice value belongs to the thread and a
    // child takes its parent thread's: the child is started from a thread of its own that
    // lowered itself first (lowering oneself needs no right). Without a thread to spare it runs
    // at normal priority, which costs the till responsiveness, never a result.
    try {
      std::thread starter([&] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        error = start();
      });
      starter.join();
    } catch (const std::system_error&) {
      error = start();
    }
  }
  if (error != 0) return std::unexpected(error);
  return pid;
}

// Waits for the child for at most `timeout` without reaping it: true when it ended, false when
// the time ran out. The error is an errno value.
std::expected<bool, int> wait_within(pid_t pid, std::chrono::seconds timeout) {
  Fd watch = exit_watch(pid);
  const auto started = steady_clock::now();
  for (;;) {
    int state = ended(pid);
    if (state < 0) return std::unexpected(errno);
    if (state == 1) return true;
    if (steady_clock::now() - started > timeout) return false;
    if (watch.get() >= 0) {
      // Waiting on the child itself instead of sleeping: a quick child costs no poll interval.
      pollfd p{watch.get(), POLLIN, 0};
      ::poll(&p, 1, POLL_MS);
    } else {
      ::usleep(POLL_MS * 1000);
    }
  }
}

// Ends what is left of the child's group (the group first, while the unreaped child still holds
// its id; the child itself too when it outlived its time-out) and reaps the child.
std::expected<int32_t, int> end_and_reap(pid_t pid, bool timed_out) {
  ::killpg(pid, SIGKILL);
  if (timed_out) ::kill(pid, SIGKILL);
  return reap(pid);
}

}  // namespace

Result<Output> run_process(const Cmd& cmd) {
  auto start_failed = [&](int error) {
    return fail(fmt::format("{}: {}", cmd.line(), posix_error(error)));
  };
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return start_failed(errno);
  Fd out_read(raw[0]), out_write(raw[1]);
  if (::pipe2(raw, O_CLOEXEC) != 0) return start_failed(errno);
  Fd err_read(raw[0]), err_write(raw[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  place(setup, cmd);

  auto spawned = spawn(cmd, setup);
  if (!spawned) return start_failed(spawned.error());
  const pid_t pid = *spawned;
  out_write.reset();
  err_write.reset();

  auto reader = [](Fd read_end) {
    return [fd = std::make_shared<Fd>(std::move(read_end))](char* buffer, std::size_t size,
                                                            std::chrono::milliseconds wait) {
      pollfd p{fd->get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (ready == 0 || (ready < 0 && errno == EINTR)) return Capture::NOTHING_YET;
      if (ready < 0) return std::ptrdiff_t{0};
      for (;;) {
        ssize_t n = ::read(fd->get(), buffer, size);
        if (n >= 0) return static_cast<std::ptrdiff_t>(n);
        if (errno != EINTR) return std::ptrdiff_t{0};
      }
    };
  };
  Capture out(reader(std::move(out_read)));
  Capture err(reader(std::move(err_read)));

  // A wait that failed ends the child as a time-out does: nothing of ours is left running.
  auto finished = wait_within(pid, cmd.timeout);
  const bool timed_out = !finished || !*finished;
  auto code = end_and_reap(pid, timed_out);
  // The group is gone; a process that left it (a daemon that made itself a session) may hold
  // the pipes for as long as it likes, so they are read for OUTPUT_GRACE more at most.
  const auto read_until = steady_clock::now() + OUTPUT_GRACE;
  Output result;
  result.stdout_text = out.join_by(read_until);
  result.stderr_text = err.join_by(read_until);
  if (!finished) return fail(posix_error(finished.error()));
  if (!code) return fail(posix_error(code.error()));
  if (!timed_out) result.code = *code;
  return result;
}

Result<std::optional<int32_t>> run_inheriting(const Cmd& cmd) {
  auto failed = [&](int error) {
    return fail(fmt::format("{}: {}", cmd.program.native(), posix_error(error)));
  };
  SpawnSetup setup;
  // The standard streams pass as they are; no other descriptor of ours does.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  place(setup, cmd);

  auto spawned = spawn(cmd, setup);
  if (!spawned) return failed(spawned.error());
  const pid_t pid = *spawned;
  // A child we can no longer watch is ended rather than left to work on beside the caller.
  auto finished = wait_within(pid, cmd.timeout);
  const bool timed_out = !finished || !*finished;
  auto code = end_and_reap(pid, timed_out);
  if (!finished) return failed(finished.error());
  if (!code) return failed(code.error());
  if (timed_out) return std::optional<int32_t>();
  return std::optional<int32_t>(*code);
}

}  // namespace kestrun::platform
