// Benchmark: extract against `unzip -q` and `bsdtar -xf` (the fastest extractor at hand) on the
// same archive, made by the zip command from a tree of thousands of small files and a few large
// ones. Prints the time ratios and each side's peak memory, for the full archive and for one a
// tenth of its size (the peak must not grow with it). Usage: bench_extract [--mb N] [--runs N].
// Needs zip, unzip and bsdtar on the search path; build without sanitizers for meaningful numbers
// (scripts/bench-extract does).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "files/extract.h"
#include "testing/bench_data.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds;
  long peak_kib;
};

// Runs `work` in a child process: its wall time and its own peak resident memory.
template <class F>
Run in_child(F work) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_extract: a run failed\n");
    std::exit(1);
  }
  return {secs, usage.ru_maxrss};
}

using kestrun::bench::content;
using kestrun::bench::write_file;

// A tree of about `mb` megabytes: 85% in three large files, the rest in small ones.
fs::path make_archive(const fs::path& work, const std::string& name, std::size_t mb) {
  std::mt19937_64 rng(42);
  fs::path tree = work / (name + "-tree");
  std::size_t total = mb << 20;
  std::size_t small_budget = total * 15 / 100;
  std::size_t used = 0;
  for (int i = 0; used < small_budget; ++i) {
    std::size_t size = 512 + rng() % 8192;
    write_file(tree / ("pkg" + std::to_string(i % 97)) / ("mod" + std::to_string(i / 97)) /
                   ("file" + std::to_string(i) + ".py"),
               content(rng, size, false));
    used += size;
  }
  std::size_t large = (total - used) / 3;
  write_file(tree / "lib" / "big1.dll", content(rng, large, true));
  write_file(tree / "lib" / "big2.dat", content(rng, large, false));
  write_file(tree / "lib" / "big3.bin", content(rng, large, false));
  fs::path archive = work / (name + ".zip");
  std::string cmd = "cd '" + tree.string() + "' && zip -q -r '" + archive.string() + "' .";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_extract: zip failed\n");
    std::exit(1);
  }
  fs::remove_all(tree);
  return archive;
}

Run best_of(int runs, const fs::path& out, auto work) {
  Run best{1e9, 0};
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(out);
    Run r = in_child(work);
    if (r.seconds < best.seconds) best.seconds = r.seconds;
    if (r.peak_kib > best.peak_kib) best.peak_kib = r.peak_kib;
  }
  fs::remove_all(out);
  return best;
}

void compare(const fs::path& archive, const fs::path& work, int runs) {
  fs::path out = work / "out";
  std::size_t files = 0;
  Run ours = best_of(runs, out, [&] {
    auto got = kestrun::files::extract(kestrun::files::real_file_ops(), archive, out);
    if (!got) std::fprintf(stderr, "%s\n", got.error().c_str());
    return got ? 0 : 1;
  });
  {
    auto got = kestrun::files::extract(kestrun::files::real_file_ops(), archive, out);
    files = got ? got->size() : 0;
    fs::remove_all(out);
  }
  Run theirs = best_of(runs, out, [&] {
    execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", out.c_str(), (char*)nullptr);
    return 127;
  });
  Run bsdtar = best_of(runs, out, [&] {
    fs::create_directories(out);
    execlp("bsdtar", "bsdtar", "-xf", archive.c_str(), "-C", out.c_str(), (char*)nullptr);
    return 127;
  });
  double mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  std::printf("%s: %.0f MB archive, %zu files\n", archive.filename().c_str(), mb, files);
  std::printf("  extract   %7.2f s  peak %7ld KiB\n", ours.seconds, ours.peak_kib);
  std::printf("  unzip -q  %7.2f s  peak %7ld KiB\n", theirs.seconds, theirs.peak_kib);
  std::printf("  bsdtar -xf %6.2f s  peak %7ld KiB\n", bsdtar.seconds, bsdtar.peak_kib);
  std::printf("  time ratio extract/unzip: %.2f, extract/bsdtar: %.2f\n",
              ours.seconds / theirs.seconds, ours.seconds / bsdtar.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  fs::path work = fs::temp_directory_path() / ("kestrun-bench-extract-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("making archives with zip (about %zu MB and %zu MB of files)...\n", mb, mb / 10);
  fs::path full = make_archive(work, "full", mb);
  fs::path tenth = make_archive(work, "tenth", mb / 10 > 0 ? mb / 10 : 1);
  compare(tenth, work, runs);
  compare(full, work, runs);
  fs::remove_all(work);
  return 0;
}
