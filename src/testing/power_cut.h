// Power cuts at every change point of a whole run, over the in-memory files: what the till looks
// like after each, by each way a file system may lose what was not durable yet
// (files/mem_file_ops.h: MemFileOps::power_cut and the model of what is durable).
//
//   files::MemFileOps mem;              // the till, furnished
//   platform::FakePlatform fake;        // fake.files = &mem, for the shortcuts it saves
//   power_cut::Recorder recorder(mem, fake, "/till");
//   ... run kestrun on recorder.files() and recorder.platform() ...
//   for (const power_cut::Cut& cut : recorder.cuts()) {
//     // cut.after.files: the till as the next start finds it; run kestrun again on it
//   }
//
// The change points are the ones kestrun_crash numbers (main/crash_main.cpp): each file
// created, copied, renamed or removed, each folder made, and each platform operation that
// changes the till (a program started, a kill, a shortcut, a right granted, a firewall rule, a
// reboot scheduled, a folder locked down or its rules reset). Reads, listings, flushes and
// touches are not. The run is not stopped: just before each point the state is copied as a cut
// there would leave it, once with nothing lost (the process ended) and once for each loss, so
// that one uninterrupted run yields every cut of itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/mem_file_ops.h"
#include "platform/platform.h"

namespace kestrun::power_cut {

using Loss = files::MemFileOps::Loss;

// The ways a cut loses what is not durable, as the table of the test names them.
inline constexpr Loss LOSSES[] = {Loss::DataLost, Loss::DataCutShort, Loss::DataZeroed,
                                  Loss::RenamesUndone};
std::string_view loss_name(Loss loss);

// A change the run was about to make.
struct Point {
  std::string kind;  // "create", "rename", "run", ... as kestrun_crash logs them
  std::string what;
  // How many platform calls that change the till the run had made before it.
  std::size_t platform_changes = 0;
  // The files whose bytes were not durable at that moment.
  std::vector<std::filesystem::path> unflushed;
};

// The till as a cut just before one point left it, for one loss (Loss::Nothing: the process
// ended with the power on).
struct Cut {
  std::size_t point = 0;  // from 1
  Loss loss = Loss::Nothing;
  files::MemFileOps::AfterCut after;
};

// Numbers the changes of a run made through its files() and platform(), which forward to the
// ones given, and copies the till before each. Safe for a run's threads: the points come in the
// order the calls reach it.
class Recorder {
 public:
  // `root`: the folder whose files' durability each point records. The run's file operations
  // go to `files` (by default `mem` itself; a wrapper over it, to try a fault), and the cuts are
  // of `mem`.
  Recorder(files::MemFileOps& mem, platform::Platform& platform, std::filesystem::path root);
  Recorder(files::MemFileOps& mem, files::FileOps& files, platform::Platform& platform,
           std::filesystem::path root);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  files::FileOps& files();
  platform::Platform& platform();

  // Every point so far, in order, and the cuts before each: Loss::Nothing and then each loss
  // that dropped something, so that a loss with nothing to take away is not run twice.
  std::vector<Point> points() const;
  std::vector<Cut> take_cuts();
  // The platform's changes the run made, in order, as "{operation} {what}".
  std::vector<std::string> platform_changes() const;

  // Called by the wrappers just before a change.
  void point(std::string_view kind, std::string_view what, bool platform);

 private:
  class Files;
  class Platform;

  files::MemFileOps& mem_;
  std::filesystem::path root_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Platform> platform_;
  mutable std::mutex mutex_;
  std::vector<Point> points_;
  std::vector<Cut> cuts_;
  std::vector<std::string> platform_changes_;
};

// A till's files as text, for comparing two tills: one line per entry, in path order,
// "{path}/" for a folder, "{path}@{target}" for a link, "{path}={bytes}" for a file; the paths in
// `left_out` (each with everything below it) are not listed.
std::vector<std::string> listing(const files::MemFileOps& mem,
                                 std::span<const std::filesystem::path> left_out);

// Whether every file at or below `path` was durable at the point.
bool durable(const Point& point, const std::filesystem::path& path);

// The files at or below `folder` as "{relative path}={bytes}", sorted; empty when nothing is
// there.
std::vector<std::string> tree_of(const files::MemFileOps& mem, const std::filesystem::path& folder);

}  // namespace kestrun::power_cut
