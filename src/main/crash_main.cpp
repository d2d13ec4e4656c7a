// A test program: kestrun with every change it makes on the till numbered, for the tests that end
// the process at each of those points in turn and check that the next run puts the till right.
// KESTRUN_CRASH_LOG names a file that gets one line per change point, "{n}\t{kind}\t{what}";
// KESTRUN_CRASH_AT=n ends the process at once, with status 86, just before the n-th change (no
// destructor, no lock release, no flush of our own: as if the power went off for this process).
// Never shipped.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fakes/wine_acl.h"
#include "files/file_ops.h"
#include "main/entry.h"
#include "manifest/signature.h"
#include "platform/platform_wrapper.h"
#include "platform/windows_platform.h"
#include "util/args.h"
#include "util/text.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_CRASHED = 86;

std::mutex points_mutex;
long points = 0;
long crash_at = 0;
std::FILE* points_log = nullptr;

// Numbers one change, logs it and ends the process when it is the chosen one.
void point(std::string_view kind, std::string_view what) {
  std::lock_guard held(points_mutex);
  ++points;
  if (points_log != nullptr) {
    std::string line = std::to_string(points) + "\t" + std::string(kind) + "\t" + std::string(what);
    std::fprintf(points_log, "%s\n", line.c_str());
    std::fflush(points_log);
  }
  if (points == crash_at) std::_Exit(EXIT_CRASHED);
}

void point_at(std::string_view kind, const fs::path& what) { point(kind, display(what)); }

// The file operations of a run, each change announced first. Reads, listings, flushes and the
// lock's heartbeat (a touch) change nothing on the till and are not change points.
class CountedFiles : public files::FileOpsWrapper {
 public:
  using FileOpsWrapper::FileOpsWrapper;
  OsResult<void> create_directories(const fs::path& path) override {
    point_at("mkdir", path);
    return inner_.create_directories(path);
  }
  OsResult<void> remove(const fs::path& path) override {
    point_at("remove", path);
    return inner_.remove(path);
  }
  OsResult<void> remove_tree(const fs::path& path) override {
    point_at("remove tree", path);
    return inner_.remove_tree(path);
  }
  OsResult<void> rename(const fs::path& from, const fs::path& to) override {
    point("rename", display(from) + " -> " + display(to));
    return inner_.rename(from, to);
  }
  OsResult<void> copy_synced(const fs::path& from, const fs::path& to) override {
    point_at("copy", to);
    return inner_.copy_synced(from, to);
  }
  OsResult<void> copy(const fs::path& from, const fs::path& to) override {
    point_at("copy", to);
    return inner_.copy(from, to);
  }
  // The temporary file and the rename over the target counted apart, as the real replace makes
  // them.
  OsResult<void> replace(const fs::path& target, const fs::path& temp,
                         std::string_view text) override {
    return files::replace_through(*this, target, temp, text);
  }
  OsResult<std::unique_ptr<files::OutFile>> create(const fs::path& path) override {
    point_at("create", path);
    return inner_.create(path);
  }
  OsResult<std::unique_ptr<files::OutFile>> create_new(const fs::path& path) override {
    point_at("create", path);
    return inner_.create_new(path);
  }
};

std::string command_line(const platform::Cmd& cmd) {
  std::string text = display(cmd.program);
  for (const std::string& arg : cmd.args) text += " " + arg;
  return text;
}

// The real platform, each operation that changes the till announced first. The questions
// (is_admin, is_running, local_hour) change nothing and are not change points.
class CountedPlatform : public platform::PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  void kill(std::string_view image) override {
    point("kill", image);
    inner_.kill(image);
  }
  Result<platform::Output> run(const platform::Cmd& cmd) override {
    point("run", command_line(cmd));
    return inner_.run(cmd);
  }
  Result<std::optional<int32_t>> run_inheriting(const platform::Cmd& cmd) override {
    point("run", command_line(cmd));
    return inner_.run_inheriting(cmd);
  }
  Result<void> shortcut(const platform::Shortcut& shortcut) override {
    point_at("shortcut", shortcut.link);
    return inner_.shortcut(shortcut);
  }
  Result<void> grant_modify(const fs::path& folder, std::string_view account) override {
    point_at("grant", folder);
    return inner_.grant_modify(folder, account);
  }
  Result<void> firewall_loopback(std::string_view rule, std::span<const std::string> older,
                                 const fs::path& program, uint16_t port) override {
    point("firewall", rule);
    return inner_.firewall_loopback(rule, older, program, port);
  }
  Result<void> schedule_reboot(uint32_t delay_seconds) override {
    point("reboot", std::to_string(delay_seconds));
    return inner_.schedule_reboot(delay_seconds);
  }
  Result<void> lock_down(const fs::path& folder, bool users_read, platform::Below below) override {
    point_at("lock down", folder);
    return inner_.lock_down(folder, users_read, below);
  }
  Result<void> inherit(const fs::path& path) override {
    point_at("inherit", path);
    return inner_.inherit(path);
  }
};

// The Windows platform over the till's access rules (tests/fakes/wine_acl.h) and the real files,
// each counted.
int crash_main(const Args& args) {
  if (const char* at = std::getenv("KESTRUN_CRASH_AT")) crash_at = std::atol(at);
  if (const char* log = std::getenv("KESTRUN_CRASH_LOG")) points_log = std::fopen(log, "a");
  platform::Windows windows(platform::test_till_acl());
  CountedPlatform counted_platform(windows);
  CountedFiles counted_files(files::real_file_ops());
  return program_main(args, counted_platform, counted_files, manifest::built_in_keys(),
                      manifest::built_in_signatures_required());
}

}  // namespace
}  // namespace kestrun

KESTRUN_ENTRY_POINT { return kestrun::crash_main(kestrun::utf8_args(argc, argv)); }
