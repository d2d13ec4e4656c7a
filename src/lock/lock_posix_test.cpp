// A lock file whose content cannot be written is not left behind (POSIX: the write is made to
// fail by a file size limit of zero in a child process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/file_ops.h"
#include "lock/lock.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::lock {
namespace {

TEST(LockWrite, AFailedWriteLeavesNoFile) {
  TempDir dir;
  auto file = dir.path() / "lock";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto lock = Lock::acquire(files::real_file_ops(), file, std::chrono::system_clock::now());
    std::string report =
        lock ? "acquired"
             : (lock.error().kind == LockError::Kind::Failed ? "failed " : "busy ") +
                   lock.error().message;
    (void)!::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_ends[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(report.rfind("failed " + display(file) + ": File too large", 0), 0u) << report;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            0);
}

}  // namespace
}  // namespace kestrun::lock
